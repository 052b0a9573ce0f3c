#pragma once
// Running a training job off the calling thread.
//
// A job runs with the interpreter lock released: inline when the calling
// thread is already a worker of the process pool, otherwise on a training
// thread of its own (which hands the job to the pool) while the calling
// thread wakes every 50 ms to run pending signal handlers. An exception a
// signal handler raises (KeyboardInterrupt for Ctrl-C) sets the run's stop
// flag and is kept in its error slot; the round hook then stops training at
// the next round boundary, and the entry raises the exception once the
// thread has been joined. A calling thread that Python ends at interpreter
// exit (a daemon thread retaking the lock) sets the stop flag, refuses the
// commit and parks, keeping everything the job uses alive until the process
// ends.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "py/errors.hpp"
#include "py/ref.hpp"
#include "training/eval.hpp"

namespace tarnvelde::py {

// Set (never cleared) by the calling thread when a signal check raised; read
// by the round hook.
class StopFlag {
 public:
  void set() noexcept { v_.store(1, std::memory_order_relaxed); }
  bool is_set() const noexcept { return v_.load(std::memory_order_relaxed) != 0; }

 private:
  std::atomic<std::uint8_t> v_{0};
};

// The first Python exception of a run. Hooks stash into it only while they
// do not hold the interpreter lock; the calling thread may touch it with the
// lock held. A dropped exception released without the lock is queued (see
// Ref).
class TrainingErrorSlot {
 public:
  void stash(Ref exc);
  bool is_set() const;
  Ref take();

 private:
  mutable std::mutex m_;
  Ref exc_;
};

// The current Python exception (lock held), cleared; SystemError "attempted
// to fetch exception but none was set" when none is.
Ref fetch_current_exception();
// Makes `exc` the current exception again (lock held). Returns nullptr.
PyObject* restore_current_exception(Ref exc);

// What a job calls, at most once, to ask whether a finished update may be
// committed. On the training thread it asks the calling thread, which
// checks for signals once more and answers; inline on a pool worker it
// answers from the stop flag and the error slot.
using CommitConfirmer = std::function<bool()>;

// Runs `job` with the lock released (called and returning with it held), on
// a training thread with signal polling unless the caller is a pool worker.
// Returns the exception to raise instead of the job's result when the job
// could not run to its end: the pool could not be obtained, the thread could
// not be started, or the job ended in an internal failure ("the training
// thread panicked") or ran out of memory. Never returns while the thread it
// started is running.
std::optional<LazyErr> run_in_training_thread(const std::function<void()>& job, StopFlag& stop,
                                              TrainingErrorSlot& errors);
// The same for a job that may ask to commit through its confirmer. Once the
// calling thread has answered, it checks no more signals.
std::optional<LazyErr> run_in_training_thread(const std::function<void(const CommitConfirmer&)>& job,
                                              StopFlag& stop, TrainingErrorSlot& errors);

// The round hook of a run: stops once `stop` is set or an exception is
// held; calls `on_round(iteration, [(set, metric, score), ...])` when given
// (null: none), stashing what it raises. Built with the lock held.
training::RoundHook python_round_hook(std::shared_ptr<StopFlag> stop, std::shared_ptr<TrainingErrorSlot> errors,
                                      Ref on_round);

// The stack size in bytes of the last training thread started (0 before the
// first); for tests.
std::size_t last_training_thread_stack() noexcept;

}  // namespace tarnvelde::py

// The training thread, its 50 ms signal polling and the error slot shared
// by a run's hooks.

#include "train_thread.hpp"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "pool/process.hpp"
#include "py/errors.hpp"
#include "py/road.hpp"
#include "text/cat.hpp"

namespace tarnvelde::py {

// ---- error slot ----

void TrainingErrorSlot::stash(Ref exc) {
  std::lock_guard lock(m_);
  if (!exc_) exc_ = std::move(exc);
}

bool TrainingErrorSlot::is_set() const {
  std::lock_guard lock(m_);
  return static_cast<bool>(exc_);
}

Ref TrainingErrorSlot::take() {
  std::lock_guard lock(m_);
  return std::move(exc_);
}

Ref fetch_current_exception() {
  if (Ref exc = fetch_exception()) return exc;
  PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  return fetch_exception();
}

PyObject* restore_current_exception(Ref exc) {
  if (exc) restore_exception(std::move(exc));
  return nullptr;
}

namespace {

constexpr std::size_t kDefaultStack = std::size_t{2} << 20;  // 2 MiB
constexpr auto kPollInterval = std::chrono::milliseconds(50);

// The training thread's stack size: TARNVELDE_MIN_STACK as a decimal byte
// count (an optional leading '+'), else 2 MiB; read once per process.
std::size_t training_stack_size() {
  static const std::size_t size = [] {
    const char* env = std::getenv("TARNVELDE_MIN_STACK");
    if (!env) return kDefaultStack;
    std::string_view s(env);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return kDefaultStack;
    unsigned long long v = 0;
    for (const char c : s) {
      if (c < '0' || c > '9') return kDefaultStack;
      const unsigned d = static_cast<unsigned>(c - '0');
      if (v > (ULLONG_MAX - d) / 10) return kDefaultStack;
      v = v * 10 + d;
    }
    auto bytes = static_cast<std::size_t>(v);
    if (bytes < static_cast<std::size_t>(PTHREAD_STACK_MIN)) bytes = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    return bytes;
  }();
  return size;
}

// What the training thread hands back, and how it wakes the caller.
// The commit handshake shares the packet's mutex: `commit` is 2 while
// nothing is asked, 3 while the job asks, then 1 (commit) or 0 (abort).
struct Packet {
  const std::function<void(const CommitConfirmer&)>* job = nullptr;
  std::mutex m;
  std::condition_variable cv;         // wakes the calling thread
  std::condition_variable answer_cv;  // wakes the job waiting for its answer
  std::uint8_t commit = 2;
  bool done = false;
  std::optional<LazyErr> failure;
};

// The job's side of the handshake: ask, wake the caller, wait for the answer.
bool ask_to_commit(Packet& packet) {
  std::unique_lock lock(packet.m);
  if (packet.commit == 2) {
    packet.commit = 3;
    packet.cv.notify_all();
  }
  packet.answer_cv.wait(lock, [&] { return packet.commit <= 1; });
  return packet.commit == 1;
}

// Runs `body` (returning the failure to report, or none), mapping what
// escapes it: allocation failures to MemoryError, anything else to the
// internal-failure exception.
template <class F>
std::optional<LazyErr> guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return memory_error_lazy();
  } catch (const std::length_error&) {  // a size past what a vector can hold
    return memory_error_lazy();
  } catch (...) {
    return internal_error_lazy("the training thread panicked");
  }
}

// Runs the job in the process pool.
std::optional<LazyErr> run_job_in_pool(Packet& packet) {
  return guarded([&]() -> std::optional<LazyErr> {
    auto pool = pool::process_pool();
    if (!pool) return detail::pool_error(pool.error());
    const CommitConfirmer confirm = [&packet] { return ask_to_commit(packet); };
    (*pool)->install([&] { (*packet.job)(confirm); });
    return std::nullopt;
  });
}

std::atomic<std::size_t> g_last_stack{0};

// Records the stack size this training thread got (read by a test hook).
void record_stack_size() noexcept {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  std::size_t size = 0;
  if (pthread_attr_getstacksize(&attr, &size) == 0) g_last_stack.store(size, std::memory_order_relaxed);
  pthread_attr_destroy(&attr);
}

// What the calling thread runs when Python ends it while the training
// thread runs (the interpreter is being finalized): it stops the job at its
// next boundary and refuses the commit the job may ask for, so that the job
// ends without an answer from the caller, which parks with its frame, and
// the packet in it, intact.
struct ParkedCaller {
  Packet* packet;
  StopFlag* stop;

  static void run(void* ctx) noexcept {
    auto* self = static_cast<ParkedCaller*>(ctx);
    self->stop->set();
    std::lock_guard lock(self->packet->m);
    if (self->packet->commit >= 2) {
      self->packet->commit = 0;
      self->packet->answer_cv.notify_all();
    }
  }
};

void* training_thread_main(void* arg) {
  auto* packet = static_cast<Packet*>(arg);
  record_stack_size();
  std::optional<LazyErr> failure = run_job_in_pool(*packet);
  {
    std::lock_guard lock(packet->m);
    packet->failure = std::move(failure);
    packet->done = true;
  }
  packet->cv.notify_all();
  return nullptr;
}

}  // namespace

std::size_t last_training_thread_stack() noexcept { return g_last_stack.load(std::memory_order_relaxed); }

std::optional<LazyErr> run_in_training_thread(const std::function<void()>& job, StopFlag& stop,
                                              TrainingErrorSlot& errors) {
  const std::function<void(const CommitConfirmer&)> body = [&job](const CommitConfirmer&) { job(); };
  return run_in_training_thread(body, stop, errors);
}

std::optional<LazyErr> run_in_training_thread(const std::function<void(const CommitConfirmer&)>& job,
                                              StopFlag& stop, TrainingErrorSlot& errors) {
  if (pool::is_process_pool_worker()) {
    // Already on a worker (a callback of another run): run here, without
    // polling; a held exception still decides the result.
    AllowThreads nogil;
    const CommitConfirmer by_flags = [&] { return !stop.is_set() && !errors.is_set(); };
    return guarded([&]() -> std::optional<LazyErr> {
      job(by_flags);
      return std::nullopt;
    });
  }

  Packet packet;
  packet.job = &job;
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return internal_error_lazy(text::cat("failed to spawn thread: ", std::strerror(rc)));
  }
  pthread_attr_setstacksize(&attr, training_stack_size());
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, training_thread_main, &packet);
  pthread_attr_destroy(&attr);
  if (rc != 0) return internal_error_lazy(text::cat("failed to spawn thread: ", std::strerror(rc)));

  bool answered = false;
  ParkedCaller parked{&packet, &stop};
  for (;;) {
    {
      std::unique_lock lock(packet.m);
      if (packet.done) break;
    }
    {
      AllowThreads nogil(ParkHook{&ParkedCaller::run, &parked});  // retaking the lock applies queued releases
      std::unique_lock lock(packet.m);
      packet.cv.wait_for(lock, kPollInterval,
                         [&] { return packet.done || (!answered && packet.commit == 3); });
    }
    if (answered) continue;
    if (PyErr_CheckSignals() < 0) {
      Ref exc = fetch_current_exception();
      stop.set();
      errors.stash(std::move(exc));
    }
    std::lock_guard lock(packet.m);
    if (packet.commit == 3) {
      packet.commit = (stop.is_set() || errors.is_set()) ? 0 : 1;
      packet.answer_cv.notify_all();
      answered = true;
    } else if (packet.commit <= 1) {
      answered = true;
    }
  }
  {
    AllowThreads nogil;
    pthread_join(thread, nullptr);
  }
  return std::move(packet.failure);
}

}  // namespace tarnvelde::py

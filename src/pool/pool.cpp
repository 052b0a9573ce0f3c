#include "pool/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#endif

#include "error/internal.hpp"
#include "pool/process.hpp"
#include "pool/work_deque.hpp"
#include "text/cat.hpp"
#include "util/cpu_relax.hpp"

namespace tarnvelde::pool {

// ---------------------------------------------------------------------------
// Jobs and latches
//
// A job is a function pointer at the start of a struct that lives on the
// stack of the thread that submitted it; the submitter does not return before
// the job's latch is set, so the pointer stays valid while any queue holds it.

namespace {

struct Job {
  void (*execute)(Job*) noexcept;
};

// Sleeping on a 32-bit word: the futex on Linux, the standard atomic wait
// elsewhere.
inline void wait_word(std::atomic<std::uint32_t>& word, std::uint32_t value) noexcept {
#if defined(__linux__)
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr,
            nullptr, 0);
#else
  word.wait(value, std::memory_order_acquire);
#endif
}

inline void wake_word(std::atomic<std::uint32_t>& word) noexcept {
#if defined(__linux__)
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
#else
  word.notify_one();
#endif
}

// The seq_cst fence of the sleep handshake. ThreadSanitizer does not model
// standalone fences; there an equivalent read-modify-write on a private word
// stands in (it orders the same way on the hardware we run on).
#if defined(__SANITIZE_THREAD__)
#define TARNVELDE_POOL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARNVELDE_POOL_TSAN 1
#endif
#endif

inline void full_fence() noexcept {
#if defined(TARNVELDE_POOL_TSAN)
  static std::atomic<std::uint32_t> word{0};
  word.fetch_add(0, std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// The handshake between a worker queueing a job and a worker about to sleep
// is a store-then-load on each side and needs a full barrier on both. The
// queueing side runs on every join, the sleeping side rarely, so where the
// kernel offers it the barrier is asymmetric: the queueing side only keeps
// the compiler from reordering, and the worker going to sleep forces a full
// barrier on every running thread of the process (membarrier).
#if defined(__linux__) && defined(SYS_membarrier) && !defined(TARNVELDE_POOL_TSAN)
bool enable_heavy_barrier() noexcept {
  static std::atomic<pid_t> registered{0};
  const pid_t pid = ::getpid();
  if (registered.load(std::memory_order_acquire) == pid) return true;
  const long cmds = ::syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
  if (cmds < 0 || (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0 ||
      (cmds & MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0) {
    return false;
  }
  if (::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) != 0) return false;
  registered.store(pid, std::memory_order_release);
  return true;
}
bool heavy_barrier() noexcept {
  return ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
}
#else
bool enable_heavy_barrier() noexcept { return false; }
bool heavy_barrier() noexcept { return false; }
#endif

constexpr std::uint32_t kLatchUnset = 0;
constexpr std::uint32_t kLatchSleeping = 1;  // the waiting worker is (about to be) asleep
constexpr std::uint32_t kLatchSet = 2;

// The state every latch waited on by a worker shares.
struct CoreLatch {
  std::atomic<std::uint32_t> state{kLatchUnset};

  bool probe() const noexcept { return state.load(std::memory_order_acquire) == kLatchSet; }
  // Before sleeping: false when the latch is already set.
  bool fall_asleep() noexcept {
    std::uint32_t expected = kLatchUnset;
    return state.compare_exchange_strong(expected, kLatchSleeping, std::memory_order_acq_rel,
                                         std::memory_order_acquire);
  }
  // After waking (or giving up on sleep) while the latch may still be unset.
  void wake_up() noexcept {
    std::uint32_t expected = kLatchSleeping;
    state.compare_exchange_strong(expected, kLatchUnset, std::memory_order_acq_rel,
                                  std::memory_order_acquire);
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// The pool

namespace {

struct Worker;

// `counters` packs the sleep bookkeeping into one word so that a worker can
// register as asleep only if no job arrived since it announced itself sleepy:
//   bits  0..15  sleeping workers
//   bits 16..31  inactive workers (searching for work, or asleep)
//   bits 32..63  job event counter; odd while some worker is sleepy
constexpr std::uint64_t kOneSleeping = 1;
static_assert(kMaxThreads < 0xffff, "worker counts must fit the 16-bit fields");
constexpr std::uint64_t kOneInactive = std::uint64_t{1} << 16;
constexpr std::uint64_t kOneEvent = std::uint64_t{1} << 32;

inline std::uint32_t sleeping_of(std::uint64_t c) noexcept { return c & 0xffffu; }
inline std::uint32_t inactive_of(std::uint64_t c) noexcept { return (c >> 16) & 0xffffu; }
inline std::uint32_t events_of(std::uint64_t c) noexcept { return static_cast<std::uint32_t>(c >> 32); }

// Search rounds a worker makes before it announces itself sleepy; it then
// searches once more before going to sleep. Announcing costs a process-wide
// barrier, so workers keep looking (yielding) through the short gaps between
// the passes of a histogram build instead of announcing in every gap.
constexpr std::uint32_t kSpinRounds = 16;
constexpr std::uint32_t kRoundsUntilSleepy = 256;

struct IdleState {
  std::uint32_t rounds = 0;
  std::uint32_t events = 0;  // the job event counter when it turned sleepy
};

thread_local Worker* t_worker = nullptr;
// Open SerialScopes on this thread.
thread_local std::uint32_t t_serial_depth = 0;

}  // namespace

struct ThreadPool::Impl : std::enable_shared_from_this<ThreadPool::Impl> {
  explicit Impl(std::size_t n);

  // Submission from outside the pool. Throws InternalError once shut down.
  void inject(Job* job);
  Job* pop_injected() noexcept;
  bool has_injected() const noexcept { return injected.load(std::memory_order_seq_cst) != 0; }

  // Sleep protocol.
  void new_jobs(bool queue_was_empty) noexcept;
  void new_local_job(bool queue_was_empty) noexcept {
    if (asymmetric.load(std::memory_order_relaxed)) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
      full_fence();
    }
    new_jobs(queue_was_empty);
  }
  void start_looking() noexcept { counters.fetch_add(kOneInactive, std::memory_order_seq_cst); }
  void work_found() noexcept;
  void leave_idle() noexcept;
  void no_work_found(Worker& w, IdleState& idle, CoreLatch* latch, bool main_loop) noexcept;
  void sleep(Worker& w, IdleState& idle, CoreLatch* latch, bool main_loop) noexcept;
  std::uint32_t announce_sleepy() noexcept;
  void wake_any(std::uint32_t n) noexcept;
  bool wake_worker(std::size_t index) noexcept;
  void wake_all() noexcept;

  void shutdown();

  std::size_t n;
  std::unique_ptr<Worker[]> workers;
  // Queueing a local job relies on the sleeping side's membarrier.
  std::atomic<bool> asymmetric{false};
  alignas(128) std::atomic<std::uint64_t> counters{0};
  alignas(128) std::atomic<std::size_t> injected{0};
  std::atomic<std::size_t> wake_cursor{0};
  std::atomic<bool> terminated{false};
  std::atomic<ThreadPool*> owner{nullptr};
  std::mutex inject_mu;
  std::deque<Job*> injector;  // guarded by inject_mu
  std::mutex threads_mu;
  std::vector<std::thread> threads;  // guarded by threads_mu
};

namespace {

using Impl = ThreadPool::Impl;

struct alignas(128) Worker {
  detail::WorkDeque<Job> deque;
  alignas(128) std::atomic<std::uint32_t> sleep_word{0};  // 1 while asleep (or about to be)
  Impl* impl = nullptr;
  std::size_t index = 0;
  std::uint64_t rng = 0;

  std::size_t next_victim(std::size_t n) noexcept {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return static_cast<std::size_t>(rng % n);
  }

  Job* find_work() noexcept;
  void wait_until(CoreLatch& latch) noexcept;
  void main_loop() noexcept;
};

Job* Worker::find_work() noexcept {
  if (Job* j = deque.pop()) return j;
  const std::size_t n = impl->n;
  if (n > 1) {
    const std::size_t start = next_victim(n);
    for (;;) {
      bool retry = false;
      for (std::size_t k = 0; k < n; ++k) {
        std::size_t v = start + k;
        if (v >= n) v -= n;
        if (v == index) continue;
        Job* j = nullptr;
        switch (impl->workers[v].deque.steal(j)) {
          case detail::WorkDeque<Job>::Steal::Success:
            return j;
          case detail::WorkDeque<Job>::Steal::Retry:
            retry = true;
            break;
          case detail::WorkDeque<Job>::Steal::Empty:
            break;
        }
      }
      if (!retry) break;
    }
  }
  return impl->pop_injected();
}

void Worker::wait_until(CoreLatch& latch) noexcept {
  while (!latch.probe()) {
    if (Job* j = find_work()) {
      j->execute(j);
      continue;
    }
    impl->start_looking();
    IdleState idle;
    bool found = false;
    while (!latch.probe()) {
      if (Job* j = find_work()) {
        impl->work_found();
        j->execute(j);
        found = true;
        break;
      }
      impl->no_work_found(*this, idle, &latch, false);
    }
    if (!found) {
      impl->leave_idle();
      return;
    }
  }
}

void Worker::main_loop() noexcept {
  for (;;) {
    if (Job* j = find_work()) {
      j->execute(j);
      continue;
    }
    impl->start_looking();
    IdleState idle;
    for (;;) {
      if (Job* j = find_work()) {
        impl->work_found();
        j->execute(j);
        break;
      }
      if (impl->terminated.load(std::memory_order_acquire) && !impl->has_injected()) {
        impl->counters.fetch_sub(kOneInactive, std::memory_order_seq_cst);
        return;
      }
      impl->no_work_found(*this, idle, nullptr, true);
    }
  }
}

}  // namespace

ThreadPool::Impl::Impl(std::size_t count) : n(count), workers(std::make_unique<Worker[]>(count)) {
  for (std::size_t i = 0; i < n; ++i) {
    workers[i].impl = this;
    workers[i].index = i;
    workers[i].rng = 0x9e3779b97f4a7c15ULL * (i + 1) | 1;
  }
}

void ThreadPool::Impl::inject(Job* job) {
  bool was_empty = false;
  {
    std::lock_guard<std::mutex> guard(inject_mu);
    if (terminated.load(std::memory_order_relaxed))
      error::internal_failure("work submitted to a thread pool that has been shut down");
    was_empty = injector.empty();
    injector.push_back(job);
    injected.fetch_add(1, std::memory_order_seq_cst);
  }
  full_fence();
  new_jobs(was_empty);
}

Job* ThreadPool::Impl::pop_injected() noexcept {
  if (injected.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard<std::mutex> guard(inject_mu);
  if (injector.empty()) return nullptr;
  Job* j = injector.front();
  injector.pop_front();
  injected.fetch_sub(1, std::memory_order_relaxed);
  return j;
}

// A job was queued (and the barrier of the handshake passed). Workers that
// announced themselves sleepy learn of it through the event counter (their
// registration as sleepers then fails); sleepers are woken when no awake idle
// worker is left to take the job.
void ThreadPool::Impl::new_jobs(bool queue_was_empty) noexcept {
  std::uint64_t c = counters.load(std::memory_order_seq_cst);
  while (events_of(c) & 1u) {
    if (counters.compare_exchange_weak(c, c + kOneEvent, std::memory_order_seq_cst)) {
      c += kOneEvent;
      break;
    }
  }
  const std::uint32_t sleeping = sleeping_of(c);
  if (sleeping == 0) return;
  const std::uint32_t inactive = inactive_of(c);
  const std::uint32_t awake_idle = inactive > sleeping ? inactive - sleeping : 0;
  if (!queue_was_empty || awake_idle == 0) wake_any(1);
}

// An idle worker found work (or its latch): wake a couple of sleepers so that
// the pool ramps up, and so that a job that an idle worker was trusted with
// is not left behind.
void ThreadPool::Impl::work_found() noexcept {
  const std::uint64_t old = counters.fetch_sub(kOneInactive, std::memory_order_seq_cst);
  const std::uint32_t sleeping = sleeping_of(old);
  if (sleeping > 0) wake_any(sleeping < 2 ? sleeping : 2);
}

// An idle worker goes back to its own work without a job (its latch was
// set). A job queued while it was the last awake idle worker woke nobody, the
// queueing worker counting on it: pass that on to a sleeper.
void ThreadPool::Impl::leave_idle() noexcept {
  const std::uint64_t old = counters.fetch_sub(kOneInactive, std::memory_order_seq_cst);
  const std::uint32_t sleeping = sleeping_of(old);
  if (sleeping > 0 && inactive_of(old) <= sleeping + 1) wake_any(1);
}

std::uint32_t ThreadPool::Impl::announce_sleepy() noexcept {
  std::uint64_t c = counters.load(std::memory_order_seq_cst);
  for (;;) {
    if (events_of(c) & 1u) break;
    if (counters.compare_exchange_weak(c, c + kOneEvent, std::memory_order_seq_cst)) {
      c += kOneEvent;
      break;
    }
  }
  // The announcement before the final search.
  if (asymmetric.load(std::memory_order_relaxed) && !heavy_barrier()) {
    // Cannot happen once registered; fall back to symmetric fences for good.
    asymmetric.store(false, std::memory_order_relaxed);
  }
  full_fence();
  return events_of(c);
}

void ThreadPool::Impl::no_work_found(Worker& w, IdleState& idle, CoreLatch* latch,
                                     bool main_loop) noexcept {
  if (idle.rounds < kRoundsUntilSleepy) {
    if (idle.rounds < kSpinRounds) {
      for (std::uint32_t k = 0, m = 8u << (idle.rounds / 4); k < m; ++k) util::cpu_relax();
    } else {
      std::this_thread::yield();
    }
    ++idle.rounds;
  } else if (idle.rounds == kRoundsUntilSleepy) {
    idle.events = announce_sleepy();
    ++idle.rounds;
  } else {
    sleep(w, idle, latch, main_loop);
  }
}

void ThreadPool::Impl::sleep(Worker& w, IdleState& idle, CoreLatch* latch,
                             bool main_loop) noexcept {
  // Visible to any waker that sees this worker counted as asleep, and to the
  // setter of the latch before it sees the latch's sleeping state.
  w.sleep_word.store(1, std::memory_order_seq_cst);
  if (latch != nullptr && !latch->fall_asleep()) {
    w.sleep_word.store(0, std::memory_order_relaxed);
    idle = IdleState{};
    return;
  }
  std::uint64_t c = counters.load(std::memory_order_seq_cst);
  for (;;) {
    if (events_of(c) != idle.events) {
      // A job arrived since the announcement: search a while before
      // announcing again (each announcement costs a process-wide barrier).
      w.sleep_word.store(0, std::memory_order_relaxed);
      if (latch != nullptr) latch->wake_up();
      idle.rounds = kRoundsUntilSleepy / 2;
      return;
    }
    if (counters.compare_exchange_weak(c, c + kOneSleeping, std::memory_order_seq_cst)) break;
  }
  full_fence();
  if (has_injected() || (main_loop && terminated.load(std::memory_order_seq_cst))) {
    w.sleep_word.store(0, std::memory_order_relaxed);
  } else {
    while (w.sleep_word.load(std::memory_order_acquire) == 1) wait_word(w.sleep_word, 1);
  }
  counters.fetch_sub(kOneSleeping, std::memory_order_seq_cst);
  if (latch != nullptr) latch->wake_up();
  idle = IdleState{};
}

bool ThreadPool::Impl::wake_worker(std::size_t index) noexcept {
  Worker& w = workers[index];
  if (w.sleep_word.load(std::memory_order_seq_cst) == 0) return false;
  if (w.sleep_word.exchange(0, std::memory_order_acq_rel) != 1) return false;
  wake_word(w.sleep_word);
  return true;
}

void ThreadPool::Impl::wake_any(std::uint32_t count) noexcept {
  const std::size_t start = wake_cursor.fetch_add(1, std::memory_order_relaxed) % n;
  for (std::size_t k = 0; k < n && count > 0; ++k) {
    std::size_t i = start + k;
    if (i >= n) i -= n;
    if (wake_worker(i)) --count;
  }
}

void ThreadPool::Impl::wake_all() noexcept {
  for (std::size_t i = 0; i < n; ++i) wake_worker(i);
}

void ThreadPool::Impl::shutdown() {
  {
    std::lock_guard<std::mutex> guard(inject_mu);
    terminated.store(true, std::memory_order_seq_cst);
  }
  full_fence();
  wake_all();
  std::vector<std::thread> mine;
  {
    std::lock_guard<std::mutex> guard(threads_mu);
    mine.swap(threads);
  }
  // A worker shutting down its own pool cannot wait for its fellows: one of
  // them may be waiting for the job this worker is running.
  const bool from_own_worker = t_worker != nullptr && t_worker->impl == this;
  for (std::thread& t : mine) {
    if (from_own_worker) {
      t.detach();
    } else {
      t.join();
    }
  }
}

namespace {

// The latch of a join's second half: set by whichever worker of the same pool
// ran it; wakes the joining worker if it sleeps.
struct SpinLatch {
  CoreLatch core;
  Impl* impl;
  std::size_t target;

  void set() noexcept {
    Impl* const r = impl;
    const std::size_t t = target;
    // After the exchange the latch (on the waiter's stack) may be gone.
    if (core.state.exchange(kLatchSet, std::memory_order_acq_rel) == kLatchSleeping)
      r->wake_worker(t);
  }
};

// The latch of a job submitted by a worker of another pool; keeps the waiting
// worker's pool alive until the wake-up is delivered.
struct CrossLatch {
  CoreLatch core;
  std::shared_ptr<Impl> impl;
  std::size_t target;

  void set() noexcept {
    const std::shared_ptr<Impl> keep = impl;
    const std::size_t t = target;
    if (core.state.exchange(kLatchSet, std::memory_order_acq_rel) == kLatchSleeping)
      keep->wake_worker(t);
  }
};

// The latch of a job submitted by a thread that is no worker: it blocks.
struct LockLatch {
  std::atomic<std::uint32_t> state{kLatchUnset};
  std::mutex mu;
  std::condition_variable cv;

  void set() noexcept {
    std::lock_guard<std::mutex> guard(mu);
    state.store(kLatchSet, std::memory_order_release);
    cv.notify_all();
  }
  void wait() {
    for (int k = 0; k < 256 && state.load(std::memory_order_acquire) != kLatchSet; ++k) util::cpu_relax();
    // Always take the mutex: the setter holds it until it is done with us.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return state.load(std::memory_order_acquire) == kLatchSet; });
  }
};

struct JoinJob : Job {
  detail::TaskRef task;
  SpinLatch latch;
  std::exception_ptr error;

  JoinJob(detail::TaskRef t, Worker* w) noexcept : Job{&JoinJob::run}, task(t), latch{{}, w->impl, w->index} {}

  static void run(Job* j) noexcept {
    auto* self = static_cast<JoinJob*>(j);
    try {
      self->task.run(self->task.ctx, true);
    } catch (...) {
      self->error = std::current_exception();
    }
    self->latch.set();
  }
};

struct CrossJob : Job {
  detail::TaskRef task;
  CrossLatch latch;
  std::exception_ptr error;

  CrossJob(detail::TaskRef t, std::shared_ptr<Impl> waiter_pool, std::size_t waiter) noexcept
      : Job{&CrossJob::run}, task(t), latch{{}, std::move(waiter_pool), waiter} {}

  static void run(Job* j) noexcept {
    auto* self = static_cast<CrossJob*>(j);
    try {
      self->task.run(self->task.ctx, true);
    } catch (...) {
      self->error = std::current_exception();
    }
    self->latch.set();
  }
};

struct ExternalJob : Job {
  detail::TaskRef task;
  LockLatch latch;
  std::exception_ptr error;

  explicit ExternalJob(detail::TaskRef t) noexcept : Job{&ExternalJob::run}, task(t) {}

  static void run(Job* j) noexcept {
    auto* self = static_cast<ExternalJob*>(j);
    try {
      self->task.run(self->task.ctx, true);
    } catch (...) {
      self->error = std::current_exception();
    }
    self->latch.set();
  }
};

void run_serially(detail::TaskRef a, detail::TaskRef b) {
  std::exception_ptr error_a;
  try {
    a.run(a.ctx, false);
  } catch (...) {
    error_a = std::current_exception();
  }
  std::exception_ptr error_b;
  try {
    b.run(b.ctx, false);
  } catch (...) {
    error_b = std::current_exception();
  }
  if (error_a) std::rethrow_exception(error_a);
  if (error_b) std::rethrow_exception(error_b);
}

void worker_entry(const std::shared_ptr<Impl>& impl, std::size_t index) noexcept {
  Worker* w = &impl->workers[index];
  t_worker = w;
  w->main_loop();
  t_worker = nullptr;
}

void forget_worker_in_child() noexcept { t_worker = nullptr; }

void register_fork_handler() noexcept {
  static std::once_flag once;
  try {
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, &forget_worker_in_child); });
  } catch (...) {
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Public entry points

ThreadPool::ThreadPool(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

ThreadPool::~ThreadPool() {
  shutdown();
  impl_->owner.store(nullptr, std::memory_order_release);
}

std::size_t ThreadPool::num_threads() const noexcept { return impl_->n; }

void ThreadPool::shutdown() { impl_->shutdown(); }

std::expected<std::shared_ptr<ThreadPool>, std::string> ThreadPool::build(std::size_t n) {
  if (n == 0 || n > kMaxThreads) {
    return std::unexpected(
        text::cat("the thread count must be between 1 and ", kMaxThreads, ", got ", n));
  }
  register_fork_handler();
  auto impl = std::make_shared<Impl>(n);
  impl->asymmetric.store(enable_heavy_barrier(), std::memory_order_relaxed);
  std::shared_ptr<ThreadPool> pool(new ThreadPool(impl));
  impl->owner.store(pool.get(), std::memory_order_release);
  try {
    std::lock_guard<std::mutex> guard(impl->threads_mu);
    impl->threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      impl->threads.emplace_back([impl, i] { worker_entry(impl, i); });
  } catch (const std::system_error& e) {
    std::string reason = e.code().message();
    pool->shutdown();
    return std::unexpected(std::move(reason));
  }
  return pool;
}

ThreadPool* current_pool() noexcept {
  const Worker* w = t_worker;
  return w != nullptr ? w->impl->owner.load(std::memory_order_acquire) : nullptr;
}

long current_worker_index() noexcept {
  const Worker* w = t_worker;
  return w != nullptr ? static_cast<long>(w->index) : -1;
}

SerialScope::SerialScope() noexcept { ++t_serial_depth; }
SerialScope::~SerialScope() { --t_serial_depth; }

std::size_t current_num_threads() noexcept {
  if (t_serial_depth != 0) return 1;
  if (const Worker* w = t_worker) return w->impl->n;
  try {
    auto p = process_pool();
    return p ? (*p)->num_threads() : 1;
  } catch (...) {
    return 1;
  }
}

namespace {

// A decimal count (digits only) from 1 to kMaxThreads; 0 for anything else,
// a larger count included.
std::size_t parse_thread_count(const char* s) noexcept {
  if (s == nullptr || *s == '\0') return 0;
  std::size_t v = 0;
  for (const char* p = s; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + static_cast<std::size_t>(*p - '0');
    if (v > kMaxThreads) return 0;
  }
  return v;
}

std::size_t affinity_cpu_count() noexcept {
#if defined(__linux__)
  for (int ncpu = CPU_SETSIZE; ncpu <= (1 << 20); ncpu *= 4) {
    cpu_set_t* set = CPU_ALLOC(ncpu);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(ncpu);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<std::size_t>(count) : 0;
    }
    const int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) return 0;
  }
#endif
  return 0;
}

}  // namespace

std::size_t default_num_threads() noexcept {
  std::size_t n = parse_thread_count(std::getenv("TARNVELDE_NUM_THREADS"));
  if (n == 0) n = affinity_cpu_count();
  if (n == 0) n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  return n < kMaxThreads ? n : kMaxThreads;
}

namespace detail {

void join_tasks(TaskRef a, TaskRef b) {
  if (t_serial_depth != 0) {
    run_serially(a, b);
    return;
  }
  Worker* const w = t_worker;
  if (w == nullptr) {
    // Off-pool: run the whole join inside the process pool.
    auto p = process_pool();
    if (!p) {
      run_serially(a, b);
      return;
    }
    struct Pair {
      TaskRef a, b;
    } pair{a, b};
    install_task(**p, TaskRef{&pair, [](void* c, bool) {
                                auto* x = static_cast<Pair*>(c);
                                join_tasks(x->a, x->b);
                              }});
    return;
  }

  JoinJob job_b(b, w);
  const bool was_empty = w->deque.push(&job_b);
  w->impl->new_local_job(was_empty);

  std::exception_ptr error_a;
  try {
    a.run(a.ctx, false);
  } catch (...) {
    error_a = std::current_exception();
  }

  // Every job `a` queued has been taken back by now: the deque's top is
  // job_b unless a thief took it.
  std::exception_ptr error_b;
  bool ran_here = false;
  while (!job_b.latch.core.probe()) {
    Job* j = w->deque.pop();
    if (j == &job_b) {
      try {
        b.run(b.ctx, false);
      } catch (...) {
        error_b = std::current_exception();
      }
      ran_here = true;
      break;
    }
    if (j == nullptr) {
      w->wait_until(job_b.latch.core);
      break;
    }
    j->execute(j);
  }
  if (!ran_here) error_b = std::move(job_b.error);
  if (error_a) std::rethrow_exception(error_a);
  if (error_b) std::rethrow_exception(error_b);
}

void install_task(ThreadPool& pool, TaskRef t) {
  Impl* const target = pool.impl();
  Worker* const w = t_worker;
  if (w != nullptr && w->impl == target) {
    t.run(t.ctx, false);
    return;
  }
  std::exception_ptr error;
  if (w != nullptr) {
    // A worker of another pool: keep serving that pool while waiting.
    CrossJob job(t, w->impl->shared_from_this(), w->index);
    target->inject(&job);
    w->wait_until(job.latch.core);
    error = std::move(job.error);
  } else {
    ExternalJob job(t);
    target->inject(&job);
    job.latch.wait();
    error = std::move(job.error);
  }
  if (error) std::rethrow_exception(error);
}

std::size_t initial_splits() { return current_num_threads(); }

}  // namespace detail

}  // namespace tarnvelde::pool

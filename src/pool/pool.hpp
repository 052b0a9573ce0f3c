#pragma once
// Work-stealing thread pool: fork-join (`join`), parallel loops over index
// ranges with fixed chunks (`for_each_chunk`, `for_each_index`) or adaptive
// splitting (`for_range`), and `install` to run a call on a given pool.
//
// Every primitive runs on "the pool running the call": the pool whose worker
// the calling thread is, otherwise the process pool (pool/process.hpp). When
// no pool can be had the primitives run serially on the calling thread.
//
// Whether a loop is worth running in parallel is the caller's decision
// (compare the size with its threshold and `current_num_threads() > 1`); the
// primitives always offer the work to the pool. Results must never depend on
// how the work was split: write per index or per chunk, reduce in index order.
//
// Exceptions thrown by a task (internal failures, std::bad_alloc) are carried
// to the thread that waits for it and rethrown there, after every task of the
// same fork-join has finished.

#include <algorithm>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tarnvelde::pool {

// Largest worker count a pool may have; larger requests are refused.
inline constexpr std::size_t kMaxThreads = 4096;

class ThreadPool;

namespace detail {

// A type-erased reference to a callable living on the caller's stack.
struct TaskRef {
  void* ctx;
  void (*run)(void* ctx, bool migrated);
};

// Runs `a` on the calling thread and `b` either on the calling thread or on
// another worker that stole it; returns when both have finished. The first
// exception (a's before b's) is rethrown. Off-pool callers enter the process
// pool first.
void join_tasks(TaskRef a, TaskRef b);

// Runs `t` on `pool` (inline when the caller is one of its workers) and waits.
void install_task(ThreadPool& pool, TaskRef t);

// Splitting budget of an adaptive loop, from the running pool's size.
std::size_t initial_splits();

}  // namespace detail

class ThreadPool {
 public:
  // Builds a pool of exactly `n` workers (1 <= n <= kMaxThreads). The error
  // is the reason as text (for a thread that could not start, the operating
  // system's message).
  static std::expected<std::shared_ptr<ThreadPool>, std::string> build(std::size_t n);

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();  // shuts down and joins the workers

  std::size_t num_threads() const noexcept;

  // Runs f() on this pool and returns its result: inline when the calling
  // thread is one of this pool's workers; else the call is submitted and the
  // caller blocks (a worker of another pool keeps running its own pool's
  // jobs while it waits).
  template <class F>
  std::invoke_result_t<F&> install(F&& f);

  // Tells the workers to finish and exit; joins them unless called from one
  // of them. Idempotent. Work submitted afterwards is an internal failure.
  void shutdown();

  struct Impl;
  Impl* impl() const noexcept { return impl_.get(); }

 private:
  explicit ThreadPool(std::shared_ptr<Impl> impl) noexcept;
  // Shared with every worker thread: a pool shut down from one of its own
  // workers detaches them, and they may outlive this handle.
  std::shared_ptr<Impl> impl_;
};

// The pool whose worker the calling thread is, or nullptr.
ThreadPool* current_pool() noexcept;

// Index of the calling thread among its pool's workers, or -1 off-pool.
long current_worker_index() noexcept;

// Worker count of the pool running the call: the current worker's pool, else
// the process pool (1 when none can be built).
std::size_t current_num_threads() noexcept;

// While one lives, the calling thread runs every primitive serially and
// current_num_threads() reports 1 to it, so that the callers' thresholds pick
// their serial paths: for a task of a parallel loop whose own work is too
// small to share. Other threads are not affected; scopes nest.
class SerialScope {
 public:
  SerialScope() noexcept;
  ~SerialScope();
  SerialScope(const SerialScope&) = delete;
  SerialScope& operator=(const SerialScope&) = delete;
};

// Default size of a pool: TARNVELDE_NUM_THREADS when it holds a decimal
// count from 1 to kMaxThreads, else the CPUs this process may run on (at
// most kMaxThreads).
std::size_t default_num_threads() noexcept;

template <class A, class B>
void join(A&& a, B&& b) {
  auto ra = [](void* c, bool) { (*static_cast<std::remove_reference_t<A>*>(c))(); };
  auto rb = [](void* c, bool) { (*static_cast<std::remove_reference_t<B>*>(c))(); };
  detail::join_tasks(detail::TaskRef{const_cast<void*>(static_cast<const void*>(&a)), ra},
                     detail::TaskRef{const_cast<void*>(static_cast<const void*>(&b)), rb});
}

// join with the "migrated" flag: true when the closure runs on a thread other
// than the one that called join_context.
template <class A, class B>
void join_context(A&& a, B&& b) {
  auto ra = [](void* c, bool m) { (*static_cast<std::remove_reference_t<A>*>(c))(m); };
  auto rb = [](void* c, bool m) { (*static_cast<std::remove_reference_t<B>*>(c))(m); };
  detail::join_tasks(detail::TaskRef{const_cast<void*>(static_cast<const void*>(&a)), ra},
                     detail::TaskRef{const_cast<void*>(static_cast<const void*>(&b)), rb});
}

namespace detail {

template <class F>
void for_each_index_rec(std::size_t lo, std::size_t hi, F& body) {
  if (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    join([&] { for_each_index_rec(lo, mid, body); }, [&] { for_each_index_rec(mid, hi, body); });
  } else if (hi > lo) {
    body(lo);
  }
}

template <class F>
void for_range_rec(std::size_t lo, std::size_t hi, std::size_t min_len, std::size_t splits,
                   bool migrated, F& body) {
  const std::size_t len = hi - lo;
  bool split = false;
  if (len / 2 >= min_len && len >= 2) {
    if (migrated) {
      const std::size_t base = initial_splits();
      splits = std::max(base, splits / 2);
      split = true;
    } else if (splits > 0) {
      splits /= 2;
      split = true;
    }
  }
  if (!split) {
    body(lo, hi);
    return;
  }
  const std::size_t mid = lo + len / 2;
  join_context([&](bool m) { for_range_rec(lo, mid, min_len, splits, m, body); },
               [&](bool m) { for_range_rec(mid, hi, min_len, splits, m, body); });
}

}  // namespace detail

// body(i) for every i in [begin, end), each index its own task.
template <class F>
void for_each_index(std::size_t begin, std::size_t end, F&& body) {
  if (end <= begin) return;
  detail::for_each_index_rec(begin, end, body);
}

// body(lo, hi) over the fixed chunks [begin + k*chunk, min(begin + (k+1)*chunk, end)).
template <class F>
void for_each_chunk(std::size_t begin, std::size_t end, std::size_t chunk, F&& body) {
  if (end <= begin) return;
  if (chunk == 0) chunk = 1;
  const std::size_t n_chunks = (end - begin - 1) / chunk + 1;
  auto one = [&](std::size_t k) {
    const std::size_t lo = begin + k * chunk;
    const std::size_t hi = (end - lo) < chunk ? end : lo + chunk;
    body(lo, hi);
  };
  detail::for_each_index_rec(0, n_chunks, one);
}

// body(lo, hi) over pieces of [begin, end) split adaptively (in halves, more
// when work is stolen), never below min_len elements unless the range is.
template <class F>
void for_range(std::size_t begin, std::size_t end, std::size_t min_len, F&& body) {
  if (end <= begin) return;
  if (min_len == 0) min_len = 1;
  detail::for_range_rec(begin, end, min_len, detail::initial_splits(), false, body);
}

template <class F>
std::invoke_result_t<F&> ThreadPool::install(F&& f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    auto run = [](void* c, bool) { (*static_cast<std::remove_reference_t<F>*>(c))(); };
    detail::install_task(*this, detail::TaskRef{const_cast<void*>(static_cast<const void*>(&f)), run});
  } else {
    struct Slot {
      std::remove_reference_t<F>* f;
      std::optional<R> out;
    } slot{&f, std::nullopt};
    auto run = [](void* c, bool) {
      auto* s = static_cast<Slot*>(c);
      s->out.emplace((*s->f)());
    };
    detail::install_task(*this, detail::TaskRef{&slot, run});
    return std::move(*slot.out);
  }
}

}  // namespace tarnvelde::pool

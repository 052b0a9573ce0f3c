#pragma once
// run_with_nthread: run work in the current pool (nthread = 0) or in a
// dedicated pool of exactly `nthread` workers that lives for the call;
// SizedPool: such a pool kept for several calls.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "error/error.hpp"
#include "pool/pool.hpp"
#include "text/cat.hpp"

namespace tarnvelde::pool {

namespace detail {
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, Error>> : std::true_type {};
}  // namespace detail

// A pool of exactly `nthread` workers kept for a series of calls (or the
// current pool, for nthread = 0), shut down when the object goes: one
// pool for the several steps of one job rather than one per step.
class SizedPool {
 public:
  // A pool that cannot be built gives InvalidParameter `nthread` with the
  // reason.
  static Result<SizedPool> build(std::size_t nthread) {
    if (nthread == 0) return SizedPool(nullptr);
    if (nthread > kMaxThreads) {
      return fail(Error::invalid_parameter(
          "nthread", text::cat("must be at most ", kMaxThreads, ", got ", nthread)));
    }
    auto built = ThreadPool::build(nthread);
    if (!built) return fail(Error::invalid_parameter("nthread", std::move(built.error())));
    return SizedPool(std::move(*built));
  }

  SizedPool(SizedPool&& other) noexcept = default;
  SizedPool& operator=(SizedPool&& other) noexcept {
    if (this != &other) {
      stop();
      dedicated_ = std::move(other.dedicated_);
    }
    return *this;
  }
  SizedPool(const SizedPool&) = delete;
  SizedPool& operator=(const SizedPool&) = delete;
  ~SizedPool() { stop(); }

  // Runs work() on the pool and returns its result.
  template <class F>
  std::invoke_result_t<F&> run(F&& work) {
    if (!dedicated_) return work();
    return dedicated_->install(work);
  }

 private:
  explicit SizedPool(std::shared_ptr<ThreadPool> dedicated) noexcept : dedicated_(std::move(dedicated)) {}
  void stop() noexcept {
    if (dedicated_) dedicated_->shutdown();
    dedicated_.reset();
  }

  std::shared_ptr<ThreadPool> dedicated_;
};

// `work` returns Result<T>. A pool that cannot be built gives
// InvalidParameter `nthread` with the reason; the work's own error is
// returned unchanged.
template <class F>
std::invoke_result_t<F&> run_with_nthread(std::size_t nthread, F&& work) {
  using R = std::invoke_result_t<F&>;
  static_assert(detail::is_result<R>::value, "work must return Result<T>");
  auto pool = SizedPool::build(nthread);
  if (!pool) return fail(std::move(pool.error()));
  return pool->run(work);
}

}  // namespace tarnvelde::pool

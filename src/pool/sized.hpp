#pragma once
// run_with_nthread: run a piece of work in the current pool (nthread = 0) or
// in a dedicated pool of exactly `nthread` workers that lives for the call.

#include <cstddef>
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

// `work` returns Result<T>. A pool that cannot be built gives
// InvalidParameter `nthread` with the reason; the work's own error is
// returned unchanged.
template <class F>
std::invoke_result_t<F&> run_with_nthread(std::size_t nthread, F&& work) {
  using R = std::invoke_result_t<F&>;
  static_assert(detail::is_result<R>::value, "work must return Result<T>");
  if (nthread == 0) return work();
  if (nthread > kMaxThreads) {
    return fail(Error::invalid_parameter(
        "nthread", text::cat("must be at most ", kMaxThreads, ", got ", nthread)));
  }
  auto built = ThreadPool::build(nthread);
  if (!built) return fail(Error::invalid_parameter("nthread", std::move(built.error())));
  std::shared_ptr<ThreadPool> dedicated = std::move(*built);
  struct Stop {
    ThreadPool& p;
    ~Stop() { p.shutdown(); }
  } stop{*dedicated};
  return dedicated->install(work);
}

}  // namespace tarnvelde::pool

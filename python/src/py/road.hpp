#pragma once
// The road of every heavy call: with the arguments converted and borrowed
// under the interpreter lock, release the lock, get the process pool, run
// the core operation inside it (inline when the caller is one of its
// workers), retake the lock, and hand back the value or the exception to
// raise.
//
//   auto out = run_in_process_pool([&] { return core_op(...); });  // Result<T>
//   if (!out) return out.error().raise();
//
// The operation must not touch Python objects. A failed internal assertion
// (error::InternalError) inside it becomes the binding's internal-failure
// exception; running out of memory becomes MemoryError.

#include <expected>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "error/error.hpp"
#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "pool/process.hpp"
#include "py/errors.hpp"
#include "py/ref.hpp"
#include "text/cat.hpp"

namespace tarnvelde::py {

namespace detail {

template <class R>
struct road_value {
  using type = R;  // an operation returning a plain value
  static constexpr bool is_result = false;
};
template <class T>
struct road_value<std::expected<T, Error>> {
  using type = T;
  static constexpr bool is_result = true;
};

LazyErr pool_error(const pool::ProcessPoolError& e);

}  // namespace detail

template <class F>
using RoadResult = std::expected<typename detail::road_value<std::invoke_result_t<F&>>::type, LazyErr>;

namespace detail {

// Runs `op` (on the calling thread or through `install`) and maps its
// outcome; exceptions are caught by the caller.
template <class F, class Run>
RoadResult<F> map_outcome(F& op, Run&& run) {
  using R = std::invoke_result_t<F&>;
  using Traits = road_value<R>;
  using T = typename Traits::type;
  using Out = std::expected<T, LazyErr>;
  if constexpr (Traits::is_result) {
    R r = run(op);
    if (!r) return Out(std::unexpect, to_py_err(std::move(r.error())));
    if constexpr (std::is_void_v<T>)
      return Out();
    else
      return Out(std::move(*r));
  } else if constexpr (std::is_void_v<T>) {
    run(op);
    return Out();
  } else {
    return Out(run(op));
  }
}

}  // namespace detail

// Runs `op` in the process pool; the lock is released for the whole of it.
template <class F>
RoadResult<F> run_in_process_pool(F&& op) {
  using Out = RoadResult<F>;
  AllowThreads nogil;
  try {
    auto pool = pool::process_pool();
    if (!pool) return Out(std::unexpect, detail::pool_error(pool.error()));
    pool::ThreadPool* p = *pool;
    return detail::map_outcome(op, [p](auto& f) { return p->install(f); });
  } catch (const error::InternalError& e) {
    return Out(std::unexpect, internal_error_lazy(e.message()));
  } catch (const std::bad_alloc&) {
    return Out(std::unexpect, memory_error_lazy());
  } catch (const std::length_error&) {  // a size past what a vector can hold
    return Out(std::unexpect, memory_error_lazy());
  } catch (const std::exception& e) {
    return Out(std::unexpect, internal_error_lazy(e.what()));
  }
}

// Runs a light core call on the calling thread with the lock held (getters,
// constructors that never enter the pool), mapping its outcome the same way.
template <class F>
RoadResult<F> run_locked(F&& op) {
  using Out = RoadResult<F>;
  try {
    return detail::map_outcome(op, [](auto& f) { return f(); });
  } catch (const error::InternalError& e) {
    return Out(std::unexpect, internal_error_lazy(e.message()));
  } catch (const std::bad_alloc&) {
    return Out(std::unexpect, memory_error_lazy());
  } catch (const std::length_error&) {  // a size past what a vector can hold
    return Out(std::unexpect, memory_error_lazy());
  } catch (const std::exception& e) {
    return Out(std::unexpect, internal_error_lazy(e.what()));
  }
}

}  // namespace tarnvelde::py

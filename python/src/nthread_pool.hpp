#pragma once
// install_nthread_pool: how work the binding runs outside the training
// thread honours the parameters' `nthread`. With 0 the work runs on the
// calling thread, so that its parallel loops use the pool that thread
// belongs to (the process pool for a call on one of its workers). Otherwise
// a pool of exactly `nthread` workers is built, the work runs inside it
// (a worker of another pool keeps serving its own pool while it waits; a
// thread of no pool blocks), and the pool is shut down before the result is
// returned. A pool that cannot be built is the invalid parameter `nthread`
// with the pool's reason.
//
// The core training entries apply the same rule to their own work.

#include <cstdint>
#include <type_traits>
#include <utility>

#include "pool/sized.hpp"

namespace tarnvelde::py {

// `work` returns Result<T>; its error or value comes back unchanged.
template <class F>
std::invoke_result_t<F&> install_nthread_pool(std::uint64_t nthread, F&& work) {
  return pool::run_with_nthread(static_cast<std::size_t>(nthread), std::forward<F>(work));
}

}  // namespace tarnvelde::py

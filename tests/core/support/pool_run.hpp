#pragma once
// Running a test body on a pool of a given size, and catching the internal
// invariant failure a body is expected to raise.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "error/internal.hpp"
#include "pool/sized.hpp"

namespace tarnvelde::testing {

template <class F>
void in_pool(std::size_t n, F&& f) {
  auto r = pool::run_with_nthread(n, [&]() -> Result<int> {
    f();
    return 0;
  });
  ASSERT_TRUE(r.has_value());
}

// The message of the InternalError `f` raises, or "<no failure>".
template <class F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const error::InternalError& e) {
    return e.message();
  }
  return "<no failure>";
}

}  // namespace tarnvelde::testing

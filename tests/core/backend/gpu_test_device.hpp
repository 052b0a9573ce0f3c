#pragma once
// The GPU context for tests that need a device. On a machine with Mesa's
// lavapipe driver (CI included) the context exists; a missing adapter fails
// the test instead of skipping it.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "backend/gpu/context.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::backend::gpu::testing {

// These helpers extend the common ones: `testing::x` names either kind from
// anywhere in the enclosing namespaces.
using namespace ::tarnvelde::testing;

inline const GpuContext& gpu_device() {
  auto context = GpuContext::global();
  if (!context) {
    ADD_FAILURE() << "the GPU tests need a Vulkan adapter (Mesa's lavapipe): "
                  << context.error().to_string();
    throw std::runtime_error("no GPU adapter");
  }
  return **context;
}

// "ok", or the error's text.
inline std::string text_of(const Status& s) { return s ? "ok" : s.error().to_string(); }
template <class T>
std::string text_of(const Result<T>& r) {
  return r ? "ok" : r.error().to_string();
}

}  // namespace tarnvelde::backend::gpu::testing

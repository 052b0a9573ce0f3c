#pragma once
// The float-addition probe: predicts a chain forest whose sum depends on the
// order of its additions and compares the GPU's sums with the CPU's.

#include <optional>
#include <string>

namespace tarnvelde::backend::gpu {

class GpuContext;

// None when the GPU adds in order with binary32 rounding, else the failure
// text (no error-kind prefix). Called once, by GpuContext::create, which
// stores the result in the context's probe_failure. Never fails otherwise.
std::optional<std::string> probe_float_addition_order(const GpuContext& context);

}  // namespace tarnvelde::backend::gpu

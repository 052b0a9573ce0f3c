/*
 * Answers both questions from the shared context; an adapter that failed the probe keeps its name
 * but counts as unavailable.
 */
#include "backend/gpu/queries.hpp"

#include "backend/gpu/context.hpp"

namespace tarnvelde::backend::gpu {

bool gpu_available() {
  auto context = GpuContext::global();
  return context && !(*context)->probe_failure;
}

std::optional<std::string> gpu_device_name() {
  auto context = GpuContext::global();
  if (!context) return std::nullopt;
  return (*context)->adapter_name;
}

}  // namespace tarnvelde::backend::gpu

#pragma once
// The process-wide state of the portable GPU backend: the chosen adapter, its
// device and queue, the limits granted to the device, the four compiled
// kernels and the verdict of the float-addition probe. It is created at most
// once per process, at the first GPU use, and lives until the process ends; a
// failed creation is kept as a text that every later user reports as
// Error::gpu, so nothing is tried twice.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/gpu/handles.hpp"
#include "error/error.hpp"

namespace tarnvelde::backend::gpu {

// The device name that selects this backend, as messages spell it.
inline constexpr std::string_view kBackendName = "gpu";
// The variable naming the adapter to use (a case-insensitive part of its name).
inline constexpr std::string_view kAdapterVariable = "GPU_ADAPTER_NAME";

// Text of the kept failure in a forked child, whose inherited device is
// unusable.
inline constexpr std::string_view kForkedChildText =
    "the GPU context is not available in a forked child";

// The limits granted to the device (the adapter's own), as unsigned counts.
struct GpuLimits {
  std::uint64_t storage_binding = 0;  // largest storage-buffer binding, bytes
  std::uint64_t buffer = 0;           // largest buffer, bytes
  std::uint32_t workgroup_storage = 0;          // bytes of workgroup memory
  std::uint32_t invocations_per_workgroup = 0;  // threads of one workgroup
  std::uint32_t workgroups_per_dimension = 0;
  std::uint32_t storage_buffers_per_stage = 0;
};

class GpuContext {
 public:
  std::string adapter_name;                  // as the interface reports it
  std::optional<std::string> probe_failure;  // none: the probe passed
  WGPUInstance instance = nullptr;           // the opened interface
  WGPUDevice device = nullptr;
  WGPUQueue queue = nullptr;
  // Created with automatic layouts; users bind group 0 of each.
  WGPUComputePipeline hist_gather = nullptr;
  WGPUComputePipeline hist_scatter = nullptr;
  WGPUComputePipeline hist_merge = nullptr;
  WGPUComputePipeline forest_predict = nullptr;
  GpuLimits limits;

  // The process's context, created on the first call (concurrent first
  // callers wait for the one creation). A kept failure comes back as
  // Error::gpu with its text ("GPU backend error: {text}").
  static Result<const GpuContext*> global();

  // The kept failure text, or none when the context exists. Creates the
  // context first when no one has.
  static std::optional<std::string> global_failure();

  // Creates a context: opens the interface, chooses the adapter, requests
  // the device, compiles the kernels, runs the float-addition probe. The
  // failure text carries no error-kind prefix.
  static std::expected<std::unique_ptr<GpuContext>, std::string> create();

  // False in a process other than the one that created the context (a
  // forked child): its device must not be touched there.
  bool in_creating_process() const noexcept;

  GpuContext() = default;
  GpuContext(const GpuContext&) = delete;
  GpuContext& operator=(const GpuContext&) = delete;
  ~GpuContext();

 private:
  long creating_process_ = 0;
};

// The fork hook's part for the GPU: in a forked child the process-wide cell
// becomes the kept failure kForkedChildText, whatever state it was in, so GPU
// use there fails at once instead of touching the parent's device.
void mark_gpu_unavailable_in_forked_child() noexcept;

}  // namespace tarnvelde::backend::gpu

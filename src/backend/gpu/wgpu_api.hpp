#pragma once
// The wgpu-native C functions the GPU layer calls, resolved from the shared
// library at the first GPU use (the library is opened with dlopen, never
// linked, so a build or a machine without it still runs and reports that no
// adapter was found). Only compiled where the wgpu headers were found at
// build time (TARNVELDE_HAVE_WGPU).

#if TARNVELDE_HAVE_WGPU

#include <expected>
#include <string>
#include <string_view>

#include <webgpu.h>
#include <wgpu.h>

#define TARNVELDE_WGPU_FUNCTIONS(X)          \
  X(wgpuCreateInstance)                      \
  X(wgpuInstanceEnumerateAdapters)           \
  X(wgpuInstanceProcessEvents)               \
  X(wgpuInstanceRelease)                     \
  X(wgpuAdapterGetInfo)                      \
  X(wgpuAdapterInfoFreeMembers)              \
  X(wgpuAdapterHasFeature)                   \
  X(wgpuAdapterGetLimits)                    \
  X(wgpuAdapterRequestDevice)                \
  X(wgpuAdapterRelease)                      \
  X(wgpuDeviceGetQueue)                      \
  X(wgpuDevicePushErrorScope)                \
  X(wgpuDevicePopErrorScope)                 \
  X(wgpuDeviceCreateShaderModule)            \
  X(wgpuShaderModuleRelease)                 \
  X(wgpuDeviceCreateComputePipeline)         \
  X(wgpuComputePipelineGetBindGroupLayout)   \
  X(wgpuBindGroupLayoutRelease)              \
  X(wgpuDeviceCreateBuffer)                  \
  X(wgpuBufferRelease)                       \
  X(wgpuBufferGetMappedRange)                \
  X(wgpuBufferGetConstMappedRange)           \
  X(wgpuBufferUnmap)                         \
  X(wgpuBufferMapAsync)                      \
  X(wgpuQueueWriteBuffer)                    \
  X(wgpuQueueSubmitForIndex)                 \
  X(wgpuDevicePoll)                          \
  X(wgpuDeviceCreateBindGroup)               \
  X(wgpuBindGroupRelease)                    \
  X(wgpuDeviceCreateCommandEncoder)          \
  X(wgpuCommandEncoderBeginComputePass)      \
  X(wgpuComputePassEncoderSetPipeline)       \
  X(wgpuComputePassEncoderSetBindGroup)      \
  X(wgpuComputePassEncoderDispatchWorkgroups) \
  X(wgpuComputePassEncoderEnd)               \
  X(wgpuComputePassEncoderRelease)           \
  X(wgpuCommandEncoderCopyBufferToBuffer)    \
  X(wgpuCommandEncoderFinish)                \
  X(wgpuCommandEncoderRelease)               \
  X(wgpuCommandBufferRelease)               \
  X(wgpuComputePipelineRelease)             \
  X(wgpuQueueRelease)                       \
  X(wgpuDeviceRelease)

namespace tarnvelde::backend::gpu {

struct WgpuApi {
#define TARNVELDE_WGPU_MEMBER(name) decltype(&::name) name = nullptr;
  TARNVELDE_WGPU_FUNCTIONS(TARNVELDE_WGPU_MEMBER)
#undef TARNVELDE_WGPU_MEMBER
};

// Opens the library once per process and resolves every function. The
// library is looked for at the path found when the build was configured,
// then in the `wgpu` Python package installed beside this library's own
// package. Failure texts: "no gpu adapter found (no Vulkan, Metal, or
// DirectX 12 driver)" when no library opens, "the wgpu-native library {path}
// lacks {function}" when one opens without a needed function.
std::expected<const WgpuApi*, std::string> load_wgpu_api();

// The resolved table; only valid once load_wgpu_api() succeeded (every
// GpuContext implies it).
const WgpuApi& wgpu_api() noexcept;

// A text view of a C string for the API.
inline WGPUStringView wgpu_text(std::string_view s) noexcept {
  return WGPUStringView{s.data(), s.size()};
}
// A text the API hands over (valid while its callback runs).
inline std::string_view wgpu_view(WGPUStringView s) noexcept {
  if (s.data == nullptr) return {};
  if (s.length == WGPU_STRLEN) return std::string_view(s.data);
  return std::string_view(s.data, s.length);
}

}  // namespace tarnvelde::backend::gpu

#endif  // TARNVELDE_HAVE_WGPU

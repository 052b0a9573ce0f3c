// GpuContext::create: open the interface, choose the adapter, request the
// device, compile the kernels, run the float-addition probe.

#include <unistd.h>

#include "backend/gpu/context.hpp"
#include "backend/gpu/library.hpp"

#if TARNVELDE_HAVE_WGPU

#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/gpu/adapter_choice.hpp"
#include "backend/gpu/buffers.hpp"
#include "backend/gpu/device_errors.hpp"
#include "backend/gpu/kernel_compile.hpp"
#include "backend/gpu/probe.hpp"
#include "backend/gpu/wgpu_api.hpp"
#include "text/cat.hpp"
#include "text/lower_case.hpp"
#include "text/utf8.hpp"

namespace tarnvelde::backend::gpu {
namespace {

// An environment variable's value; a value that is not valid UTF-8 counts as
// unset.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  if (text::check_utf8(s)) return std::nullopt;
  return std::string(s);
}

constexpr WGPUInstanceBackend kNativeBackends =
    WGPUInstanceBackend_Vulkan | WGPUInstanceBackend_Metal | WGPUInstanceBackend_DX12;

// wgpu's own backend setting: WGPU_BACKEND, a comma-separated list of backend
// names in any letter case. Unset, or naming no known backend: the native
// backends Vulkan, Metal and DirectX 12 (never OpenGL by default).
WGPUInstanceBackend backends_from_env() {
  auto value = env_text("WGPU_BACKEND");
  if (!value) return kNativeBackends;
  const std::string list = text::lower_case_utf8(*value);
  WGPUInstanceBackend bits = 0;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string_view name = std::string_view(list).substr(start, end - start);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name == "vulkan" || name == "vk") bits |= WGPUInstanceBackend_Vulkan;
    else if (name == "dx12" || name == "d3d12") bits |= WGPUInstanceBackend_DX12;
    else if (name == "metal" || name == "mtl") bits |= WGPUInstanceBackend_Metal;
    else if (name == "opengl" || name == "gles" || name == "gl") bits |= WGPUInstanceBackend_GL;
    else if (name == "webgpu") bits |= WGPUInstanceBackend_BrowserWebGPU;
    start = end + 1;
  }
  return bits != 0 ? bits : kNativeBackends;
}

// wgpu's own power-preference setting: WGPU_POWER_PREF=low asks for low power.
bool low_power_from_env() {
  auto value = env_text("WGPU_POWER_PREF");
  return value && text::lower_case_utf8(*value) == "low";
}

DeviceType device_type_of(WGPUAdapterType t) {
  switch (t) {
    case WGPUAdapterType_DiscreteGPU:
      return DeviceType::DiscreteGpu;
    case WGPUAdapterType_IntegratedGPU:
      return DeviceType::IntegratedGpu;
    case WGPUAdapterType_CPU:
      return DeviceType::Cpu;
    default:
      return DeviceType::Other;
  }
}

std::string_view device_type_name(WGPUAdapterType t) {
  switch (t) {
    case WGPUAdapterType_DiscreteGPU:
      return "DiscreteGPU";
    case WGPUAdapterType_IntegratedGPU:
      return "IntegratedGPU";
    case WGPUAdapterType_CPU:
      return "CPU";
    default:
      return "Unknown";
  }
}

std::string_view backend_name(WGPUBackendType t) {
  switch (t) {
    case WGPUBackendType_Null:
      return "Null";
    case WGPUBackendType_WebGPU:
      return "WebGPU";
    case WGPUBackendType_D3D11:
      return "D3D11";
    case WGPUBackendType_D3D12:
      return "D3D12";
    case WGPUBackendType_Metal:
      return "Metal";
    case WGPUBackendType_Vulkan:
      return "Vulkan";
    case WGPUBackendType_OpenGL:
      return "OpenGL";
    case WGPUBackendType_OpenGLES:
      return "OpenGLES";
    default:
      return "Undefined";
  }
}

constexpr WGPUFeatureName kShaderInt64 = static_cast<WGPUFeatureName>(WGPUNativeFeature_ShaderInt64);

// Called by the interface, on whatever thread, for errors outside any scope.
void on_uncaptured_error(WGPUDevice const*, WGPUErrorType type, WGPUStringView message, void*,
                         void*) {
  UncapturedErrorKind kind = UncapturedErrorKind::Other;
  if (type == WGPUErrorType_OutOfMemory) kind = UncapturedErrorKind::OutOfMemory;
  else if (type == WGPUErrorType_Validation) kind = UncapturedErrorKind::Validation;
  else if (type == WGPUErrorType_Internal) kind = UncapturedErrorKind::Internal;
  record_uncaptured_gpu_error(kind, wgpu_view(message));
}

struct DeviceRequest {
  std::atomic<bool> done{false};
  WGPUDevice device = nullptr;
  std::string message;
};

void on_device(WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message,
               void* userdata, void*) {
  auto* request = static_cast<DeviceRequest*>(userdata);
  if (status == WGPURequestDeviceStatus_Success) {
    request->device = device;
  } else {
    try {
      request->message = std::string(wgpu_view(message));
    } catch (...) {
      request->message = {};
    }
  }
  request->done.store(true, std::memory_order_release);
}

GpuLimits limits_of(const WGPULimits& l) {
  GpuLimits out;
  out.storage_binding = l.maxStorageBufferBindingSize;
  out.buffer = l.maxBufferSize;
  out.workgroup_storage = l.maxComputeWorkgroupStorageSize;
  out.invocations_per_workgroup = l.maxComputeInvocationsPerWorkgroup;
  out.workgroups_per_dimension = l.maxComputeWorkgroupsPerDimension;
  out.storage_buffers_per_stage = l.maxStorageBuffersPerShaderStage;
  return out;
}

// Releases the enumerated adapters when creation ends.
struct Adapters {
  const WgpuApi& api;
  std::vector<WGPUAdapter> list;
  ~Adapters() {
    for (WGPUAdapter a : list)
      if (a) api.wgpuAdapterRelease(a);
  }
};

}  // namespace

std::expected<std::unique_ptr<GpuContext>, std::string> GpuContext::create() {
  auto loaded = load_wgpu_api();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const WgpuApi& api = **loaded;

  auto ctx = std::make_unique<GpuContext>();
  ctx->creating_process_ = static_cast<long>(::getpid());

  // 1. The interface with its native backends (or those its settings name),
  // its default flags as its environment settings adjust them.
  WGPUInstanceExtras extras{};
  extras.chain.sType = static_cast<WGPUSType>(WGPUSType_InstanceExtras);
  extras.backends = backends_from_env();
  extras.flags = WGPUInstanceFlag_Default | WGPUInstanceFlag_WithEnv;
  WGPUInstanceDescriptor instance_desc{};
  instance_desc.nextInChain = &extras.chain;
  ctx->instance = api.wgpuCreateInstance(&instance_desc);
  if (!ctx->instance) return std::unexpected(std::string(kNoAdapterText));

  // 2. Every adapter of those backends, in the interface's order.
  //
  // On Linux without a desktop session, Mesa's implicit device-select layer
  // prints "error: XDG_RUNTIME_DIR is invalid or not set in the environment."
  // once per physical-device enumeration: wgpu enables VK_KHR_wayland_surface
  // whenever the driver offers it, and the layer then asks libwayland for the
  // compositor's GPU. wgpu's instance options have no way to leave the
  // surface extensions out, and the layer's switches are environment
  // variables, which are the user's to set (NODEVICE_SELECT=1 silences it).
  WGPUInstanceEnumerateAdapterOptions options{};
  options.backends = extras.backends;
  Adapters adapters{api, {}};
  const std::size_t count = api.wgpuInstanceEnumerateAdapters(ctx->instance, &options, nullptr);
  if (count == 0) return std::unexpected(std::string(kNoAdapterText));
  adapters.list.assign(count, nullptr);
  const std::size_t got =
      api.wgpuInstanceEnumerateAdapters(ctx->instance, &options, adapters.list.data());
  adapters.list.resize(std::min(got, count));
  if (adapters.list.empty()) return std::unexpected(std::string(kNoAdapterText));

  std::vector<AdapterDescription> described;
  described.reserve(adapters.list.size());
  for (WGPUAdapter a : adapters.list) {
    WGPUAdapterInfo info{};
    AdapterDescription d;
    if (api.wgpuAdapterGetInfo(a, &info) == WGPUStatus_Success) {
      d.name = std::string(wgpu_view(info.device));
      d.device_type = device_type_of(info.adapterType);
      d.device_type_name = device_type_name(info.adapterType);
      d.api = backend_name(info.backendType);
      api.wgpuAdapterInfoFreeMembers(info);
    } else {
      d.device_type_name = device_type_name(WGPUAdapterType_Unknown);
      d.api = backend_name(WGPUBackendType_Undefined);
    }
    d.shader_int64 = api.wgpuAdapterHasFeature(a, kShaderInt64) != 0;
    described.push_back(std::move(d));
  }

  // 3-5. The named adapter, or the best ranked one.
  const auto wanted = env_text(std::string(kAdapterVariable).c_str());
  auto chosen = wanted ? choose_named_adapter(described, *wanted)
                       : choose_best_adapter(described, low_power_from_env());
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  WGPUAdapter adapter = adapters.list[*chosen];

  // 6. Its name and limits.
  ctx->adapter_name = described[*chosen].name;
  WGPULimits limits{};
  if (api.wgpuAdapterGetLimits(adapter, &limits) != WGPUStatus_Success)
    return std::unexpected(text::cat("requesting a ", kBackendName, " device from ",
                                     ctx->adapter_name,
                                     " failed: the adapter's limits could not be read"));
  limits.nextInChain = nullptr;
  ctx->limits = limits_of(limits);

  // 7-8. The device with 64-bit shader integers and all of the adapter's
  // limits; the uncaptured-error handler goes in with the request.
  WGPUDeviceDescriptor device_desc{};
  device_desc.label = wgpu_text("tarnvelde");
  device_desc.requiredFeatureCount = 1;
  device_desc.requiredFeatures = &kShaderInt64;
  device_desc.requiredLimits = &limits;
  device_desc.uncapturedErrorCallbackInfo.callback = on_uncaptured_error;
  DeviceRequest request;
  WGPURequestDeviceCallbackInfo callback{};
  callback.mode = WGPUCallbackMode_AllowProcessEvents;
  callback.callback = on_device;
  callback.userdata1 = &request;
  api.wgpuAdapterRequestDevice(adapter, &device_desc, callback);
  while (!request.done.load(std::memory_order_acquire)) {
    api.wgpuInstanceProcessEvents(ctx->instance);
    if (!request.done.load(std::memory_order_acquire)) std::this_thread::yield();
  }
  if (!request.device)
    return std::unexpected(text::cat("requesting a ", kBackendName, " device from ",
                                     ctx->adapter_name, " failed: ", request.message));
  ctx->device = request.device;
  ctx->queue = api.wgpuDeviceGetQueue(ctx->device);

  // 9. The kernels, behind the constant prefix, as one scoped step.
  auto kernels = compile_kernels(*ctx, built_in_kernel_sources());
  if (!kernels) return std::unexpected(std::move(kernels.error()));
  ctx->hist_gather = kernels->hist_gather;
  ctx->hist_scatter = kernels->hist_scatter;
  ctx->hist_merge = kernels->hist_merge;
  ctx->forest_predict = kernels->forest_predict;

  // 10. The probe's verdict; a failed probe does not fail creation.
  ctx->probe_failure = probe_float_addition_order(*ctx);
  return ctx;
}

GpuContext::~GpuContext() {
  if (!gpu_objects_owned_here()) return;
  const WgpuApi& api = wgpu_api();
  release_kernels(KernelPipelines{hist_gather, hist_scatter, hist_merge, forest_predict});
  if (queue) api.wgpuQueueRelease(queue);
  if (device) api.wgpuDeviceRelease(device);
  if (instance) api.wgpuInstanceRelease(instance);
}

}  // namespace tarnvelde::backend::gpu

#else  // no wgpu headers at build time: no adapter can be found

namespace tarnvelde::backend::gpu {

std::expected<std::unique_ptr<GpuContext>, std::string> GpuContext::create() {
  return std::unexpected(std::string(kNoAdapterText));
}

GpuContext::~GpuContext() = default;

}  // namespace tarnvelde::backend::gpu

#endif

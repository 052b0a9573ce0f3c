/*
 * Turns the WGSL kernel texts into compute pipelines, and releases them again. The sources are
 * passed in, with the built-in texts available as one choice, and all four kernels compile inside
 * a single scoped step. The result is all or nothing: on failure the pipelines already made are
 * released and a message naming the adapter is returned. Builds without wgpu keep the same
 * functions, but compiling then just reports that there is no adapter.
 */
#include "backend/gpu/kernel_compile.hpp"

#include "backend/gpu/kernels.hpp"
#include "backend/gpu/library.hpp"

#if TARNVELDE_HAVE_WGPU
#include "backend/gpu/buffers.hpp"
#include "backend/gpu/wgpu_api.hpp"
#include "text/cat.hpp"
#endif

namespace tarnvelde::backend::gpu {

KernelSources built_in_kernel_sources() {
  return KernelSources{kHistGatherWgsl, kHistScatterWgsl, kHistMergeWgsl, kForestPredictWgsl};
}

#if TARNVELDE_HAVE_WGPU

// Null slots are skipped, so a partly filled set can be passed after a failed compile.
void release_kernels(const KernelPipelines& p) noexcept {
  if (!gpu_objects_owned_here()) return;
  const WgpuApi& api = wgpu_api();
  for (WGPUComputePipeline pipeline : {p.hist_gather, p.hist_scatter, p.hist_merge, p.forest_predict})
    if (pipeline) api.wgpuComputePipelineRelease(pipeline);
}

std::expected<KernelPipelines, std::string> compile_kernels(const GpuContext& context,
                                                            const KernelSources& sources) {
  const WgpuApi& api = wgpu_api();
  struct Kernel {
    std::string_view name;
    std::string_view source;
    // The member pointer names the field that receives the pipeline, so one loop can fill all
    // four.
    WGPUComputePipeline KernelPipelines::*slot;
  };
  const Kernel kernels[] = {
      {kHistGatherEntry, sources.hist_gather, &KernelPipelines::hist_gather},
      {kHistScatterEntry, sources.hist_scatter, &KernelPipelines::hist_scatter},
      {kHistMergeEntry, sources.hist_merge, &KernelPipelines::hist_merge},
      {kForestPredictEntry, sources.forest_predict, &KernelPipelines::forest_predict},
  };
  KernelPipelines made;
  const std::string step = text::cat("compiling the ", kBackendName, " kernels");
  Status compiled = run_scoped_step(context, step, [&]() -> Status {
    for (const Kernel& k : kernels) {
      // The descriptor just views this string, so it must live until the shader module has been
      // created.
      const std::string code = text::cat(kKernelPrefix, k.source);
      WGPUShaderSourceWGSL wgsl{};
      wgsl.chain.sType = WGPUSType_ShaderSourceWGSL;
      wgsl.code = wgpu_text(code);
      WGPUShaderModuleDescriptor module_desc{};
      module_desc.nextInChain = &wgsl.chain;
      module_desc.label = wgpu_text(k.name);
      WGPUShaderModule module = api.wgpuDeviceCreateShaderModule(context.device, &module_desc);
      WGPUComputePipelineDescriptor pipeline_desc{};
      pipeline_desc.label = wgpu_text(k.name);
      pipeline_desc.layout = nullptr;  // automatic layout
      pipeline_desc.compute.module = module;
      // The same name serves as label and entry point, so it must match the @compute function in
      // the WGSL text.
      pipeline_desc.compute.entryPoint = wgpu_text(k.name);
      made.*(k.slot) = api.wgpuDeviceCreateComputePipeline(context.device, &pipeline_desc);
      // The pipeline holds what it needs from the module, so this reference can go at once.
      if (module) api.wgpuShaderModuleRelease(module);
    }
    // The loop does not test the handles; compile errors surface through the status of
    // run_scoped_step.
    return {};
  });
  if (!compiled) {
    release_kernels(made);
    const Error& e = compiled.error();
    // A GPU error gives its bare message; other kinds use their full text.
    const auto* gpu = e.get_if<Error::Gpu>();
    return std::unexpected(
        text::cat(gpu ? gpu->message : e.to_string(), " (", context.adapter_name, ")"));
  }
  return made;
}

#else

void release_kernels(const KernelPipelines&) noexcept {}

std::expected<KernelPipelines, std::string> compile_kernels(const GpuContext&,
                                                            const KernelSources&) {
  return std::unexpected(std::string(kNoAdapterText));
}

#endif

}  // namespace tarnvelde::backend::gpu

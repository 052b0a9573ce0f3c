#pragma once
// Compilation of the four kernels behind the constant prefix, as the scoped
// step "compiling the gpu kernels".

#include <expected>
#include <string>
#include <string_view>

#include "backend/gpu/context.hpp"

namespace tarnvelde::backend::gpu {

struct KernelSources {
  std::string_view hist_gather;
  std::string_view hist_scatter;
  std::string_view hist_merge;
  std::string_view forest_predict;
};

struct KernelPipelines {
  WGPUComputePipeline hist_gather = nullptr;
  WGPUComputePipeline hist_scatter = nullptr;
  WGPUComputePipeline hist_merge = nullptr;
  WGPUComputePipeline forest_predict = nullptr;
};

// The library's own kernel texts.
KernelSources built_in_kernel_sources();

// Compiles each source (the prefix followed by the text) into a pipeline
// labelled and entered by the kernel's name, with an automatic layout, on the
// context's device. A caught device error gives "compiling the gpu kernels
// failed: {error} ({adapter name})" and releases what was made.
std::expected<KernelPipelines, std::string> compile_kernels(const GpuContext& context,
                                                            const KernelSources& sources);

// Releases the pipelines (in the process that made them).
void release_kernels(const KernelPipelines& pipelines) noexcept;

}  // namespace tarnvelde::backend::gpu

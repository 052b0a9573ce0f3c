#pragma once
// The WGSL text of the four compute kernels, compiled into the library. Each
// source starts right after the constant prefix, which the context puts in
// front of every kernel when it compiles them; each kernel's entry point has
// the kernel's own name.

#include <cstdint>
#include <string_view>

namespace tarnvelde::backend::gpu {

// Workgroup size of the linear kernels.
inline constexpr std::uint32_t kLinearThreads = 64;
// Row stride of the two-dimensional dispatch grid (65535 groups of 64).
inline constexpr std::uint32_t kGridX = 4194240;
// Bin-window width of the histogram kernels.
inline constexpr std::uint32_t kWindowBins = 256;

inline constexpr std::string_view kKernelPrefix =
    "const LINEAR_THREADS: u32 = 64u;\nconst GRID_X: u32 = 4194240u;\nconst WINDOW_BINS: u32 = 256u;\n";

inline constexpr std::string_view kHistGatherEntry = "hist_gather";
inline constexpr std::string_view kHistScatterEntry = "hist_scatter";
inline constexpr std::string_view kHistMergeEntry = "hist_merge";
inline constexpr std::string_view kForestPredictEntry = "forest_predict";

// hist_wgsl.cpp: bindings 0 gather args (uniform), 1 row listing,
// 2 gradient pairs, 3 gathered gradients.
extern const std::string_view kHistGatherWgsl;
// hist_wgsl.cpp: bindings 0 scatter args (uniform), 1 feature-major bins,
// 2 row listing, 3 gathered gradients, 4 bin windows, 5 histogram partials.
extern const std::string_view kHistScatterWgsl;
// hist_wgsl.cpp: bindings 0 merge args (uniform), 1 histogram partials,
// 2 histogram.
extern const std::string_view kHistMergeWgsl;
// forest_predict_wgsl.cpp: bindings 0 predict args (uniform), 1 forest nodes,
// 2 forest categories, 3 forest leaf vectors, 4 forest trees, 5 prediction
// rows, 6 prediction margins.
extern const std::string_view kForestPredictWgsl;

}  // namespace tarnvelde::backend::gpu

#pragma once
// Whether GPU objects made in this process may be released here: false in a
// forked child, whose inherited GPU objects must not be touched (their
// handles are dropped instead).

#include <string>
#include <string_view>
#include <vector>

namespace tarnvelde::backend::gpu {

// Records the calling process as the one that opened the GPU library.
void note_gpu_library_process() noexcept;

// True when no GPU library was opened, or it was opened by this process.
bool gpu_objects_owned_here() noexcept;

// Where the wgpu-native library is looked for, in order: `baked`, the path
// found when the build was configured (if any), then the `wgpu` Python
// package in the site-packages directory that holds the package of
// `self_object` (the file of the code asking: the extension module sits in
// site-packages/tarnvelde/), when that is an absolute path. No environment
// variable picks the file.
std::vector<std::string> wgpu_library_candidates(std::string_view baked,
                                                 std::string_view self_object);

// The fixed text of a missing or unloadable GPU library or of no adapters.
inline constexpr const char* kNoAdapterText =
    "no gpu adapter found (no Vulkan, Metal, or DirectX 12 driver)";

}  // namespace tarnvelde::backend::gpu

/*
 * Remembers which process opened the GPU library, and lists the paths where that library may be
 * found. The process note is one atomic, written when the library is opened and compared with the
 * current process id before GPU objects are released.
 */
#include "backend/gpu/library.hpp"

#include <unistd.h>

#include <atomic>

#include "text/cat.hpp"

namespace tarnvelde::backend::gpu {
namespace {
// 0 means no process was noted; a process never sees 0 as its own id.
constinit std::atomic<long> g_library_process{0};
}

void note_gpu_library_process() noexcept {
  g_library_process.store(static_cast<long>(::getpid()), std::memory_order_release);
}

std::vector<std::string> wgpu_library_candidates(std::string_view baked,
                                                 std::string_view self_object) {
  std::vector<std::string> out;
  if (!baked.empty()) out.emplace_back(baked);
  // "/sp/tarnvelde/m.so" gives "/sp/wgpu/resources/libwgpu_native-release.so"; "/m.so" has no
  // package directory and adds nothing.
  if (self_object.starts_with('/')) {
    const auto package_dir = self_object.rfind('/');
    if (package_dir != std::string_view::npos && package_dir > 0) {
      const auto site_dir = self_object.rfind('/', package_dir - 1);
      if (site_dir != std::string_view::npos)
        out.push_back(text::cat(self_object.substr(0, site_dir + 1),
                                "wgpu/resources/libwgpu_native-release.so"));
    }
  }
  return out;
}

bool gpu_objects_owned_here() noexcept {
  const long owner = g_library_process.load(std::memory_order_acquire);
  return owner == 0 || owner == static_cast<long>(::getpid());
}

}  // namespace tarnvelde::backend::gpu

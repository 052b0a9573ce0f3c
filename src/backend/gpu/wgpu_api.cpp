#include "backend/gpu/wgpu_api.hpp"

#if TARNVELDE_HAVE_WGPU

#include <dlfcn.h>

#include <string_view>
#include <vector>

#include "backend/gpu/library.hpp"
#include "text/cat.hpp"

#ifndef TARNVELDE_WGPU_LIBRARY
#define TARNVELDE_WGPU_LIBRARY ""
#endif

namespace tarnvelde::backend::gpu {
namespace {

// The candidates for this build and this object file.
std::vector<std::string> library_candidates() {
  Dl_info info{};
  const char* self = nullptr;
  if (::dladdr(reinterpret_cast<void*>(&library_candidates), &info) != 0) self = info.dli_fname;
  return wgpu_library_candidates(TARNVELDE_WGPU_LIBRARY, self ? std::string_view(self) : "");
}

struct Loaded {
  WgpuApi api;
  std::string failure;  // empty: loaded
};

Loaded load() {
  Loaded out;
  void* handle = nullptr;
  std::string path;
  for (const std::string& candidate : library_candidates()) {
    handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) {
      path = candidate;
      break;
    }
  }
  if (!handle) {
    out.failure = kNoAdapterText;
    return out;
  }
#define TARNVELDE_WGPU_RESOLVE(name)                                                   \
  out.api.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));          \
  if (!out.api.name) {                                                                 \
    out.failure = text::cat("the wgpu-native library ", path, " lacks ", #name);       \
    return out;                                                                        \
  }
  TARNVELDE_WGPU_FUNCTIONS(TARNVELDE_WGPU_RESOLVE)
#undef TARNVELDE_WGPU_RESOLVE
  // The library stays open for the life of the process.
  note_gpu_library_process();
  return out;
}

const Loaded& loaded() {
  // Never destroyed: GPU work on other threads may still call through the
  // table while the process runs its exit handlers.
  static const Loaded& once = *new Loaded(load());
  return once;
}

}  // namespace

std::expected<const WgpuApi*, std::string> load_wgpu_api() {
  const Loaded& l = loaded();
  if (!l.failure.empty()) return std::unexpected(l.failure);
  return &l.api;
}

const WgpuApi& wgpu_api() noexcept { return loaded().api; }

}  // namespace tarnvelde::backend::gpu

#endif  // TARNVELDE_HAVE_WGPU

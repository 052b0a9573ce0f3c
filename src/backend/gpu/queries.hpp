#pragma once
// The two questions Python asks about the portable GPU backend. Both create
// the process's context on first use; a failed creation is remembered and
// never retried.

#include <optional>
#include <string>

namespace tarnvelde::backend::gpu {

// True when the context was created and its float-addition probe passed.
bool gpu_available();

// The chosen adapter's name when the context was created (whatever the probe
// said), else none.
std::optional<std::string> gpu_device_name();

}  // namespace tarnvelde::backend::gpu

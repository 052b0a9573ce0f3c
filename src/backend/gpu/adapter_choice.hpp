#pragma once
// The choice of the GPU adapter from the enumerated ones: by the adapter
// variable when it is set, else by device-type rank. Works on plain adapter
// descriptions, so the rules hold apart from any GPU interface.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnvelde::backend::gpu {

enum class DeviceType { Other, IntegratedGpu, DiscreteGpu, VirtualGpu, Cpu };

// The interface's name of the 64-bit shader integer feature.
inline constexpr std::string_view kShaderInt64Feature = "shader-int64";

struct AdapterDescription {
  std::string name;         // as the interface reports it
  DeviceType device_type = DeviceType::Other;
  std::string device_type_name;  // the interface's name of the device type
  std::string api;          // the graphics API the adapter runs on
  bool shader_int64 = false;
};

// The adapter variable's value (valid UTF-8) is set: the first adapter whose
// lower-cased name contains the lower-cased value (an empty value matches the
// first adapter). Failures: "gpu adapter {name} has no 64-bit shader integers
// (shader-int64)", "no gpu adapter matches GPU_ADAPTER_NAME={lower-cased value}".
std::expected<std::size_t, std::string> choose_named_adapter(
    std::span<const AdapterDescription> adapters, std::string_view value);

// The variable is unset: the lowest-ranked adapter offering 64-bit shader
// integers (discrete 0, integrated 1 — swapped when low power is preferred —,
// other 2, virtual 3, CPU 4; the earlier one on equal rank). None offers it:
// "no gpu adapter offers 64-bit shader integers (found: {name} ({type}, {api}), ...)".
std::expected<std::size_t, std::string> choose_best_adapter(
    std::span<const AdapterDescription> adapters, bool low_power);

}  // namespace tarnvelde::backend::gpu

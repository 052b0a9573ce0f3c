/*
 * Picks one adapter out of a list and returns its index, or a message saying why none will do.
 * Matching by name stops at the first hit, while the ranked choice walks the whole list once and
 * collects the text for its failure message on the way. Both refuse adapters without shader_int64,
 * and neither keeps state between calls.
 */
#include "backend/gpu/adapter_choice.hpp"

#include "backend/gpu/context.hpp"
#include "text/cat.hpp"
#include "text/lower_case.hpp"

namespace tarnvelde::backend::gpu {
namespace {

int rank_of(DeviceType type, bool low_power) {
  switch (type) {
    case DeviceType::DiscreteGpu:
      return low_power ? 1 : 0;
    case DeviceType::IntegratedGpu:
      return low_power ? 0 : 1;
    case DeviceType::Other:
      return 2;
    case DeviceType::VirtualGpu:
      return 3;
    case DeviceType::Cpu:
      return 4;
  }
  return 2;
}

}  // namespace

std::expected<std::size_t, std::string> choose_named_adapter(
    std::span<const AdapterDescription> adapters, std::string_view value) {
  const std::string wanted = text::lower_case_utf8(value);
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    if (text::lower_case_utf8(adapters[i].name).find(wanted) == std::string::npos) continue;
    // The first name match decides: if it lacks the feature the call fails, even when a later
    // match has it.
    if (!adapters[i].shader_int64)
      return std::unexpected(text::cat(kBackendName, " adapter ", adapters[i].name,
                                       " has no 64-bit shader integers (", kShaderInt64Feature,
                                       ")"));
    return i;
  }
  return std::unexpected(
      text::cat("no ", kBackendName, " adapter matches ", kAdapterVariable, "=", wanted));
}

std::expected<std::size_t, std::string> choose_best_adapter(
    std::span<const AdapterDescription> adapters, bool low_power) {
  std::string found;
  std::optional<std::size_t> best;
  int best_rank = 0;
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    const AdapterDescription& a = adapters[i];
    if (!found.empty()) found += ", ";
    // Added before the feature test, so that the failure message also names the adapters skipped.
    found += text::cat(a.name, " (", a.device_type_name, ", ", a.api, ")");
    if (!a.shader_int64) continue;
    const int rank = rank_of(a.device_type, low_power);
    // Strictly less keeps the earlier adapter on a tie: with low_power false, ranks 1, 0, 0 pick
    // index 1.
    if (!best || rank < best_rank) {
      best = i;
      best_rank = rank;
    }
  }
  if (!best)
    return std::unexpected(text::cat("no ", kBackendName,
                                     " adapter offers 64-bit shader integers (found: ", found, ")"));
  return *best;
}

}  // namespace tarnvelde::backend::gpu

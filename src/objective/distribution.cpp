/*
 * Maps the five "dist:*" objective names and their stored codes to DistFamily and back, all
 * through one name table.
 */
#include "objective/distribution.hpp"

#include <array>

namespace tarnvelde::objective {

namespace {
// Positions must equal the Code values: parse and from_code cast an index to a Code, and name()
// indexes by it.
constexpr std::array<std::string_view, 5> kNames = {"dist:normal", "dist:lognormal", "dist:gamma", "dist:poisson",
                                                    "dist:negbinomial"};
}

std::optional<DistFamily> DistFamily::parse(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return DistFamily(static_cast<Code>(i));
  return std::nullopt;
}

std::optional<DistFamily> DistFamily::from_code(std::uint8_t code) noexcept {
  if (code < kNames.size()) return DistFamily(static_cast<Code>(code));
  return std::nullopt;
}

std::string_view DistFamily::name() const noexcept { return kNames[code_]; }

}  // namespace tarnvelde::objective

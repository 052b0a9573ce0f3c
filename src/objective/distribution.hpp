#pragma once
// The distribution families of the distributional objectives ("dist:*").

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnvelde::objective {

class DistFamily {
 public:
  enum Code : std::uint8_t { Normal = 0, Lognormal = 1, Gamma = 2, Poisson = 3, Negbinomial = 4 };

  constexpr DistFamily(Code code) noexcept : code_(code) {}  // NOLINT: implicit by design

  constexpr Code code() const noexcept { return code_; }

  // Exactly "dist:normal", "dist:lognormal", "dist:gamma", "dist:poisson" or
  // "dist:negbinomial" (whole text, case-sensitive); anything else gives none.
  static std::optional<DistFamily> parse(std::string_view name) noexcept;

  // The family of a stored code 0..4, or none.
  static std::optional<DistFamily> from_code(std::uint8_t code) noexcept;

  // The objective name: "dist:" followed by the family word.
  std::string_view name() const noexcept;

  friend constexpr bool operator==(DistFamily a, DistFamily b) noexcept { return a.code_ == b.code_; }

 private:
  Code code_;
};

}  // namespace tarnvelde::objective

/*
 * Names the two stored forms and tells them apart by their leading bytes; a match only selects a
 * decoder and says nothing about whether the rest is valid.
 */
#include "diffusion/format.hpp"

#include <cstring>

namespace tarnvelde::diffusion {

std::string_view python_name(GenerativeFormat format) noexcept {
  return format == GenerativeFormat::Binary ? "binary" : "json";
}

namespace {

bool is_blank(std::uint8_t c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::optional<GenerativeFormat> sniff_generative_format(std::span<const std::uint8_t> bytes) noexcept {
  // The length test guards the four-byte comparisons only. Shorter input still goes on to the JSON
  // test, so the two bytes {} count as Json.
  if (bytes.size() >= 4) {
    static constexpr std::uint8_t kZstd[4] = {0x28, 0xB5, 0x2F, 0xFD};
    if (std::memcmp(bytes.data(), kZstd, 4) == 0 || std::memcmp(bytes.data(), "TVDM", 4) == 0 ||
        std::memcmp(bytes.data(), "TVFF", 4) == 0) {
      return GenerativeFormat::Binary;
    }
  }
  std::size_t i = 0;
  while (i < bytes.size() && is_blank(bytes[i])) ++i;
  if (i == bytes.size() || bytes[i] != '{') return std::nullopt;
  ++i;
  while (i < bytes.size() && is_blank(bytes[i])) ++i;
  if (i == bytes.size()) return std::nullopt;
  if (bytes[i] == '"' || bytes[i] == '}') return GenerativeFormat::Json;
  return std::nullopt;
}

}  // namespace tarnvelde::diffusion

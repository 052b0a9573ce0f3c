#pragma once
// Reading the LSB-first bit stream of a compact model. A field of w <= 32 bits
// at bit p is the low w bits of the little-endian u64 at byte p / 8 shifted
// right by p % 8; the buffer carries 8 zero bytes past the input so that this
// load never leaves it.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "model/compact/format.hpp"

namespace tarnvelde::model::compact {

// The 64 bits at byte p / 8 shifted right by p % 8 (57 valid bits).
inline std::uint64_t load_word(const std::uint8_t* buffer, std::uint64_t p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, buffer + (p >> 3), sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w >> (p & 7);
}

inline constexpr std::uint64_t low_mask(unsigned w) noexcept { return w >= 64 ? ~0ull : (1ull << w) - 1; }

// A field of w <= 32 bits at bit p.
inline std::uint32_t load_field(const std::uint8_t* buffer, std::uint64_t p, unsigned w) noexcept {
  return static_cast<std::uint32_t>(load_word(buffer, p) & low_mask(w));
}

class BitReader {
 public:
  // Over a padded buffer: reads bits [position, limit).
  BitReader(std::span<const std::uint8_t> padded, std::uint64_t position, std::uint64_t limit) noexcept
      : buffer_(padded), position_(position), limit_(limit) {}

  // "field width {} exceeds 32 bits", "truncated bit stream".
  Result<std::uint32_t> read_bits(unsigned n);
  // "truncated bit stream".
  Result<bool> read_bit();
  // "{label} count {count} exceeds the data" when count x bits overflows 64
  // bits or exceeds the bits left. Reads nothing.
  Status check_count(std::uint64_t count, std::uint64_t bits, std::string_view label) const;
  // n f32 fields after the count check; "{label}s must be finite".
  Result<std::vector<float>> read_f32_array(std::uint64_t n, std::string_view label);

  std::uint64_t position() const noexcept { return position_; }
  std::uint64_t limit() const noexcept { return limit_; }
  std::uint64_t remaining() const noexcept { return limit_ - position_; }
  // Skips bits the caller has checked to be there.
  void skip(std::uint64_t bits) noexcept { position_ += bits; }
  std::span<const std::uint8_t> buffer() const noexcept { return buffer_; }

 private:
  std::span<const std::uint8_t> buffer_;
  std::uint64_t position_;
  std::uint64_t limit_;
};

// Reads one numeric dictionary, threshold by threshold.
class ThresholdReader {
 public:
  ThresholdReader(BitReader& reader, std::uint32_t width, NumericType type, std::uint64_t count) noexcept
      : reader_(reader), width_(width), type_(type), left_(count) {}

  // The next threshold as f32, nothing when the dictionary is exhausted.
  // "invalid {}-bit float threshold", "thresholds must be finite".
  Result<std::optional<float>> next();

 private:
  BitReader& reader_;
  std::uint32_t width_;
  NumericType type_;
  std::uint64_t left_;
};

// The f32 of an IEEE binary16, exactly (subnormals included).
float half_to_float(std::uint16_t h) noexcept;

}  // namespace tarnvelde::model::compact

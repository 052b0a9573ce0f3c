/*
 * Decodes fields, counted float arrays and numeric thresholds from a compact model's bit stream.
 * BitReader compares each read with the bits left before loading, then advances its position.
 * ThresholdReader draws from a BitReader it holds by reference, so both move the same position,
 * and it widens each field to a finite float.
 */
#include "model/compact/bit_reader.hpp"

#include <bit>
#include <cmath>

#include "error/internal.hpp"
#include "model/compact/compact_model.hpp"
#include "text/cat.hpp"

namespace tarnvelde::model::compact {

namespace {

Error truncated_stream() { return compact_model_error("truncated bit stream"); }

}  // namespace

Result<std::uint32_t> BitReader::read_bits(unsigned n) {
  if (n > kMaxFieldBits) return fail(compact_model_error(text::cat("field width ", n, " exceeds 32 bits")));
  if (remaining() < n) return fail(truncated_stream());
  const std::uint32_t v = load_field(buffer_.data(), position_, n);
  position_ += n;
  return v;
}

Result<bool> BitReader::read_bit() {
  if (remaining() < 1) return fail(truncated_stream());
  const bool v = (load_word(buffer_.data(), position_) & 1) != 0;
  ++position_;
  return v;
}

Status BitReader::check_count(std::uint64_t count, std::uint64_t bits, std::string_view label) const {
  // The product is taken in 128 bits because it could wrap in 64: a count of 2^59 at 32 bits each
  // is 2^64, which would become 0 and pass.
  const u128 need = static_cast<u128>(count) * bits;
  if (need > remaining()) return fail(compact_model_error(text::cat(label, " count ", count, " exceeds the data")));
  return {};
}

Result<std::vector<float>> BitReader::read_f32_array(std::uint64_t n, std::string_view label) {
  if (auto s = check_count(n, 32, label); !s) return fail(std::move(s.error()));
  // Allocated only after the count check, so a corrupt count cannot ask for more floats than the
  // remaining bits hold.
  std::vector<float> out(static_cast<std::size_t>(n));
  bool finite = true;
  for (float& v : out) {
    v = std::bit_cast<float>(load_field(buffer_.data(), position_, 32));
    position_ += 32;
    finite = finite && std::isfinite(v);
  }
  if (!finite) return fail(compact_model_error(text::cat(label, "s must be finite")));
  return out;
}

float half_to_float(std::uint16_t h) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1Fu;
  const std::uint32_t mantissa = h & 0x3FFu;
  if (exponent == 0) {
    // Zero or subnormal: mantissa x 2^-24, exact in f32.
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
    return sign ? -magnitude : magnitude;
  }
  // Infinities and NaNs stay non-finite, which lets the caller's isfinite check refuse them.
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
  // Rebiases the exponent from 15 to 127, hence 112: 0x3C00 has exponent 15, which becomes 127 and
  // gives 1.0f.
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

Result<std::optional<float>> ThresholdReader::next() {
  // An empty optional marks the normal end; bad data comes back as an error instead.
  if (left_ == 0) return std::optional<float>{};
  auto raw = reader_.read_bits(width_);
  if (!raw) return fail(std::move(raw.error()));
  --left_;
  float v = 0.0f;
  switch (type_) {
    case NumericType::Unsigned:
      v = static_cast<float>(*raw);
      break;
    case NumericType::Signed: {
      // Moves the field's top bit to bit 31 so the arithmetic right shift extends the sign: at
      // width 4, raw 14 becomes 0xE0000000, then -2.
      const unsigned shift = 32 - width_;
      v = static_cast<float>(static_cast<std::int32_t>(*raw << shift) >> shift);
      break;
    }
    case NumericType::Float:
      if (width_ == 16) {
        v = half_to_float(static_cast<std::uint16_t>(*raw));
      } else if (width_ == 32) {
        v = std::bit_cast<float>(*raw);
      } else {
        return fail(compact_model_error(text::cat("invalid ", width_, "-bit float threshold")));
      }
      break;
    case NumericType::Categorical:
      error::unreachable("category sets read as thresholds");
  }
  if (!std::isfinite(v)) return fail(compact_model_error("thresholds must be finite"));
  return std::optional<float>(v);
}

}  // namespace tarnvelde::model::compact

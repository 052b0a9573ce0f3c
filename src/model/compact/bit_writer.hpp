#pragma once
// The compact encoder's bit writer: appends LSB-first fields to a byte
// vector. Bit i of the stream is bit (i mod 8) of stream byte (i div 8); a
// w-bit field has its least significant bit first. The free high bits of the
// last byte are filled before a new byte is appended, so the bytes always
// hold exactly the bits written and the unused high bits of the last byte
// are 0.
//
// The writer takes over a vector that may already hold bytes (the byte
// header and metadata): the stream starts at its end, on a byte boundary.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "error/internal.hpp"

namespace tarnvelde::model::compact {

class BitWriter {
 public:
  BitWriter() = default;
  explicit BitWriter(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)), start_(bytes_.size()) {}

  // A field of `width` (at most 32) bits; `value` must fit in it.
  void write(std::uint32_t value, unsigned width) {
    TARNVELDE_ASSERT(width <= 32, "compact fields are at most 32 bits wide");
    TARNVELDE_ASSERT(width == 32 || (static_cast<std::uint64_t>(value) >> width) == 0,
                     "a compact field value fits its width");
    std::uint64_t v = value;
    unsigned left = width;
    if (used_ != 0 && left != 0) {
      // Fill the high bits of the last byte first.
      bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | (v << used_));
      const unsigned took = left < 8 - used_ ? left : 8 - used_;
      v >>= took;
      left -= took;
      used_ = (used_ + took) & 7u;
    }
    while (left >= 8) {
      bytes_.push_back(static_cast<std::uint8_t>(v));
      v >>= 8;
      left -= 8;
    }
    if (left != 0) {
      bytes_.push_back(static_cast<std::uint8_t>(v & ((1u << left) - 1)));
      used_ = left;
    }
  }

  void write_bit(bool bit) { write(bit ? 1u : 0u, 1); }
  void write_f32(float value) { write(std::bit_cast<std::uint32_t>(value), 32); }

  // `n` zero bits.
  void write_zeros(std::uint64_t n) {
    if (used_ != 0) {
      const std::uint64_t take = n < 8 - used_ ? n : 8 - used_;
      write(0, static_cast<unsigned>(take));
      n -= take;
    }
    if (n == 0) return;
    bytes_.insert(bytes_.end(), static_cast<std::size_t>(n / 8), std::uint8_t{0});
    write(0, static_cast<unsigned>(n % 8));
  }

  // Zero bits up to stream bit `bit`, which must not lie behind the writer.
  void pad_to(std::uint64_t bit) {
    const std::uint64_t at = bit_count();
    TARNVELDE_ASSERT(bit >= at, "compact fields are written front to back");
    write_zeros(bit - at);
  }

  // Stream bits written so far.
  std::uint64_t bit_count() const noexcept {
    const std::uint64_t full = static_cast<std::uint64_t>(bytes_.size() - start_) * 8;
    return used_ == 0 ? full : full - (8 - used_);
  }

  // The whole vector: the bytes taken over, then the stream.
  std::vector<std::uint8_t> finish() && {
    used_ = 0;
    return std::move(bytes_);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t start_ = 0;
  unsigned used_ = 0;  // bits used in the last byte, 0 when it is full (or there is none)
};

}  // namespace tarnvelde::model::compact

/*
 * Scans bytes for the first violation of UTF-8 and can describe it as text. ASCII stretches are
 * skipped in wide steps; at other bytes the lead byte fixes the width and the following bytes are
 * tested against it. An error carries the start of the bad sequence, so everything before that
 * index is valid.
 */
#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

#include "text/cat.hpp"

namespace tarnvelde::text {

std::string Utf8Error::to_string() const {
  if (error_len) return cat("invalid utf-8 sequence of ", *error_len, " bytes from index ", valid_up_to);
  return cat("incomplete utf-8 byte sequence from index ", valid_up_to);
}

namespace {

bool is_continuation(std::uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

// The bounds of the second byte after lead byte `b0` (3- and 4-byte forms
// exclude overlongs, surrogates and values above U+10FFFF there).
bool second_ok(std::uint8_t b0, std::uint8_t b1) noexcept {
  if (b0 == 0xE0) return b1 >= 0xA0 && b1 <= 0xBF;
  if (b0 == 0xED) return b1 >= 0x80 && b1 <= 0x9F;
  if (b0 == 0xF0) return b1 >= 0x90 && b1 <= 0xBF;
  if (b0 == 0xF4) return b1 >= 0x80 && b1 <= 0x8F;
  return is_continuation(b1);
}

}  // namespace

std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs, 32 bytes at a time, then eight.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    while (i + 32 <= n) {
      std::uint64_t w[4];
      std::memcpy(w, p + i, sizeof w);
      // One OR tests all 32 bytes; on a hit `i` stays put and the narrower steps find the spot.
      if ((w[0] | w[1] | w[2] | w[3]) & kHighBits) break;
      i += 32;
    }
    while (i + 8 <= n) {
      std::uint64_t w = 0;
      std::memcpy(&w, p + i, sizeof w);
      if (w & kHighBits) break;
      i += 8;
    }
    if (i >= n) break;
    const std::uint8_t b0 = p[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      width = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      width = 4;
    } else {
      // 0x80 to 0xC1 and 0xF5 to 0xFF cannot start a well-formed sequence.
      return Utf8Error{i, 1};
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      const bool ok = k == 1 ? second_ok(b0, p[i + 1]) : is_continuation(p[i + k]);
      // `k` bytes were good so far: E2 82 41 fails at k = 2 and gives length 2, leaving the 41
      // out.
      if (!ok) return Utf8Error{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace tarnvelde::text

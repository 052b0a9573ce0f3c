/*
 * Lowers text by decoding one UTF-8 code point at a time, mapping it through fixed ranges and
 * encoding the result again. The width comes from the lead byte and continuation bytes are not
 * checked, which is why the input must already be valid. No locale is consulted, and a letter's
 * neighbours play no part.
 */
#include "text/lower_case.hpp"

#include <cstdint>

namespace tarnvelde::text {
namespace {

char32_t lower_code_point(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  // 0xD7 is the multiplication sign amid the capitals, and 0xDF, sharp s, is already lower case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) return 0x69;  // capital I with dot above
    if (c == 0x178) return 0xFF;  // capital Y with diaeresis
    if (c == 0x17F || c == 0x138 || c == 0x149) return c;  // long s, kra, n apostrophe
    // Capitals and small letters alternate, but the parity of the capital depends on the block:
    // 0x139 maps to 0x13A, while 0x100 maps to 0x101.
    const bool odd_capitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_capitals) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  // 0x3A2 is an unassigned gap between capital rho and sigma.
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string lower_case_utf8(std::string_view utf8) {
  std::string out;
  // For valid input the result is never longer: mapped letters keep their encoded width, except
  // 0x130, which shrinks from two bytes to one.
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto b0 = static_cast<std::uint8_t>(utf8[i]);
    std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    if (i + len > utf8.size()) len = utf8.size() - i;  // not valid UTF-8: keep the bytes
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<std::uint8_t>(utf8[i + k]) & 0x3F);
    append_utf8(out, lower_code_point(c));
    i += len;
  }
  return out;
}

}  // namespace tarnvelde::text

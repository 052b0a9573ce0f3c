/*
 * Decodes little-endian values by copying bytes instead of casting pointers, so a payload may
 * start at any alignment. Big-endian hosts reverse the bytes of each value, while little-endian
 * hosts copy a whole array at once.
 */
#pragma once
// Little-endian decoding of section payloads (included by section_map.hpp).

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace tarnvelde::model::native {

template <class T>
T load_le(const std::uint8_t* p) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(raw[i], raw[sizeof(T) - 1 - i]);
  }
  T v;
  std::memcpy(&v, raw, sizeof(T));
  return v;
}

template <class T>
std::vector<T> decode_values(Bytes payload) {
  // The division drops a partial last value, so callers check the length first.
  std::vector<T> out(payload.size() / sizeof(T));
  if constexpr (std::endian::native == std::endian::little) {
    // An empty vector or span may have a null pointer, which memcpy must not be given even for
    // zero bytes.
    if (!out.empty()) std::memcpy(out.data(), payload.data(), out.size() * sizeof(T));
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = load_le<T>(payload.data() + i * sizeof(T));
  }
  return out;
}

}  // namespace tarnvelde::model::native

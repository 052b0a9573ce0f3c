#pragma once
// The position of an alternative type within a std::variant, at compile time.

#include <cstddef>
#include <type_traits>
#include <variant>

namespace tarnvelde::util {

template <class Variant, class T, std::size_t I = 0>
constexpr std::size_t variant_index() {
  static_assert(I < std::variant_size_v<Variant>, "type is not an alternative of the variant");
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Variant>, T>)
    return I;
  else
    return variant_index<Variant, T, I + 1>();
}

}  // namespace tarnvelde::util

#pragma once
// A table of what `make` gives for each count from 1 to N, made at compile
// time: kernels specialised for each count, picked at run time by count.

#include <array>
#include <cstddef>
#include <utility>

namespace tarnvelde::util {

// {make.template operator()<1>(), ..., make.template operator()<N>()}.
template <std::size_t N, class Make>
constexpr auto fixed_table(Make make) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array{make.template operator()<I + 1>()...};
  }(std::make_index_sequence<N>{});
}

}  // namespace tarnvelde::util

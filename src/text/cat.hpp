#pragma once
// Small string building without iostreams: cat(a, b, c) joins texts and
// integers (decimal). Floating-point values must go through text/number.hpp,
// which fixes their written form.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarnvelde::text {

namespace detail {

inline void append_one(std::string& out, std::string_view s) { out.append(s); }
inline void append_one(std::string& out, const char* s) { out.append(s); }
inline void append_one(std::string& out, const std::string& s) { out.append(s); }
inline void append_one(std::string& out, char c) { out.push_back(c); }

template <class T>
  requires(std::integral<T> && !std::same_as<T, char> && !std::same_as<T, bool>)
void append_one(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <class T>
  requires std::floating_point<T>
void append_one(std::string&, T) = delete;  // use text::format_f64 / format_f32

}  // namespace detail

template <class... Args>
std::string cat(const Args&... args) {
  std::string out;
  (detail::append_one(out, args), ...);
  return out;
}

template <class... Args>
void append(std::string& out, const Args&... args) {
  (detail::append_one(out, args), ...);
}

}  // namespace tarnvelde::text

#pragma once
// Shared helpers of the core tests.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error/error.hpp"
#include "json/reader.hpp"
#include "pool/sized.hpp"

namespace tarnvelde::testing {

// The raw bytes of a vector of trivially copyable values.
template <class T>
std::string bytes_of(const std::vector<T>& v) {
  static_assert(std::is_trivially_copyable_v<T>);
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}
inline std::string bytes_of(const std::string& s) { return s; }

// Runs `make` (returning something bytes_of accepts) in dedicated pools of
// 1 and of 8 workers and expects byte-identical results. Returns the result.
template <class F>
auto expect_same_at_1_and_8(F&& make) {
  using T = std::invoke_result_t<F&>;
  auto run = [&](std::size_t n) {
    auto r = pool::run_with_nthread(n, [&]() -> Result<T> { return make(); });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return std::move(*r);
  };
  T one = run(1);
  T eight = run(8);
  EXPECT_EQ(bytes_of(one), bytes_of(eight)) << "result depends on the worker count";
  return one;
}

// Text of a Result's error, or "<ok>".
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().to_string();
}

// The value tree of a JSON text that must parse.
inline json::Value json_doc(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

}  // namespace tarnvelde::testing

#pragma once
// UTF-8 validation with the description of the first bad sequence.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvelde::text {

struct Utf8Error {
  std::size_t valid_up_to = 0;          // bytes before the bad sequence
  std::optional<std::size_t> error_len;  // length of the invalid sequence; none: the input ends inside one

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string to_string() const;
};

// The first bad sequence of `bytes`, none when they are valid UTF-8. An
// invalid sequence is the longest prefix of a well-formed sequence that
// the bytes begin with (1 to 3 bytes); overlong forms, surrogates and code
// points above U+10FFFF are invalid.
std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept;

}  // namespace tarnvelde::text

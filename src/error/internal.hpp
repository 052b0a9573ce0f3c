#pragma once
// Internal invariant failures. They are not errors of the input: they stop the
// operation by throwing InternalError with a fixed text, which the binding
// surfaces as its own BaseException-derived type.

#include <exception>
#include <string>
#include <string_view>

namespace tarnvelde::error {

class InternalError final : public std::exception {
 public:
  explicit InternalError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void internal_failure(std::string message);

// "internal error: entered unreachable code: {why}"
[[noreturn]] void unreachable(std::string_view why);

// Index assertion: "index out of bounds: the len is {len} but the index is {index}"
[[noreturn]] void index_out_of_bounds(std::size_t index, std::size_t len);

inline void check_index(std::size_t index, std::size_t len) {
  if (index >= len) [[unlikely]]
    index_out_of_bounds(index, len);
}

#define TARNVELDE_ASSERT(cond, text)                          \
  do {                                                        \
    if (!(cond)) [[unlikely]]                                 \
      ::tarnvelde::error::internal_failure(std::string(text)); \
  } while (0)

}  // namespace tarnvelde::error

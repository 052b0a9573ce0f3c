#pragma once
// The JSON reader's and writer's error value: its message and the place where
// reading stopped (line 0 when the error has no position).

#include <cstddef>
#include <string>

namespace tarnvelde::json {

struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  std::string to_string() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

}  // namespace tarnvelde::json

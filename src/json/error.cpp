/*
 * Formats an error, appending line and column unless the line is 0.
 */
#include "json/error.hpp"

#include "text/cat.hpp"

namespace tarnvelde::json {

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return text::cat(message, " at line ", line, " column ", column);
}

}  // namespace tarnvelde::json

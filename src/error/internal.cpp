/*
 * Throws InternalError for broken invariants; with these bodies out of line, the inline
 * check_index needs only a comparison and a call.
 */
#include "error/internal.hpp"

#include "text/cat.hpp"

namespace tarnvelde::error {

void internal_failure(std::string message) { throw InternalError(std::move(message)); }

void unreachable(std::string_view why) {
  throw InternalError(text::cat("internal error: entered unreachable code: ", why));
}

void index_out_of_bounds(std::size_t index, std::size_t len) {
  throw InternalError(
      text::cat("index out of bounds: the len is ", len, " but the index is ", index));
}

}  // namespace tarnvelde::error

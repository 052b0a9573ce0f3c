/*
 * Turns a failure to start the process pool into a Python error to be raised later, choosing its
 * wording and class by the failure's kind.
 */
#include "py/road.hpp"

namespace tarnvelde::py::detail {

LazyErr pool_error(const pool::ProcessPoolError& e) {
  switch (e.kind) {
    case pool::ProcessPoolError::Kind::TooManyForks:
      return tarnvelde_error_lazy(
          text::cat("cannot start a thread pool after ", pool::kPoolSlots, " nested forks"));
    case pool::ProcessPoolError::Kind::BuildFailed:
      break;
  }
  return LazyErr(LazyErr::Class::OSError, text::cat("cannot start a thread pool: ", e.message));
}

}  // namespace tarnvelde::py::detail

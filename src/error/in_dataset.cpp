/*
 * Fills the empty dataset field of an InvalidData payload in place, then returns the error.
 */
#include "error/in_dataset.hpp"

#include <utility>

namespace tarnvelde::error {

Error in_dataset(Error e, std::string name) {
  if (auto* data = e.get_if<Error::InvalidData>(); data != nullptr && !data->dataset)
    data->dataset = std::move(name);
  return e;
}

}  // namespace tarnvelde::error

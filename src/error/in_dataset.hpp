#pragma once
// Attaching a data set's name to an error found while checking that set.

#include <string>

#include "error/error.hpp"

namespace tarnvelde::error {

// `e` with `name` as its data set when it is an Error::InvalidData that names
// no data set yet; any other error (or one already naming a set) unchanged.
Error in_dataset(Error e, std::string name);

}  // namespace tarnvelde::error

#pragma once
// The Python ForestParams class: one validated forest fit configuration.

#include <string_view>

#include "diffusion/forest/model.hpp"
#include "py/ref.hpp"

namespace tarnvelde::py {

// The record of a ForestParams argument, or null with TypeError (and the
// note "while processing '{name}'"). The record lives as long as `obj`.
const diffusion::forest::ForestParams* forest_params_arg(PyObject* obj, std::string_view name);

}  // namespace tarnvelde::py

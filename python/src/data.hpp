#pragma once
// The Python DMatrix class: an immutable wrapper of one core DMatrix.
// Other binding classes take DMatrix arguments through `dmatrix_arg`.

#include <string_view>

#include "data/dmatrix.hpp"
#include "py/ref.hpp"

namespace tarnvelde::py {

// The class object (borrowed; null before the module's first execution).
PyObject* dmatrix_type() noexcept;

// The core matrix of a DMatrix argument, or null with TypeError (and the
// note "while processing '{name}'") when `obj` is not a DMatrix. The matrix
// lives as long as `obj`.
const data::DMatrix* dmatrix_arg(PyObject* obj, std::string_view name);

// A new DMatrix object holding `m`.
Ref wrap_dmatrix(data::DMatrix&& m);

}  // namespace tarnvelde::py

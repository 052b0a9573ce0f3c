#pragma once
// The Python Params class (validated training parameters) and the
// conversions between Python values and parameter (JSON) values.

#include <string_view>

#include "config/params.hpp"
#include "json/value.hpp"
#include "py/ref.hpp"

namespace tarnvelde::py {

// The class object (borrowed; null before the module's first execution).
PyObject* params_type() noexcept;

// The record of a Params argument, or null with TypeError (and the note
// "while processing '{name}'") when `obj` is not a Params.
const config::TrainingParams* params_arg(PyObject* obj, std::string_view name);

// One Python value as a parameter value; `name` is the parameter as the
// caller gave it, shown in every message. False with an error set.
bool param_value_from_py(std::string_view name, PyObject* value, json::Value& out);

// A parameter value as a new Python object.
Ref param_value_to_py(const json::Value& value);

}  // namespace tarnvelde::py

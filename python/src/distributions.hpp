#pragma once
// The Python Distributions class: the predictive distributions of a
// `dist:*` model, one per row, with their summaries.

#include <vector>

#include "objective/distributional/family.hpp"
#include "py/ref.hpp"

namespace tarnvelde::py {

// A new Distributions object holding `rows` (at least one; all of one
// family), or null with an error set.
Ref wrap_distributions(std::vector<objective::family::Distribution>&& rows);

int add_distributions(PyObject* module);

}  // namespace tarnvelde::py

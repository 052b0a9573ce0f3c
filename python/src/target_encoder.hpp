#pragma once
// The ordered target-statistics classes: `OrderedTargetEncoder` holds the
// settings of a fit, `FittedTargetEncoder` the fitted table. Cross-validation
// reads the settings of an encoder argument and wraps the table its refit
// returns.

#include <string_view>

#include "data/target_stats.hpp"
#include "py/ref.hpp"

namespace tarnvelde::py {

// The settings of an OrderedTargetEncoder argument, or null with TypeError
// "'{}' object is not an instance of 'OrderedTargetEncoder'" (no note). They
// live as long as `obj`.
const data::OrderedTargetStats* ordered_encoder_arg(PyObject* obj);

// A new FittedTargetEncoder holding `stats`.
Ref wrap_fitted_encoder(data::FittedTargetStats&& stats);

}  // namespace tarnvelde::py

#pragma once
// Comparison of training configurations: TrainingParams::require_same
// (declared with the record) and the objective-choice equality it uses.

#include <string_view>
#include <vector>

#include "config/params.hpp"
#include "objective/choice.hpp"

namespace tarnvelde::config {

// The same objective id with equal parameters of that id (f64 by IEEE
// equality; a custom objective by identity of the shared object). Defined for
// ids 0..22.
bool objective_choice_eq(const objective::ObjectiveSpec& a, const objective::ObjectiveSpec& b);

// The reportable names under which `params` and `reference` differ, sorted in
// ascending byte order, each once.
std::vector<std::string_view> differing_params(const TrainingParams& params, const TrainingParams& reference);

}  // namespace tarnvelde::config

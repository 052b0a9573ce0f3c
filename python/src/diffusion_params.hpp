#pragma once
// The Python DiffusionParams class: one validated fit configuration of the
// conditional diffusion models, built from a request dict; presets come back
// as such dicts with the training configurations as XGBoost dicts.

#include <string_view>

#include "config/params.hpp"
#include "diffusion/model.hpp"
#include "py/ref.hpp"

namespace tarnvelde::py {

// The record of a DiffusionParams argument, or null with TypeError (and the
// note "while processing '{name}'") for any other object.
const diffusion::DiffusionParams* diffusion_params_arg(PyObject* obj, std::string_view name);

// A training configuration as the dict of its XGBoost settings.
Ref training_dict(const config::TrainingParams& training);

int add_diffusion_params(PyObject* module);

}  // namespace tarnvelde::py

#pragma once
// The Python CompactModel class: one decoded compact model, immutable, that
// predicts on its own. Instances come from `CompactModel.load` and
// `Booster.to_compact`.

#include "model/compact/compact_model.hpp"
#include "py/ref.hpp"

namespace tarnvelde::py {

// A new CompactModel object taking over `model`, or null with an error set.
Ref wrap_compact_model(model::compact::CompactModel&& model);

int add_compact_model(PyObject* module);

}  // namespace tarnvelde::py

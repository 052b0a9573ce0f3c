#pragma once
// The Python Booster class: one trained model, shared read-only. The object
// keeps only the shared model; best scores and evaluation histories are
// handed back by the functions that train (`train`, `cv_refit`) beside the
// Booster, not stored in it.

#include <memory>
#include <string_view>

#include "model/model.hpp"
#include "py/ref.hpp"

namespace tarnvelde::py {

// The class object (borrowed; null before the module's first execution).
PyObject* booster_type() noexcept;

// The shared model of a Booster argument (instances of subclasses pass), or
// null with TypeError (and the note "while processing '{name}'") when `obj`
// is not a Booster. The pointer lives as long as `obj`.
const std::shared_ptr<const model::BoostedModel>* booster_arg(PyObject* obj, std::string_view name);

// A new Booster object sharing `model` (which must not be null), or null
// with MemoryError (or the allocator's error) set.
Ref wrap_booster(std::shared_ptr<const model::BoostedModel> model);

// The model of a Booster (`self` must be one).
const model::BoostedModel& booster_model(PyObject* self);

// Booster.load (static), Booster.save and Booster.slice (booster_io.cpp).
PyObject* booster_load(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* booster_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* booster_slice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The prediction methods beside `predict` (booster_predict.cpp).
PyObject* booster_predict_leaf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* booster_predict_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* booster_predict_distribution(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* booster_predict_uncertainty(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* booster_predict_virtual_ensembles(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames);
PyObject* booster_predict_row_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* booster_transform_margin(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* booster_transform_margins_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Booster.to_compact and Booster.size_report (booster_compact.cpp).
PyObject* booster_to_compact(PyObject* self, PyObject* unused);
PyObject* booster_size_report(PyObject* self, PyObject* unused);

// Booster.model_info and the getters ebm and boulevard (booster_info.cpp).
PyObject* booster_model_info(PyObject* self, PyObject* unused);
PyObject* booster_get_ebm(PyObject* self, void* closure);
PyObject* booster_get_boulevard(PyObject* self, void* closure);

// Moves `model` into a new shared allocation and wraps it; null with
// MemoryError set when either allocation fails.
Ref wrap_booster(model::BoostedModel&& model);

}  // namespace tarnvelde::py

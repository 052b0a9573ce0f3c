// The TermShape and EbmInference classes and the shape_functions function.
// Fitting and every EbmInference query run on the process pool with the
// lock released (fitting on the training thread, so that Ctrl-C stops it);
// TermShape members, shape_functions and the getters keep the lock. The inference state shares the booster's model.

#include <cmath>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "booster.hpp"
#include "classes.hpp"
#include "data.hpp"
#include "ebm/record.hpp"
#include "inference/ebm.hpp"
#include "interruptible.hpp"
#include "kernel_fit_args.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/module_util.hpp"
#include "py/numpy.hpp"
#include "py/record.hpp"
#include "py/road.hpp"

namespace tarnvelde::py {

namespace {
namespace ebm_inference_local {

using inference::EbmInference;
using inference::NoiseVariance;

// ---- TermShape ----

struct PyTermShape {
  // The header comes first so that a PyObject pointer can be cast to PyTermShape. The shape behind
  // it belongs to this object alone and is const, so what the getters return are copies.
  PyObject_HEAD
  std::unique_ptr<const ebm::TermShape> shape;
};

PyObject* g_term_shape_type = nullptr;

// Dereferences without a null check: wrap_shape allocates the shape before it creates the object,
// and Python code cannot instantiate the class itself.
const ebm::TermShape& shape_of(PyObject* self) { return *reinterpret_cast<PyTermShape*>(self)->shape; }

// The unique_ptr is destroyed by hand, which frees the shape, because tp_free only returns the
// object's own memory. The type's reference is dropped last, after the instance that held it is
// gone.
void term_shape_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<PyTermShape*>(self)->shape.~unique_ptr();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

Ref wrap_shape(ebm::TermShape&& shape) {
  // The shape is allocated before the Python object, so a failure here leaves no object whose
  // deallocator would meet an unconstructed pointer. The nothrow form turns a failed allocation
  // into MemoryError.
  std::unique_ptr<const ebm::TermShape> owned(new (std::nothrow) ebm::TermShape(std::move(shape)));
  if (!owned) {
    PyErr_NoMemory();
    return Ref();
  }
  auto* tp = reinterpret_cast<PyTypeObject*>(g_term_shape_type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  Ref obj = Ref::steal(alloc(tp, 0));
  if (!obj) return obj;
  // Nothing between the allocation and this line can release obj, which matters because the
  // deallocator expects a constructed unique_ptr.
  new (&reinterpret_cast<PyTermShape*>(obj.get())->shape) std::unique_ptr<const ebm::TermShape>(std::move(owned));
  return obj;
}

// The cell values as a float64 array with one axis of k + 2 cells per term
// axis, the values becoming its buffer.
Ref term_grid_array(const std::vector<ebm::TermAxis>& axes, std::vector<double>&& values) {
  std::vector<npy_intp> dims;
  // The product of the axis sizes must equal the number of values: two axes of 5 and 3 cells give
  // shape (5, 3) and need 15 values.
  for (const ebm::TermAxis& a : axes) dims.push_back(static_cast<npy_intp>(a.bins()));
  return vector_to_array(std::move(values), std::span<const npy_intp>(dims));
}

const char* const kCellParams[] = {"x"};
const FunctionDescription kCellDesc{"TermShape", "cell", kCellParams, 0, 1, {}, 0};
const FunctionDescription kValueDesc{"TermShape", "value", kCellParams, 0, 1, {}, 0};

// The cell of `x`, a sequence of numbers (not a str), one per term feature.
std::optional<std::uint64_t> cell_arg(PyObject* self, PyObject* x) {
  std::vector<float> values;
  const bool ok = [&] {
    // A str also passes the sequence check, so it has to be refused first; otherwise it would be
    // walked character by character.
    if (PyUnicode_Check(x)) {
      raise_type_error("Can't extract `str` to `Vec`");
      return false;
    }
    if (!PySequence_Check(x)) {
      raise_downcast_error(x, "Sequence");
      return false;
    }
    return for_each_item(x, [&](PyObject* item) {
      const double v = PyFloat_AsDouble(item);
      // -1.0 is both PyFloat_AsDouble's error mark and a legal coordinate, so only a pending
      // exception makes it a failure.
      if (v == -1.0 && PyErr_Occurred()) return false;
      // Narrowed to float, the type in which numeric axes store their cuts, so that x and the cuts
      // are held at the same precision.
      values.push_back(static_cast<float>(v));
      return true;
    });
  }();
  if (!ok) {
    // The checks above run inside one lambda so that each of their failures gets the note about x
    // in this single place. An error from cell_of below is raised without it.
    note_while_processing("x");
    return std::nullopt;
  }
  auto cell = shape_of(self).cell_of(values);
  if (!cell) {
    raise_core(std::move(cell.error()));
    return std::nullopt;
  }
  return *cell;
}

PyObject* term_shape_cell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kCellDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  auto cell = cell_arg(self, a[0]);
  if (!cell) return nullptr;
  return PyLong_FromUnsignedLongLong(*cell);
}

PyObject* term_shape_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kValueDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  auto cell = cell_arg(self, a[0]);
  if (!cell) return nullptr;
  // Uses the same lookup as cell, so value(x) is the entry of the flat values at index cell(x).
  return PyFloat_FromDouble(shape_of(self).values[static_cast<std::size_t>(*cell)]);
}

PyObject* get_features(PyObject* self, void*) {
  const auto& f = shape_of(self).features;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(f.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < f.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLong(f[i]);
    if (!v) return nullptr;
    // PyList_SET_ITEM takes over the reference to v, so v is not released here. If a later item
    // fails, dropping the partly filled list is fine, because its empty slots are null.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list.release();
}

PyObject* axis_tuple(const ebm::TermAxis& axis) {
  Ref payload;
  if (axis.kind == ebm::AxisKind::Numeric) {
    const npy_intp dims[1] = {static_cast<npy_intp>(axis.cuts.size())};
    // The cuts are copied because vector_to_array takes over the buffer it is given, while the
    // axis must keep its own. Numeric axes come out as a float32 array, categorical ones as a list
    // of ints.
    payload = vector_to_array(std::vector<float>(axis.cuts), std::span<const npy_intp>(dims, 1));
  } else {
    payload = Ref::steal(PyList_New(static_cast<Py_ssize_t>(axis.codes.size())));
    if (payload) {
      for (std::size_t i = 0; i < axis.codes.size(); ++i) {
        PyObject* v = PyLong_FromUnsignedLong(axis.codes[i]);
        if (!v) return nullptr;
        PyList_SET_ITEM(payload.get(), static_cast<Py_ssize_t>(i), v);
      }
    }
  }
  if (!payload) return nullptr;
  // The O format adds a reference of its own to the payload, so the Ref can release its one on
  // return.
  return Py_BuildValue("(sO)", axis.kind == ebm::AxisKind::Numeric ? "numeric" : "categorical", payload.get());
}

PyObject* get_axes(PyObject* self, void*) {
  const auto& axes = shape_of(self).axes;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(axes.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    PyObject* t = axis_tuple(axes[i]);
    if (!t) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
  }
  return list.release();
}

PyObject* get_values(PyObject* self, void*) {
  const ebm::TermShape& s = shape_of(self);
  std::vector<double> copy;
  try {
    // The copy becomes the array's buffer, so a caller who writes to the array leaves the shape
    // and later value() calls unchanged.
    copy = s.values;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return term_grid_array(s.axes, std::move(copy)).release();
}

PyMethodDef term_shape_methods[] = {
    {"cell", fastcall<term_shape_cell>(), METH_FASTCALL | METH_KEYWORDS,
     "cell($self, x)\n--\n\nThe flat index into `values` of the cell holding `x`."},
    {"value", fastcall<term_shape_value>(), METH_FASTCALL | METH_KEYWORDS, "value($self, x)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef term_shape_getset[] = {
    {"features", get_features, nullptr, nullptr, nullptr},
    {"axes", get_axes, nullptr, "Every axis as `(\"numeric\", edges)` or `(\"categorical\", codes)`.", nullptr},
    {"values", get_values, nullptr,
     "The values on the grid, one array axis per feature (missing cell\nlast along each).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot term_shape_slots[] = {
    {Py_tp_doc, const_cast<char*>("One term's shape function.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(term_shape_dealloc)},
    {Py_tp_methods, term_shape_methods},
    {Py_tp_getset, term_shape_getset},
    {0, nullptr},
};

// Instances come from wrap_shape, which shape_functions and term_bands call; direct construction
// is disabled because it would leave the shape pointer null.
PyType_Spec term_shape_type_def = {
    "tarnvelde._tarnvelde.TermShape",
    sizeof(PyTermShape),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    term_shape_slots,
};

// ---- shape_functions ----

const char* const kShapeParams[] = {"booster"};
const FunctionDescription kShapeDesc{nullptr, "shape_functions", kShapeParams, 0, 1, {}, 0};

// Returns the pair (intercept, list of TermShape). Each shape is moved out of the local result
// into its own Python object, so the grids are not copied again and the objects do not depend on
// that result.
PyObject* shape_functions(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kShapeDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const auto* booster = booster_arg(a[0], "booster");
  if (!booster) return nullptr;
  auto sf = ebm::shape_functions_of(**booster);
  if (!sf) return raise_core(std::move(sf.error()));
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(sf->shapes.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < sf->shapes.size(); ++i) {
    Ref s = wrap_shape(std::move(sf->shapes[i]));
    if (!s) return nullptr;
    // The list takes over the reference, hence release(); PyTuple_Pack below adds its own
    // references, so there the Refs keep theirs and drop them on return.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s.release());
  }
  Ref intercept = Ref::steal(PyFloat_FromDouble(sf->intercept));
  if (!intercept) return nullptr;
  return PyTuple_Pack(2, intercept.get(), list.get());
}

PyMethodDef shape_functions_def = {
    "shape_functions", fastcall<shape_functions>(), METH_FASTCALL | METH_KEYWORDS,
    "shape_functions(booster)\n--\n\nThe intercept and every term's shape function of the EBM `booster`."};

// ---- EbmInference ----

using PyEbm = PyRecord<EbmInference>;

PyObject* g_ebm_type = nullptr;

const EbmInference& state_of(PyObject* self) { return record_state<EbmInference>(self); }

const char* const kFitParams[] = {"booster", "train", "holdout", "noise_variance", "landmarks", "seed"};
const FunctionDescription kFitDesc{"EbmInference", "fit", kFitParams, 0, 6, {}, 0};
const char* const kBandParams[] = {"term", "alpha"};
const FunctionDescription kBandDesc{"EbmInference", "term_bands", kBandParams, 0, 2, {}, 0};
const char* const kTermSeParams[] = {"term", "data"};
const FunctionDescription kTermSeDesc{"EbmInference", "term_standard_errors", kTermSeParams, 0, 2, {}, 0};
const char* const kDataParams[] = {"data"};
const FunctionDescription kSeDesc{"EbmInference", "standard_errors", kDataParams, 0, 1, {}, 0};
const char* const kIntervalParams[] = {"data", "alpha"};
// The order matters: ebm_intervals<Kind> picks its description by index, 0 for confidence and 1
// for prediction.
const FunctionDescription kIntervalDesc[] = {
    {"EbmInference", "confidence_intervals", kIntervalParams, 0, 2, {}, 0},
    {"EbmInference", "prediction_intervals", kIntervalParams, 0, 2, {}, 0},
};

PyObject* ebm_fit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[6];
  if (!kFitDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  auto fit = read_kernel_fit_args(a);
  if (!fit) return nullptr;
  auto out = run_interruptible([&](const util::StopSignal& stop) {
    // The model and the noise setting are moved out of fit, so this callable can run only once. It
    // runs without the lock and must not touch Python objects; errors travel back in the result
    // and are raised after the call returns.
    return EbmInference::fit(std::move(fit->model), *fit->train, std::move(fit->noise), fit->landmarks, fit->seed, stop);
  });
  if (!out) return out.error().raise();
  return wrap_record(g_ebm_type, std::move(*out));
}

PyObject* rows_array(std::vector<double>&& v) {
  // The size is read before v is moved from, because the moved vector no longer holds its
  // elements.
  const npy_intp dims[1] = {static_cast<npy_intp>(v.size())};
  return vector_to_array(std::move(v), std::span<const npy_intp>(dims, 1)).release();
}

PyObject* ebm_standard_errors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kSeDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const data::DMatrix* data = dmatrix_arg(a[0], "data");
  if (!data) return nullptr;
  const EbmInference& s = state_of(self);
  // The work runs without the lock, so it uses plain C++ state alone: the record, and the matrix,
  // which the caller's argument keeps alive for the length of the call.
  auto out = run_in_process_pool([&]() -> Result<std::vector<double>> {
    auto v = s.variance_factors(*data);
    if (v) {
      const double sd = std::sqrt(s.noise_variance());
      // The standard error is sqrt(factor * noise variance), with the root of the variance taken
      // once outside the loop: factor 4 and noise variance 0.25 give 2 * 0.5 = 1. A factor below
      // zero counts as zero, since its root would be NaN.
      for (double& f : *v) f = std::sqrt(f > 0.0 ? f : 0.0) * sd;
    }
    return v;
  });
  if (!out) return out.error().raise();
  return rows_array(std::move(*out));
}

PyObject* ebm_term_standard_errors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!kTermSeDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  std::uint64_t term = 0;
  if (!extract_u64(a[0], "term", term)) return nullptr;
  const data::DMatrix* data = dmatrix_arg(a[1], "data");
  if (!data) return nullptr;
  const EbmInference& s = state_of(self);
  // term is not compared with the number of terms here; it goes to the query as given, and an
  // error the query returns is raised below.
  auto out = run_in_process_pool([&] { return s.term_standard_errors(static_cast<std::size_t>(term), *data); });
  if (!out) return out.error().raise();
  return rows_array(std::move(*out));
}

// One body serves both interval methods. Kind selects the argument description and, at compile
// time, the query, so the instantiations in ebm_methods must match the order of kIntervalDesc.
template <int Kind>
PyObject* ebm_intervals(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!kIntervalDesc[Kind].extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const data::DMatrix* data = dmatrix_arg(a[0], "data");
  if (!data) return nullptr;
  double alpha = 0.0;
  if (!extract_f64(a[1], "alpha", alpha)) return nullptr;
  const EbmInference& s = state_of(self);
  auto out = run_in_process_pool([&] {
    if constexpr (Kind == 0) return s.confidence_intervals(*data, alpha);
    else return s.prediction_intervals(*data, alpha);
  });
  if (!out) return out.error().raise();
  // The shape comes from n_rows, so bounds must hold two values per row, 2 * n_rows in all.
  const npy_intp dims[2] = {static_cast<npy_intp>(out->n_rows), 2};
  return vector_to_array(std::move(out->bounds), std::span<const npy_intp>(dims, 2)).release();
}

PyObject* ebm_term_bands(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!kBandDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  std::uint64_t term = 0;
  if (!extract_u64(a[0], "term", term)) return nullptr;
  double alpha = 0.0;
  if (!extract_f64(a[1], "alpha", alpha)) return nullptr;
  const EbmInference& s = state_of(self);
  auto out = run_in_process_pool([&] { return s.term_bands(static_cast<std::size_t>(term), alpha); });
  if (!out) return out.error().raise();
  // The three grids are built while out->shape still owns its axes, as they take their dimensions
  // from it. wrap_shape moves the shape away and therefore has to come last.
  Ref se = term_grid_array(out->shape.axes, std::move(out->standard_errors));
  if (!se) return nullptr;
  Ref lower = term_grid_array(out->shape.axes, std::move(out->lower));
  if (!lower) return nullptr;
  Ref upper = term_grid_array(out->shape.axes, std::move(out->upper));
  if (!upper) return nullptr;
  Ref shape = wrap_shape(std::move(out->shape));
  if (!shape) return nullptr;
  // The tuple is (shape, standard errors, lower, upper), and the three arrays share the grid of
  // the shape's own values, so entries match cell by cell.
  return PyTuple_Pack(4, shape.get(), se.get(), lower.get(), upper.get());
}

PyObject* get_noise_variance(PyObject* self, void*) { return PyFloat_FromDouble(state_of(self).noise_variance()); }
PyObject* get_intercept_se(PyObject* self, void*) {
  return PyFloat_FromDouble(state_of(self).intercept_standard_error());
}

// fit is static, called on the class to produce an instance, which is why ebm_fit ignores its
// first argument. The other methods read the fitted state from self.
PyMethodDef ebm_methods[] = {
    {"fit", fastcall<ebm_fit>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "fit(booster, train, holdout, noise_variance, landmarks, seed)\n--\n\n"
     "As `BoulevardInference.fit`, for a Boulevard EBM."},
    {"term_bands", fastcall<ebm_term_bands>(), METH_FASTCALL | METH_KEYWORDS, "term_bands($self, term, alpha)\n--\n\n"},
    {"term_standard_errors", fastcall<ebm_term_standard_errors>(), METH_FASTCALL | METH_KEYWORDS,
     "term_standard_errors($self, term, data)\n--\n\n"},
    {"standard_errors", fastcall<ebm_standard_errors>(), METH_FASTCALL | METH_KEYWORDS,
     "standard_errors($self, data)\n--\n\n"},
    {"confidence_intervals", fastcall<ebm_intervals<0>>(), METH_FASTCALL | METH_KEYWORDS,
     "confidence_intervals($self, data, alpha)\n--\n\n"},
    {"prediction_intervals", fastcall<ebm_intervals<1>>(), METH_FASTCALL | METH_KEYWORDS,
     "prediction_intervals($self, data, alpha)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef ebm_getset[] = {
    {"noise_variance", get_noise_variance, nullptr, nullptr, nullptr},
    {"intercept_standard_error", get_intercept_se, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot ebm_slots[] = {
    {Py_tp_doc, const_cast<char*>("The Boulevard EBM's variance machinery: bands on its shape functions.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc<EbmInference>)},
    {Py_tp_methods, ebm_methods},
    {Py_tp_getset, ebm_getset},
    {0, nullptr},
};

// With direct construction disabled, an instance comes from fit, so the queries can rely on self
// holding a complete fitted state.
PyType_Spec ebm_type_def = {
    "tarnvelde._tarnvelde.EbmInference",
    sizeof(PyEbm),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    ebm_slots,
};

}  // namespace ebm_inference_local
}  // namespace

// Must run before shape_functions or term_bands is called, since wrap_shape allocates through the
// type pointer registered here.
int add_term_shape(PyObject* module) { return add_class(module, ebm_inference_local::g_term_shape_type, ebm_inference_local::term_shape_type_def, "TermShape"); }
// Likewise comes before any fit, because ebm_fit wraps its result in the type registered here.
int add_ebm_inference(PyObject* module) { return add_class(module, ebm_inference_local::g_ebm_type, ebm_inference_local::ebm_type_def, "EbmInference"); }
int add_shape_functions(PyObject* module) { return add_function(module, ebm_inference_local::shape_functions_def); }

}  // namespace tarnvelde::py

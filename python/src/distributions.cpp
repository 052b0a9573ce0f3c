// The Distributions class: one predictive distribution per row, immutable,
// with summaries vectorised over the rows. Everything runs with the lock
// held and never enters the pool.

#include "distributions.hpp"

#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/module_util.hpp"
#include "py/numpy.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::py {

namespace {
namespace distributions_local {

using objective::DistFamily;
using objective::family::Distribution;

// The object header is followed by a C++ vector that Python's allocator knows nothing about:
// wrap_distributions constructs it in place and distributions_dealloc destroys it by hand. The
// vector is expected to hold at least one row, all of one family, since family_of speaks for the
// whole object from the first row.
struct PyDistributions {
  PyObject_HEAD
  std::vector<Distribution> rows;
};

PyObject* g_distributions_type = nullptr;

std::vector<Distribution>& rows_of(PyObject* self) { return reinterpret_cast<PyDistributions*>(self)->rows; }

// The vector is destroyed before the memory goes back, because tp_free releases raw bytes and runs
// no destructor. The type is read first, as self is gone after the free, and its reference is
// dropped last, since the instance held one on its heap type.
void distributions_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<PyDistributions*>(self)->rows.~vector();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

// Reading the first row is enough because the rows share one family; with no rows, front() would
// be undefined behaviour.
DistFamily family_of(PyObject* self) { return rows_of(self).front().family; }

// Poisson uses p1 alone; the other families use p1 and p2. This count sets the number of columns
// in params and the number of names in param_names, so the two agree.
std::size_t n_params(DistFamily f) { return f.code() == DistFamily::Poisson ? 1 : 2; }

// Index 0 names p1 and index 1 names p2, the column order get_params writes. A Gamma row with p1 =
// 4 and p2 = 2 thus reads as mean 4, shape 2.
const char* param_name(DistFamily f, std::size_t i) {
  switch (f.code()) {
    case DistFamily::Normal:
    case DistFamily::Lognormal:
      return i == 0 ? "mu" : "sigma";
    case DistFamily::Gamma:
      return i == 0 ? "mean" : "shape";
    case DistFamily::Poisson:
      return "rate";
    case DistFamily::Negbinomial:
      return i == 0 ? "mean" : "size";
  }
  return "";
}

double mean_of(const Distribution& d) {
  // A lognormal's p1 and p2 describe the logarithm of the value, so the mean is exp(mu + sigma^2 /
  // 2): mu = 0 and sigma = 1 give exp(0.5), about 1.649. For the other families p1 is the mean
  // itself.
  if (d.family.code() == DistFamily::Lognormal) return std::exp(d.p1 + (d.p2 * 0.5) * d.p2);
  return d.p1;
}

double variance_of(const Distribution& d) {
  switch (d.family.code()) {
    case DistFamily::Normal:
      return d.p2 * d.p2;
    case DistFamily::Lognormal:
      // This is (exp(sigma^2) - 1) * exp(2 mu + sigma^2). expm1 keeps its digits for a small
      // sigma, where exp followed by a subtraction of 1 would cancel them. With mu = 0 and sigma =
      // 1 it gives about 1.718 * 2.718 = 4.671.
      return std::expm1(d.p2 * d.p2) * std::exp(d.p2 * d.p2 + d.p1 * 2.0);
    case DistFamily::Gamma:
      return d.p1 * d.p1 / d.p2;
    case DistFamily::Poisson:
      return d.p1;
    case DistFamily::Negbinomial:
      // The Poisson variance plus an excess that shrinks as size grows: mean 4 and size 2 give 16
      // / 2 + 4 = 12, where Gamma with the same two numbers gives 8.
      return d.p1 * d.p1 / d.p2 + d.p1;
  }
  return std::nan("");
}

// Calls f(row, index) for each row and hands the results to NumPy as a one-dimensional array. The
// plain summaries ignore the index; per_row_y needs it to find the row's own y. A failed
// allocation becomes MemoryError here, because a C++ exception must not pass through Python's C
// frames.
template <class F>
PyObject* per_row(PyObject* self, F&& f) {
  const auto& rows = rows_of(self);
  std::vector<double> out;
  try {
    out.resize(rows.size());
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = f(rows[i], i);
  const npy_intp dims[1] = {static_cast<npy_intp>(rows.size())};
  return vector_to_array(std::move(out), std::span<const npy_intp>(dims, 1)).release();
}

PyObject* get_family(PyObject* self, void*) {
  const std::string_view name = family_of(self).name();
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

PyObject* get_param_names(PyObject* self, void*) {
  const DistFamily f = family_of(self);
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < n_params(f); ++i) {
    Ref s = Ref::steal(PyUnicode_FromString(param_name(f, i)));
    // PyList_Append takes its own reference, so s still drops the one it owns at the end of the
    // turn.
    if (!s || PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* get_params(PyObject* self, void*) {
  const auto& rows = rows_of(self);
  const std::size_t p = n_params(family_of(self));
  std::vector<double> out;
  try {
    out.resize(rows.size() * p);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows lie one after another, p values each. Two Normal rows (0, 1) and (5, 2) are stored as
    // 0, 1, 5, 2 with shape (2, 2); two Poisson rows still give a two-dimensional result, of shape
    // (2, 1).
    out[i * p] = rows[i].p1;
    if (p == 2) out[i * p + 1] = rows[i].p2;
  }
  const npy_intp dims[2] = {static_cast<npy_intp>(rows.size()), static_cast<npy_intp>(p)};
  return vector_to_array(std::move(out), std::span<const npy_intp>(dims, 2)).release();
}

PyObject* dist_mean(PyObject* self, PyObject*) {
  return per_row(self, [](const Distribution& d, std::size_t) { return mean_of(d); });
}
PyObject* dist_variance(PyObject* self, PyObject*) {
  return per_row(self, [](const Distribution& d, std::size_t) { return variance_of(d); });
}
// Derived from variance_of, so a change to a family's variance carries over: Gamma with mean 4 and
// shape 4 has variance 4 and standard deviation 2.
PyObject* dist_std(PyObject* self, PyObject*) {
  return per_row(self, [](const Distribution& d, std::size_t) { return std::sqrt(variance_of(d)); });
}

const char* const kQParams[] = {"q"};
const FunctionDescription kQuantileDesc{"Distributions", "quantile", kQParams, 0, 1, {}, 0};
const char* const kCoverageParams[] = {"coverage"};
const FunctionDescription kIntervalDesc{"Distributions", "interval", kCoverageParams, 0, 1, {}, 0};
const char* const kYParams[] = {"y"};
const FunctionDescription kCdfDesc{"Distributions", "cdf", kYParams, 0, 1, {}, 0};
const FunctionDescription kLogProbDesc{"Distributions", "log_prob", kYParams, 0, 1, {}, 0};
const FunctionDescription kCrpsDesc{"Distributions", "crps", kYParams, 0, 1, {}, 0};

PyObject* dist_quantile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kQuantileDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  double q = 0.0;
  if (!extract_f64(a[0], "q", q)) return nullptr;
  // q goes to the family's quantile without a range check, so a value outside [0, 1] raises no
  // exception here, unlike a bad coverage in dist_interval.
  return per_row(self, [q](const Distribution& d, std::size_t) { return objective::family::quantile(d, q); });
}

PyObject* dist_interval(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kIntervalDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  double coverage = 0.0;
  if (!extract_f64(a[0], "coverage", coverage)) return nullptr;
  // A coverage outside (0, 1) has no central interval (below 0 the bounds
  // would come out swapped).
  if (!(coverage > 0.0 && coverage < 1.0)) {
    // The condition is written as a negated range test so that NaN, for which both comparisons are
    // false, is refused as well.
    return raise_core(Error::invalid_parameter("coverage", text::cat("must be in (0, 1), got ", text::format_f64(coverage))));
  }
  // Splits the remaining probability evenly between the tails: coverage 0.9 gives the levels 0.05
  // and 0.95, leaving 0.05 on each side.
  const double lo = (1.0 - coverage) * 0.5;
  const double hi = (1.0 + coverage) * 0.5;
  const auto& rows = rows_of(self);
  std::vector<double> out;
  try {
    out.resize(rows.size() * 2);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Lower and upper alternate in the buffer, so that it reads as (rows, 2) with one interval per
    // row.
    out[2 * i] = objective::family::quantile(rows[i], lo);
    out[2 * i + 1] = objective::family::quantile(rows[i], hi);
  }
  const npy_intp dims[2] = {static_cast<npy_intp>(rows.size()), 2};
  return vector_to_array(std::move(out), std::span<const npy_intp>(dims, 2)).release();
}

// `y` as a one-dimensional float64 array: a float64 array in place (any
// stride), else NumPy's forced cast of the object.
template <class F>
PyObject* per_row_y(PyObject* self, PyObject* y_obj, F&& f) {
  // NumPy's C function table must be loaded before any PyArray call or check below, as
  // PyArray_Check itself reads the array type from it.
  if (!ensure_numpy()) return nullptr;
  // One of these two keeps the buffer behind arr alive. Both are declared at function level
  // because the final per_row call still reads through base.
  ReadArray borrowed;
  Ref converted;
  PyArrayObject* arr = nullptr;
  bool in_place = false;
  // The byte order is tested separately because a byte-swapped float64 array has the same type
  // number; it goes through the conversion below, as do arrays of other types or ranks.
  if (PyArray_Check(y_obj) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(y_obj)) == 1 &&
      PyArray_TYPE(reinterpret_cast<PyArrayObject*>(y_obj)) == NPY_FLOAT64 &&
      PyArray_ISNOTSWAPPED(reinterpret_cast<PyArrayObject*>(y_obj))) {
    if (!read_array(y_obj, Elem::F64, 1, "y", borrowed)) return nullptr;
    arr = borrowed.arr();
    in_place = true;
  }
  if (!in_place) {
    PyArray_Descr* f64 = PyArray_DescrFromType(NPY_FLOAT64);
    if (!f64) return nullptr;
    // PyArray_FromAny steals the reference to f64, so it is not released here. The two zeros set
    // no limit on the rank, which lets the check below report a wrong one with its own message: a
    // plain number arrives as a 0-D array and is refused there.
    converted = Ref::steal(PyArray_FromAny(y_obj, f64, 0, 0, NPY_ARRAY_FORCECAST | NPY_ARRAY_ALIGNED, nullptr));
    if (!converted) {
      raise_from_current(PyExc_TypeError, "y must convert to a one-dimensional float64 array");
      return note_while_processing("y");
    }
    arr = reinterpret_cast<PyArrayObject*>(converted.get());
    if (PyArray_NDIM(arr) != 1) {
      raise_type_error(text::cat("expected a 1-D array, got a ", PyArray_NDIM(arr), "-D array"));
      return note_while_processing("y");
    }
  }
  const auto& rows = rows_of(self);
  const auto len = static_cast<std::size_t>(PyArray_DIM(arr, 0));
  // The match must be exact, with no broadcasting, even for a single value. It also keeps the
  // reads below in bounds, because per_row runs its index up to rows.size().
  if (len != rows.size()) {
    return raise_tarnvelde_error(text::cat("y has ", len, " values for ", rows.size(), " distributions"));
  }
  const char* base = PyArray_BYTES(arr);
  // The stride is in bytes and may be negative: for a reversed view of a packed array it is -8,
  // base points at the view's first element, and row 2 is read at base - 16.
  const npy_intp stride = PyArray_STRIDE(arr, 0);
  return per_row(self, [&](const Distribution& d, std::size_t i) {
    double v;
    // memcpy reads the double without requiring the address to be aligned.
    std::memcpy(&v, base + static_cast<npy_intp>(i) * stride, sizeof v);
    return f(d, v);
  });
}

PyObject* dist_cdf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kCdfDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  return per_row_y(self, a[0], [](const Distribution& d, double y) { return objective::family::cdf(d, y); });
}
PyObject* dist_log_prob(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kLogProbDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  return per_row_y(self, a[0], [](const Distribution& d, double y) { return objective::family::log_prob(d, y); });
}
PyObject* dist_crps(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kCrpsDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  return per_row_y(self, a[0], [](const Distribution& d, double y) { return objective::family::crps(d, y); });
}

PyObject* dist_repr(PyObject* self) {
  const std::string text =
      text::cat("Distributions(family='", family_of(self).name(), "', rows=", rows_of(self).size(), ")");
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyMethodDef distributions_methods[] = {
    {"mean", dist_mean, METH_NOARGS, "mean($self)\n--\n\nThe mean of every row's distribution, ``(rows,)``."},
    {"variance", dist_variance, METH_NOARGS,
     "variance($self)\n--\n\nThe variance of every row's distribution, ``(rows,)``."},
    {"std", dist_std, METH_NOARGS,
     "std($self)\n--\n\nThe standard deviation of every row's distribution, ``(rows,)``."},
    {"quantile", fastcall<dist_quantile>(), METH_FASTCALL | METH_KEYWORDS,
     "quantile($self, q)\n--\n\nThe ``q``-quantile of every row's distribution, ``(rows,)``: the\n"
     "smallest ``y`` with ``cdf(y) >= q`` (an integer for count families);\nNaN outside ``[0, 1]``."},
    {"interval", fastcall<dist_interval>(), METH_FASTCALL | METH_KEYWORDS,
     "interval($self, coverage)\n--\n\nThe central interval holding probability ``coverage``, ``(rows, 2)``\n"
     "as ``[lower, upper]``."},
    {"cdf", fastcall<dist_cdf>(), METH_FASTCALL | METH_KEYWORDS,
     "cdf($self, y)\n--\n\n``P(Y <= y)`` for every row, ``(rows,)``."},
    {"log_prob", fastcall<dist_log_prob>(), METH_FASTCALL | METH_KEYWORDS,
     "log_prob($self, y)\n--\n\nThe log density (log mass for count families) at ``y``, ``(rows,)``."},
    {"crps", fastcall<dist_crps>(), METH_FASTCALL | METH_KEYWORDS,
     "crps($self, y)\n--\n\nThe continuous ranked probability score of ``y``, ``(rows,)``."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only, in keeping with an object whose rows do not
// change after construction.
PyGetSetDef distributions_getset[] = {
    {"family", get_family, nullptr, "The objective naming the family, e.g. ``\"dist:normal\"``.", nullptr},
    {"param_names", get_param_names, nullptr, "The natural parameters' names, in column order of ``params``.",
     nullptr},
    {"params", get_params, nullptr, "The natural parameters, ``(rows, len(param_names))``.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Backs len(). No item slot is set beside it, so single rows cannot be taken by index.
Py_ssize_t dist_length(PyObject* self) { return static_cast<Py_ssize_t>(rows_of(self).size()); }

PyType_Slot distributions_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "The conditional distributions a ``dist:*`` model predicts, one per row\n"
                    "(returned by ``Booster.predict_distribution``).\n\n"
                    "Every summary is vectorized over the rows and returns a ``float64``\n"
                    "array; methods taking ``y`` expect one value per row.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(distributions_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(dist_repr)},
    {Py_sq_length, reinterpret_cast<void*>(dist_length)},
    {Py_tp_methods, distributions_methods},
    {Py_tp_getset, distributions_getset},
    {0, nullptr},
};

// Instantiation from Python is disabled because an object made that way would hold a vector that
// was never constructed. The size given here includes that vector, so the allocator reserves room
// for it.
PyType_Spec distributions_type_def = {
    // The one class that reports the package itself as its module.
    "tarnvelde.Distributions",
    sizeof(PyDistributions),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_SEQUENCE,
    distributions_slots,
};

}  // namespace distributions_local
}  // namespace

Ref wrap_distributions(std::vector<objective::family::Distribution>&& rows) {
  // The type pointer stays null until add_distributions has run; an earlier call ends in
  // RuntimeError rather than a null dereference.
  if (!distributions_local::g_distributions_type) {
    PyErr_SetString(PyExc_RuntimeError, "the Distributions class is not initialised");
    return nullptr;
  }
  auto* tp = reinterpret_cast<PyTypeObject*>(distributions_local::g_distributions_type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (!obj) return nullptr;
  // The allocator returns raw memory, so the vector is constructed in place before anything can
  // release the object and run its destructor. Moving a vector does not throw, so no half-built
  // object can escape from here.
  new (&reinterpret_cast<distributions_local::PyDistributions*>(obj)->rows) std::vector<objective::family::Distribution>(std::move(rows));
  return Ref::steal(obj);
}

int add_distributions(PyObject* module) {
  return add_class(module, distributions_local::g_distributions_type, distributions_local::distributions_type_def, "Distributions");
}

}  // namespace tarnvelde::py

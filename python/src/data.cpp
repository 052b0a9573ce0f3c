// The DMatrix class: two static constructors (`dense`, `csr`), two methods
// that make new matrices (`with_info`, `select_rows`) and read-only
// properties. Every making method converts and borrows its arguments with
// the lock held and runs the core work in the process pool.

#include "data.hpp"

#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "classes.hpp"
#include "info.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/module_util.hpp"
#include "py/numpy.hpp"
#include "py/road.hpp"
#include "text/cat.hpp"

namespace tarnvelde::py {

namespace {
namespace data_local {

// The header comes first so that a PyObject pointer can be cast to this struct. Python allocates
// the memory without running C++ constructors, so wrap_dmatrix constructs `matrix` in place and
// dmatrix_dealloc destroys it by hand.
struct PyDMatrix {
  PyObject_HEAD
  data::DMatrix matrix;
};

// Null until add_dmatrix registers the class. dmatrix_arg tolerates null, but wrap_dmatrix uses
// the pointer directly and so needs registration to have happened.
PyObject* g_dmatrix_type = nullptr;

// Column indices are u32, so no matrix has more columns than this.
constexpr std::uint64_t kMaxColumns = std::uint64_t{1} << 32;

// The cast is unchecked. It relies on Python having matched self to the class for methods and
// getters, and on the type check in dmatrix_arg for arguments.
const data::DMatrix& matrix_of(PyObject* self) { return reinterpret_cast<PyDMatrix*>(self)->matrix; }

// The order matters: the type is read while the object still exists, the matrix is destroyed
// before its memory is freed, and the type is released last. An instance of a heap type owns a
// reference to its type, which would leak without the final decrement.
void dmatrix_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<PyDMatrix*>(self)->matrix.~DMatrix();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

// Row count of the new matrix, for the 2-D base-margin check, then the
// bundle: the same as the core's with_info with that one check first.
Result<data::DMatrix> apply_info(data::DMatrix m, const InfoViews& views) {
  // The row count is read before m is moved on the next line. A failed check returns early, so no
  // metadata is attached.
  if (auto st = views.check_against(m.n_rows()); !st) return fail(std::move(st.error()));
  return data::DMatrix::with_info(std::move(m), views.bundle);
}

// ---- dense ----

const char* const kDenseParams[] = {"data", "missing", "info"};
const FunctionDescription kDenseDesc{"DMatrix", "dense", kDenseParams, 0, 3, {}, 0};

// The spans handed to the pool point into data_arr and the parsed info, so these locals have to
// live until the pool call returns. They do, because the call finishes before this function goes
// on.
PyObject* dmatrix_dense(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!kDenseDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  ReadArray data_arr;
  if (!read_array(a[0], Elem::F32, 2, "data", data_arr)) return nullptr;
  double missing = 0.0;
  if (!extract_f64(a[1], "missing", missing)) return nullptr;
  Info info;
  if (!parse_info(a[2], info)) return nullptr;
  const std::size_t rows = data_arr.dim(0);
  const std::size_t features = data_arr.dim(1);
  std::span<const float> values;
  if (!f32_matrix_slice(data_arr, "data", values)) return nullptr;
  // The cells are 32-bit floats, so the marker is narrowed to the same precision before comparing.
  // Passed as a double, 0.1 equals no float exactly; narrowed, it equals the cells that were
  // stored from 0.1.
  const auto marker = static_cast<float>(missing);
  InfoViews views;
  if (!info_views(info, views)) return nullptr;
  // The matrix is built first and the info applied second, so a problem with the values is
  // reported before a mismatch in the metadata.
  auto out = run_in_process_pool([&]() -> Result<data::DMatrix> {
    auto m = data::DMatrix::from_dense(values, rows, features, marker);
    if (!m) return m;
    return apply_info(std::move(*m), views);
  });
  if (!out) return out.error().raise();
  return wrap_dmatrix(std::move(*out)).release();
}

// ---- csr ----

const char* const kCsrParams[] = {"csr", "n_cols", "info"};
const FunctionDescription kCsrDesc{"DMatrix", "csr", kCsrParams, 0, 3, {}, 0};

// The tuple is (indptr, indices, values), not the (data, indices, indptr) order of SciPy's
// constructor. For example, indptr [0, 2, 2, 3] with indices [0, 3, 1] describes three rows:
// columns 0 and 3 in the first, none in the second, column 1 in the third.
PyObject* dmatrix_csr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!kCsrDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  if (!check_tuple_len(a[0], 3)) return note_while_processing("csr");
  ReadArray indptr_arr;
  ReadArray indices_arr;
  ReadArray values_arr;
  if (!read_array(PyTuple_GET_ITEM(a[0], 0), Elem::I64, 1, "csr", indptr_arr)) return nullptr;
  if (!read_array(PyTuple_GET_ITEM(a[0], 1), Elem::I64, 1, "csr", indices_arr)) return nullptr;
  if (!read_array(PyTuple_GET_ITEM(a[0], 2), Elem::F32, 1, "csr", values_arr)) return nullptr;
  std::uint64_t n_cols = 0;
  if (!extract_u64(a[1], "n_cols", n_cols)) return nullptr;
  // Per-column buffers are sized by n_cols before any entry is read; column
  // indices are u32, so more columns than 2^32 can never be addressed.
  if (n_cols > kMaxColumns) {
    // The limit itself passes, since 2^32 columns have indices 0 to 2^32 - 1; 4294967297 is
    // refused.
    return raise_tarnvelde_error(text::cat("n_cols must be at most ", kMaxColumns, ", got ", n_cols));
  }
  Info info;
  if (!parse_info(a[2], info)) return nullptr;
  std::span<const std::int64_t> indptr;
  std::span<const std::int64_t> indices;
  std::span<const float> values;
  // From here errors name the individual array, whereas the conversions above report under "csr",
  // the argument the caller passed.
  if (!i64_array_slice(indptr_arr, "indptr", indptr)) return nullptr;
  if (!i64_array_slice(indices_arr, "indices", indices)) return nullptr;
  if (!f32_array_slice(values_arr, "values", values)) return nullptr;
  InfoViews views;
  if (!info_views(info, views)) return nullptr;
  auto out = run_in_process_pool([&]() -> Result<data::DMatrix> {
    // The matrix is built with empty info, and the real metadata follows through apply_info. That
    // way the base-margin check comes first, just as it does for `dense`.
    auto m = data::csr_dmatrix_job(indptr, indices, values, static_cast<std::size_t>(n_cols),
                                   data::DMatrixInfo{});
    if (!m) return m;
    return apply_info(std::move(*m), views);
  });
  if (!out) return out.error().raise();
  return wrap_dmatrix(std::move(*out)).release();
}

// ---- with_info ----

const char* const kWithInfoParams[] = {"info"};
const FunctionDescription kWithInfoDesc{"DMatrix", "with_info", kWithInfoParams, 0, 1, {}, 0};

PyObject* dmatrix_with_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kWithInfoDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  Info info;
  if (!parse_info(a[0], info)) return nullptr;
  InfoViews views;
  if (!info_views(info, views)) return nullptr;
  // Holds a reference to self while the lock is released, so that `source`, which points into
  // self, stays valid for the pool.
  Ref keep = Ref::borrow(self);
  const data::DMatrix& source = matrix_of(self);
  // apply_info consumes its matrix, so it gets a clone and the object behind self stays unchanged.
  auto out = run_in_process_pool([&]() -> Result<data::DMatrix> { return apply_info(source.clone(), views); });
  if (!out) return out.error().raise();
  return wrap_dmatrix(std::move(*out)).release();
}

// ---- select_rows ----

const char* const kSelectParams[] = {"rows"};
const FunctionDescription kSelectDesc{"DMatrix", "select_rows", kSelectParams, 0, 1, {}, 0};

PyObject* dmatrix_select_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kSelectDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  ReadArray rows_arr;
  if (!read_array(a[0], Elem::I64, 1, "rows", rows_arr)) return nullptr;
  std::span<const std::int64_t> rows;
  if (!i64_array_slice(rows_arr, "rows", rows)) return nullptr;
  const data::DMatrix& source = matrix_of(self);
  const std::size_t n_rows = source.n_rows();
  // Indices are copied into a separate vector as they are checked, in the order given and with
  // repeats kept. The pool then reads this vector and not the NumPy buffer.
  std::vector<std::uint64_t> picked;
  picked.reserve(rows.size());
  for (const std::int64_t r : rows) {
    // With 5 rows, 0 to 4 pass while 5 and -1 raise: negative indices do not count from the end as
    // they do in Python. The sign is tested before the cast, which would turn -1 into a huge
    // unsigned value.
    if (r < 0 || static_cast<std::uint64_t>(r) >= n_rows) {
      return raise_tarnvelde_error(text::cat("row index ", r, " is out of range for ", n_rows, " rows"));
    }
    picked.push_back(static_cast<std::uint64_t>(r));
  }
  Ref keep = Ref::borrow(self);
  auto out = run_in_process_pool([&]() -> Result<data::DMatrix> { return source.select_rows(picked); });
  if (!out) return out.error().raise();
  return wrap_dmatrix(std::move(*out)).release();
}

// ---- properties ----

// A fresh array shaped by the row-array rule: width count / max(rows, 1).
PyObject* row_array(const std::optional<std::span<const float>>& v, std::size_t rows) {
  // An absent field becomes None, which keeps it distinct from a field that is present but empty.
  if (!v) Py_RETURN_NONE;
  // 300 values over 100 rows give width 3, and 100 values give width 1. Using 1 in place of zero
  // rows avoids a division by zero.
  const std::size_t width = v->size() / (rows > 0 ? rows : 1);
  return copy_shaped(*v, rows, width).release();
}

PyObject* get_num_row(PyObject* self, void*) { return PyLong_FromSize_t(matrix_of(self).n_rows()); }
PyObject* get_num_col(PyObject* self, void*) { return PyLong_FromSize_t(matrix_of(self).n_cols()); }
PyObject* get_label(PyObject* self, void*) {
  const data::DMatrix& m = matrix_of(self);
  return row_array(m.labels(), m.n_rows());
}
PyObject* get_weight(PyObject* self, void*) {
  const data::DMatrix& m = matrix_of(self);
  return row_array(m.weights(), m.n_rows());
}
PyObject* get_base_margin(PyObject* self, void*) {
  const data::DMatrix& m = matrix_of(self);
  return row_array(m.base_margin(), m.n_rows());
}
PyObject* get_label_lower_bound(PyObject* self, void*) {
  const data::DMatrix& m = matrix_of(self);
  return row_array(m.label_lower_bound(), m.n_rows());
}
PyObject* get_label_upper_bound(PyObject* self, void*) {
  const data::DMatrix& m = matrix_of(self);
  return row_array(m.label_upper_bound(), m.n_rows());
}
// These weights belong to columns, so the column count takes the place of the row count: 20
// weights for 20 columns give width 1.
PyObject* get_feature_weights(PyObject* self, void*) {
  const data::DMatrix& m = matrix_of(self);
  return row_array(m.feature_weights(), m.n_cols());
}
PyObject* get_group(PyObject* self, void*) {
  const auto ptr = matrix_of(self).group_ptr();
  if (!ptr) Py_RETURN_NONE;
  // The pointer array holds boundaries, one more than there are groups: [0, 3, 5] yields the sizes
  // [3, 2]. An empty array is handled apart because subtracting 1 from an unsigned zero would wrap
  // around.
  const std::size_t n = ptr->size() > 0 ? ptr->size() - 1 : 0;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* size = PyLong_FromUnsignedLongLong((*ptr)[i + 1] - (*ptr)[i]);
    if (!size) return nullptr;
    // The list takes over the reference to `size`, so it is not released here. If a later item
    // fails, dropping the list frees those already stored.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), size);
  }
  return list.release();
}
// Returns a list even when no column is categorical, unlike `group`, which gives None when absent.
// If columns 1 and 3 of four are categorical, the result is [1, 3].
PyObject* get_categorical(PyObject* self, void*) {
  const auto types = matrix_of(self).feature_types();
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (std::size_t c = 0; c < types.size(); ++c) {
    if (types[c] != data::kCategoricalFeature) continue;
    Ref index = Ref::steal(PyLong_FromSize_t(c));
    // PyList_Append takes its own reference, unlike PyList_SET_ITEM, so `index` stays owned by its
    // Ref and is released at the end of the pass.
    if (!index || PyList_Append(list.get(), index.get()) < 0) return nullptr;
  }
  return list.release();
}

// `dense` and `csr` are static because they create a matrix from nothing; the other two work from
// an existing one and receive it as self.
PyMethodDef dmatrix_methods[] = {
    {"dense", fastcall<dmatrix_dense>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "dense(data, missing, info)\n--\n\n"
     "A dense matrix from a C-contiguous `(rows, features)` array, where\n"
     "values equal to `missing` (any NaN when `missing` is NaN) are absent."},
    {"csr", fastcall<dmatrix_csr>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "csr(csr, n_cols, info)\n--\n\n"
     "A sparse matrix from CSR arrays; absent entries are missing."},
    {"with_info", fastcall<dmatrix_with_info>(), METH_FASTCALL | METH_KEYWORDS,
     "with_info($self, info)\n--\n\n"
     "A copy with the fields present in `info` replaced, sharing this\n"
     "matrix's feature values (so only the metadata is copied)."},
    {"select_rows", fastcall<dmatrix_select_rows>(), METH_FASTCALL | METH_KEYWORDS,
     "select_rows($self, rows)\n--\n\n"
     "The rows `rows`, in that order, with their metadata (query groups\n"
     "only when `rows` lists whole groups, each in row order)."},
    {nullptr, nullptr, 0, nullptr},
};

// No entry has a setter, so the attributes are read-only and a change has to go through
// `with_info`.
PyGetSetDef dmatrix_getset[] = {
    {"num_row", get_num_row, nullptr, nullptr, nullptr},
    {"num_col", get_num_col, nullptr, nullptr, nullptr},
    {"label", get_label, nullptr, nullptr, nullptr},
    {"weight", get_weight, nullptr, nullptr, nullptr},
    {"base_margin", get_base_margin, nullptr, nullptr, nullptr},
    {"label_lower_bound", get_label_lower_bound, nullptr, nullptr, nullptr},
    {"label_upper_bound", get_label_upper_bound, nullptr, nullptr, nullptr},
    {"feature_weights", get_feature_weights, nullptr, nullptr, nullptr},
    {"group", get_group, nullptr, "Query-group sizes, if any.", nullptr},
    {"categorical", get_categorical, nullptr, "Indices of the categorical columns.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot dmatrix_slots[] = {
    {Py_tp_doc, const_cast<char*>("An immutable tarnvelde dataset: features plus labels, weights, margins,\n"
                                  "groups and feature types. Build a changed copy with `with_info`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dmatrix_dealloc)},
    {Py_tp_methods, dmatrix_methods},
    {Py_tp_getset, dmatrix_getset},
    {0, nullptr},
};

// Direct instantiation is disallowed because it would yield an object whose matrix was never
// constructed, and the deallocator would then destroy garbage. The size must cover the whole of
// PyDMatrix.
PyType_Spec dmatrix_type_def = {
    "tarnvelde._tarnvelde.DMatrix",
    sizeof(PyDMatrix),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    dmatrix_slots,
};

}  // namespace data_local
}  // namespace

// The pointer is borrowed and is null before add_dmatrix has run.
PyObject* dmatrix_type() noexcept { return data_local::g_dmatrix_type; }

// On success the pointer refers to the matrix inside obj and stays valid only while obj is
// referenced, so a caller that releases the lock must keep obj alive. On failure it returns null
// with a TypeError that notes the argument name.
const data::DMatrix* dmatrix_arg(PyObject* obj, std::string_view name) {
  if (!data_local::g_dmatrix_type || !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(data_local::g_dmatrix_type))) {
    raise_downcast_error(obj, "DMatrix");
    note_while_processing(name);
    return nullptr;
  }
  return &data_local::matrix_of(obj);
}

Ref wrap_dmatrix(data::DMatrix&& m) {
  auto* tp = reinterpret_cast<PyTypeObject*>(data_local::g_dmatrix_type);
  // The type's own allocator is used so that it matches the free function called in
  // dmatrix_dealloc. It also takes the reference to the type that the deallocator gives back.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (!obj) return nullptr;
  // The fresh memory holds no DMatrix yet, so assignment would be invalid and the matrix is
  // move-constructed in place. This happens after the null check, so a failed allocation leaves
  // `m` untouched.
  new (&reinterpret_cast<data_local::PyDMatrix*>(obj)->matrix) data::DMatrix(std::move(m));
  return Ref::steal(obj);
}

int add_dmatrix(PyObject* module) { return add_class(module, data_local::g_dmatrix_type, data_local::dmatrix_type_def, "DMatrix"); }

}  // namespace tarnvelde::py

/*
 * Turns the Python `info` mapping into the metadata bundle of a matrix in two stages. parse_info
 * looks up and converts each key into an Info, which keeps the arrays and integer lists alive;
 * info_views then points spans at that storage. The Info must therefore outlive the InfoViews and
 * every use of its bundle. check_against comes last, once the matrix's row count is known.
 */
#include "info.hpp"

#include "py/args.hpp"
#include "py/errors.hpp"
#include "text/cat.hpp"

namespace tarnvelde::py {

namespace {

// 1: found (value set), 0: absent (KeyError or None), -1: the lookup failed.
int lookup(PyObject* info, const char* key, Ref& value) {
  Ref k = str(key);
  if (!k) return -1;
  // Only an exact dict takes the direct path; a subclass may override `__getitem__`, so it goes
  // through PyObject_GetItem like any other mapping.
  if (PyDict_CheckExact(info)) {
    PyObject* v = PyDict_GetItemWithError(info, k.get());  // borrowed
    // Null alone is ambiguous: a missing key sets no exception, while a failing hash or comparison
    // does.
    if (!v) return PyErr_Occurred() ? -1 : 0;
    if (v == Py_None) return 0;
    value = Ref::borrow(v);
    return 1;
  }
  PyObject* v = PyObject_GetItem(info, k.get());
  if (!v) {
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
      PyErr_Clear();
      return 0;
    }
    return -1;
  }
  // Taken over before the None test so that the new reference is released in either case; the
  // caller's next reset drops a None left here.
  value = Ref::steal(v);
  if (v == Py_None) return 0;
  return 1;
}

// On failure `out` may hold the items read so far, which is why int_list fills a local vector
// first.
bool u64_list(PyObject* obj, std::vector<std::uint64_t>& out) {
  // A str passes PySequence_Check, so it has to be refused beforehand or it would be read
  // character by character.
  if (PyUnicode_Check(obj)) {
    raise_type_error("a str cannot be read as a sequence of integers");
    return false;
  }
  if (!PySequence_Check(obj)) {
    raise_downcast_error(obj, "Sequence");
    return false;
  }
  return for_each_item(obj, [&](PyObject* item) {
    std::uint64_t v = 0;
    if (!index_to_u64(item, v)) return false;
    out.push_back(v);
    return true;
  });
}

// Needs the conversion's exception to be set already. Returns false so that callers can fail in
// one statement.
bool field_failed(const char* key) {
  raise_from_current(PyExc_TypeError, text::cat("failed to extract field Info.", key));
  note_while_processing("info");
  return false;
}

}  // namespace

bool parse_info(PyObject* info, Info& out) {
  if (info == Py_None) return true;
  Ref value;
  // Clears `value`, which all keys share, before each lookup. Adds the note for lookup failures
  // only; conversion failures get theirs in field_failed.
  auto find = [&](const char* key) -> int {
    value.reset();
    const int r = lookup(info, key, value);
    if (r < 0) note_while_processing("info");
    return r;
  };
  auto one_array = [&](const char* key, int ndim, std::optional<ReadArray>& slot) -> bool {
    const int r = find(key);
    // An absent key (0) is success with the slot left empty; a failed lookup (-1) becomes false.
    if (r <= 0) return r == 0;
    ReadArray a;
    if (!convert_array(value.get(), Elem::F32, ndim, key, false, a)) return field_failed(key);
    slot.emplace(std::move(a));
    return true;
  };
  auto int_list = [&](const char* key, std::optional<std::vector<std::uint64_t>>& slot) -> bool {
    const int r = find(key);
    if (r <= 0) return r == 0;
    std::vector<std::uint64_t> v;
    if (!u64_list(value.get(), v)) return field_failed(key);
    slot.emplace(std::move(v));
    return true;
  };

  // Label and base_margin pass -1 where the others ask for one dimension, because info_views
  // accepts either an array or a matrix for these two.
  if (!one_array("label", -1, out.label)) return false;
  if (!one_array("weight", 1, out.weight)) return false;
  if (!one_array("base_margin", -1, out.base_margin)) return false;
  if (!int_list("group", out.group)) return false;
  {
    const int r = find("label_bounds");
    if (r < 0) return false;
    if (r > 0) {
      // PyTuple_GET_ITEM checks neither type nor length, so this test must come first.
      if (!check_tuple_len(value.get(), 2)) return field_failed("label_bounds");
      ReadArray lower;
      ReadArray upper;
      if (!convert_array(PyTuple_GET_ITEM(value.get(), 0), Elem::F32, 1, "label_bounds", false, lower))
        return field_failed("label_bounds");
      if (!convert_array(PyTuple_GET_ITEM(value.get(), 1), Elem::F32, 1, "label_bounds", false, upper))
        return field_failed("label_bounds");
      out.label_bounds.emplace(std::move(lower), std::move(upper));
    }
  }
  if (!one_array("feature_weights", 1, out.feature_weights)) return false;
  if (!int_list("categorical", out.categorical)) return false;
  return true;
}

// A base margin of shape (50, 2) has 100 values and could pass for one value per row of a 100-row
// matrix; comparing 50 with 100 rejects it. A 1-D margin leaves base_margin_rows empty and passes
// here.
Status InfoViews::check_against(std::size_t n_rows) const {
  if (base_margin_rows && *base_margin_rows != n_rows)
    return fail(Error::dimension_mismatch("base_margin rows", n_rows, *base_margin_rows));
  return {};
}

// May leave `out` partly filled when it returns false, so callers should use it only after
// success.
bool info_views(const Info& info, InfoViews& out) {
  if (info.label) {
    std::span<const float> v;
    std::size_t width = 1;
    if (!f32_array_or_matrix(*info.label, "label", v, width)) return false;
    out.bundle.labels = data::LabelsInfo{v, width};
  }
  if (info.base_margin) {
    std::span<const float> v;
    std::size_t width = 1;
    if (!f32_array_or_matrix(*info.base_margin, "base_margin", v, width)) return false;
    out.bundle.base_margin = v;
    // The bundle gets the margin as a flat span without its width, so the row count is kept
    // separately for check_against.
    if (info.base_margin->ndim() == 2) out.base_margin_rows = info.base_margin->dim(0);
  }
  if (info.label_bounds) {
    std::span<const float> lower;
    std::span<const float> upper;
    if (!f32_array_slice(info.label_bounds->first, "label_lower_bound", lower)) return false;
    if (!f32_array_slice(info.label_bounds->second, "label_upper_bound", upper)) return false;
    out.bundle.label_bounds = data::LabelBoundsInfo{lower, upper};
  }
  if (info.weight) {
    std::span<const float> v;
    if (!f32_array_slice(*info.weight, "weight", v)) return false;
    out.bundle.weights = v;
  }
  if (info.feature_weights) {
    std::span<const float> v;
    if (!f32_array_slice(*info.feature_weights, "feature_weights", v)) return false;
    out.bundle.feature_weights = v;
  }
  if (info.group) out.bundle.group_sizes = std::span<const std::uint64_t>(*info.group);
  if (info.categorical) out.bundle.categorical = std::span<const std::uint64_t>(*info.categorical);
  return true;
}

}  // namespace tarnvelde::py

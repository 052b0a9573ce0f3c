// The OrderedTargetEncoder and FittedTargetEncoder classes. The constructor,
// `encoding` and the getters run with the lock held; fits and transforms run
// in the process pool with the lock released (fits on the training thread,
// so that Ctrl-C stops them); `encode` and `decode` release the lock but
// stay on the calling thread. Both objects are immutable.

#include "target_encoder.hpp"

#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "classes.hpp"
#include "data.hpp"
#include "interruptible.hpp"
#include "json/record.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/module_util.hpp"
#include "py/numpy.hpp"
#include "py/road.hpp"
#include "text/cat.hpp"

namespace tarnvelde::py {

namespace {
namespace target_encoder_local {

using data::FittedTargetStats;
using data::OrderedTargetStats;

// The header must come first so that a PyObject* can be cast to this struct. `settings` is a C++
// object inside memory that Python allocates: ordered_new_body constructs it in place and
// destroy_instance destroys it by hand.
struct PyOrderedEncoder {
  PyObject_HEAD
  OrderedTargetStats settings;
};

// Same layout rule as above; here wrap_fitted_encoder does the in-place construction.
struct PyFittedEncoder {
  PyObject_HEAD
  FittedTargetStats stats;
};

// Both pointers are null until the add_ functions at the end of the file register the classes.
// Code that can run without a registered class tests for null first.
PyObject* g_ordered_type = nullptr;
PyObject* g_fitted_type = nullptr;

// The cast is unchecked, so `self` must already be known to be an OrderedTargetEncoder: Python
// ensures it for methods, and ordered_encoder_arg tests it for arguments. The reference is valid
// only while `self` is alive.
const OrderedTargetStats& settings_of(PyObject* self) {
  return reinterpret_cast<PyOrderedEncoder*>(self)->settings;
}
const FittedTargetStats& stats_of(PyObject* self) { return reinterpret_cast<PyFittedEncoder*>(self)->stats; }

// Frees a heap-type instance after `destroy` has run the member's destructor.
template <class Obj, class Member>
void destroy_instance(PyObject* self, Member Obj::*member) {
  // The type is read before the object is freed because it is still needed for the free function
  // and for the final decrement.
  PyTypeObject* tp = Py_TYPE(self);
  using T = Member;
  (reinterpret_cast<Obj*>(self)->*member).~T();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  // An instance of a heap type owns a reference to its type. It is dropped last, since this may be
  // the reference that keeps the type alive; omitting it would leak one type reference per
  // instance.
  Py_DECREF(tp);
}

void ordered_dealloc(PyObject* self) { destroy_instance(self, &PyOrderedEncoder::settings); }
void fitted_dealloc(PyObject* self) { destroy_instance(self, &PyFittedEncoder::stats); }

// The column list: a sequence (not a str) of integers from 0 to 2^64 - 1,
// each through its index conversion. False with the error set and the note
// for `name` added.
bool column_list(PyObject* obj, std::string_view name, std::vector<std::uint64_t>& out) {
  // Wrapping the checks in one lambda gives every failure a single exit, so the note naming the
  // argument is added in one place.
  const bool ok = [&] {
    if (PyUnicode_Check(obj)) {
      raise_type_error("Can't extract `str` to `Vec`");
      return false;
    }
    // Refuses iterables that are not sequences, such as generators and sets.
    if (!PySequence_Check(obj)) {
      raise_downcast_error(obj, "Sequence");
      return false;
    }
    return for_each_item(obj, [&](PyObject* item) {
      std::uint64_t v = 0;
      if (!index_to_u64(item, v)) return false;
      // Values are appended as they convert, so a failure leaves the earlier ones behind: [3, 1,
      // "x"] fails with 3 and 1 in `out`. Callers must discard `out` on false.
      out.push_back(v);
      return true;
    });
  }();
  if (!ok) note_while_processing(name);
  return ok;
}

// ---- OrderedTargetEncoder ----

const char* const kNewKeywords[] = {"prior_weight", "prior", "permutations", "seed", "target"};
// The order of the names fixes the slots: a[0] is prior_weight and a[4] is target. Reordering one
// without the other would mix up the settings.
const FunctionDescription kNewDesc{"OrderedTargetEncoder", "__new__", {}, 0, 0, kNewKeywords, 5};
const char* const kFitParams[] = {"data", "columns", "label"};
// Only the first two parameters are required; an omitted label leaves a[2] null.
const FunctionDescription kFitDesc{"OrderedTargetEncoder", "fit_transform", kFitParams, 0, 2, {}, 0};

// Converts and validates all settings before allocating the object. An early return therefore
// never leaves an instance whose `settings` was not constructed, which ordered_dealloc would then
// destroy.
PyObject* ordered_new_body(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[5];
  if (!kNewDesc.extract_tuple_dict(args, kwargs, a)) return nullptr;
  OrderedTargetStats settings;
  if (!extract_f64(a[0], "prior_weight", settings.prior_weight)) return nullptr;
  // None leaves `settings.prior` as it was default-constructed, which is not the same as passing
  // 0.0: that value is assigned explicitly.
  if (a[1] != Py_None) {
    double prior = 0.0;
    if (!extract_f64(a[1], "prior", prior)) return nullptr;
    settings.prior = prior;
  }
  if (!extract_u64(a[2], "permutations", settings.permutations)) return nullptr;
  if (!extract_u64(a[3], "seed", settings.seed)) return nullptr;
  std::string target;
  if (!extract_str(a[4], "target", target)) return nullptr;
  // The match is exact and case-sensitive, so "Binary" is rejected and quoted back in the message.
  if (target == "regression") {
    settings.target = data::TargetKind::Regression;
  } else if (target == "binary") {
    settings.target = data::TargetKind::Binary;
  } else {
    return raise_tarnvelde_error(
        text::cat("target must be \"regression\" or \"binary\", got ", json::quoted_literal(target)));
  }
  // `settings` is moved from here; only `*checked` may be used after this point.
  auto checked = run_locked([&] { return OrderedTargetStats::validate(std::move(settings)); });
  if (!checked) return checked.error().raise();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (!obj) return nullptr;
  // tp_alloc returns zeroed memory, not a live C++ object, so assigning to the member would be
  // undefined. Placement new starts its lifetime.
  new (&reinterpret_cast<PyOrderedEncoder*>(obj)->settings) OrderedTargetStats(std::move(*checked));
  return obj;
}

// C++ exceptions must not unwind through the interpreter's C frames, so running out of memory is
// turned into MemoryError at this boundary.
PyObject* ordered_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    return ordered_new_body(type, args, kwargs);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// Collects the arguments under the lock, hands the fit to run_interruptible, then wraps the two
// halves of its result as Python objects.
PyObject* fit_transform_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!kFitDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const data::DMatrix* matrix = dmatrix_arg(a[0], "data");
  if (!matrix) return nullptr;
  std::vector<std::uint64_t> columns;
  if (!column_list(a[1], "columns", columns)) return nullptr;
  // The label array stays borrowed (read-only) until this call returns.
  ReadArray label_arr;
  // An empty optional stands for no label argument. A label array with zero rows still fills it,
  // so the core can tell the two apart.
  std::optional<std::span<const float>> labels;
  // An omitted label is a null slot and an explicit None is Py_None; both mean the same here.
  if (a[2] && a[2] != Py_None) {
    if (!read_array(a[2], Elem::F32, 1, "label", label_arr)) return nullptr;
    std::span<const float> values;
    if (!f32_array_slice(label_arr, "label", values)) return nullptr;
    labels = values;
  }
  // The reference stays valid during the fit because the caller holds `self` for the whole call.
  const OrderedTargetStats& settings = settings_of(self);
  // The core receives the stop signal so that a long fit can end early. Everything the lambda
  // captures lives in this frame or is held by the arguments until the call returns.
  auto fit = run_interruptible([&](const util::StopSignal& stop) {
    return data::check_finite_target_labels(settings, *matrix, columns, labels, stop);
  });
  if (!fit) return fit.error().raise();
  // Both results are moved out of `fit`. If wrapping the second fails, `encoded` releases the
  // matrix object already built.
  Ref encoded = wrap_dmatrix(std::move(fit->first));
  if (!encoded) return nullptr;
  Ref fitted = wrap_fitted_encoder(std::move(fit->second));
  if (!fitted) return nullptr;
  // PyTuple_Pack takes its own references, so the two Refs still drop theirs on return.
  return PyTuple_Pack(2, encoded.get(), fitted.get());
}

// The same boundary as ordered_new, for allocations made while converting arguments.
PyObject* fit_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    return fit_transform_body(self, args, nargs, kwnames);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// The null entry ends the table. The type's method descriptors point into it, so it must have
// static storage.
PyMethodDef ordered_methods[] = {
    {"fit_transform", fastcall<fit_transform>(), METH_FASTCALL | METH_KEYWORDS,
     "fit_transform($self, data, columns, label=None)\n--\n\n"
     "Fits ordered target statistics of the categorical `columns` of `data` on\n"
     "`label` (one float32 per row; None: the matrix's own labels) and returns\n"
     "`(encoded DMatrix, FittedTargetEncoder)`."},
    {nullptr, nullptr, 0, nullptr},
};

// The {0, nullptr} entry ends the slot list. There is no tp_init, so all construction happens in
// ordered_new.
PyType_Slot ordered_slots[] = {
    {Py_tp_doc, const_cast<char*>("OrderedTargetEncoder(*, prior_weight, prior, permutations, seed, target)\n--\n\n"
                                  "An unfitted ordered target-statistics encoder.")},
    {Py_tp_new, reinterpret_cast<void*>(ordered_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ordered_dealloc)},
    {Py_tp_methods, ordered_methods},
    {0, nullptr},
};

// Without the base-type flag Python code cannot subclass this type. The GC flag is absent as well,
// so a member that refers to Python objects would need that flag and a traverse function.
PyType_Spec ordered_type_def = {
    "tarnvelde._tarnvelde.OrderedTargetEncoder",
    sizeof(PyOrderedEncoder),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    ordered_slots,
};

// ---- FittedTargetEncoder ----

const char* const kTransformParams[] = {"data"};
const FunctionDescription kTransformDesc{"FittedTargetEncoder", "transform", kTransformParams, 0, 1, {}, 0};
const char* const kEncodingParams[] = {"column", "code"};
const FunctionDescription kEncodingDesc{"FittedTargetEncoder", "encoding", kEncodingParams, 0, 2, {}, 0};
// `encode` takes no arguments, which is why fitted_encode can pass a null slot array.
const FunctionDescription kEncodeDesc{"FittedTargetEncoder", "encode", {}, 0, 0, {}, 0};
const char* const kDecodeParams[] = {"data"};
const FunctionDescription kDecodeDesc{"FittedTargetEncoder", "decode", kDecodeParams, 0, 1, {}, 0};

PyObject* fitted_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kTransformDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const data::DMatrix* matrix = dmatrix_arg(a[0], "data");
  if (!matrix) return nullptr;
  const FittedTargetStats& stats = stats_of(self);
  // The lambda only reads `stats` and the matrix. Both belong to objects the caller holds for the
  // length of the call, so they outlive the work done without the lock.
  auto out = run_in_process_pool([&] { return stats.transform(*matrix); });
  if (!out) return out.error().raise();
  // If wrapping fails, the empty Ref releases a null pointer and its exception reaches the caller.
  return wrap_dmatrix(std::move(*out)).release();
}

PyObject* fitted_encoding(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!kEncodingDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  std::uint64_t column = 0;
  if (!extract_u64(a[0], "column", column)) return nullptr;
  std::uint64_t code = 0;
  if (!extract_u64(a[1], "code", code)) return nullptr;
  // The code is extracted as 64 bits and must fit in 32. 4294967295 passes; 4294967296 raises
  // here, because the cast below would wrap it to 0 and answer for the wrong category.
  if (code > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return note_while_processing("code");
  }
  const std::optional<float> value = stats_of(self).encoding(column, static_cast<std::uint32_t>(code));
  if (!value) Py_RETURN_NONE;
  // Widening a float to double is exact, so a stored 0.1f shows in Python as 0.10000000149011612.
  return PyFloat_FromDouble(static_cast<double>(*value));
}

PyObject* fitted_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!kEncodeDesc.extract_fastcall(args, nargs, kwnames, nullptr)) return nullptr;
  const FittedTargetStats& stats = stats_of(self);
  std::string text;
  // A Python exception cannot be set without the lock, so the failure is carried out of the block
  // in this flag and raised once `nogil` has gone out of scope.
  bool out_of_memory = false;
  {
    AllowThreads nogil;
    try {
      text = stats.serialize();
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  }
  if (out_of_memory) return PyErr_NoMemory();
  // The bytes object copies the text, so `text` may die with this frame. The explicit length means
  // no terminator is relied on.
  return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Reads and checks a document; a failed check becomes a JSON error (with no
// position) carrying the check's whole text.
Result<FittedTargetStats> decode_document(std::string_view bytes) {
  // Two stages: parsing, whose error is passed on unchanged, then validation of the parsed table.
  // A table that parses but fails validation never becomes an encoder.
  auto stored = FittedTargetStats::deserialize(bytes);
  if (!stored) return fail(std::move(stored.error()));
  auto checked = data::validate_target_stats(std::move(*stored));
  if (!checked) return fail(Error::json(json::JsonError{checked.error().to_string(), 0, 0}));
  return checked;
}

PyObject* fitted_decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kDecodeDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  if (!PyBytes_Check(a[0])) {
    raise_downcast_error(a[0], "PyBytes");
    return note_while_processing("data");
  }
  // Bytes objects are immutable and `a[0]` is held by the call, so the
  // buffer stays put while the lock is released.
  const std::string_view bytes(PyBytes_AS_STRING(a[0]), static_cast<std::size_t>(PyBytes_GET_SIZE(a[0])));
  // The optional allows the result to be created inside the block. It stays empty after bad_alloc,
  // so `out_of_memory` must be tested before it is dereferenced.
  std::optional<Result<FittedTargetStats>> decoded;
  bool out_of_memory = false;
  {
    AllowThreads nogil;
    try {
      decoded.emplace(decode_document(bytes));
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  }
  if (out_of_memory) return PyErr_NoMemory();
  if (!*decoded) return raise_core(std::move(decoded->error()));
  // The first dereference opens the optional, the second the Result inside it.
  return wrap_fitted_encoder(std::move(**decoded)).release();
}

PyObject* get_prior(PyObject* self, void*) { return PyFloat_FromDouble(static_cast<double>(stats_of(self).prior)); }

PyObject* get_columns(PyObject* self, void*) {
  const auto& columns = stats_of(self).columns;
  // PyList_New fills the list with null slots. Returning early is still fine, because deallocating
  // a list skips null entries.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(columns.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLongLong(columns[i].column);
    if (!v) return nullptr;
    // PyList_SET_ITEM takes over the reference to `v`, so no decrement follows.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list.release();
}

// `decode` is static: it is called on the class and ignores its first C argument.
PyMethodDef fitted_methods[] = {
    {"transform", fastcall<fitted_transform>(), METH_FASTCALL | METH_KEYWORDS,
     "transform($self, data)\n--\n\n`data` with the encoded columns replaced by their statistics."},
    {"encoding", fastcall<fitted_encoding>(), METH_FASTCALL | METH_KEYWORDS,
     "encoding($self, column, code)\n--\n\n"
     "The statistic of category `code` in `column` (the prior for a code the\n"
     "fit never saw), or None when `column` is not encoded."},
    {"encode", fastcall<fitted_encode>(), METH_FASTCALL | METH_KEYWORDS,
     "encode($self)\n--\n\nThe fitted statistics as a compact JSON document, UTF-8 bytes."},
    {"decode", fastcall<fitted_decode>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "decode(data)\n--\n\nReads the JSON document `encode` writes."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only.
PyGetSetDef fitted_getset[] = {
    {"prior", get_prior, nullptr, nullptr, nullptr},
    {"columns", get_columns, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot fitted_slots[] = {
    {Py_tp_doc, const_cast<char*>("Fitted ordered target statistics over a whole training matrix.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(fitted_dealloc)},
    {Py_tp_methods, fitted_methods},
    {Py_tp_getset, fitted_getset},
    {0, nullptr},
};

// Instantiation from Python is disallowed, so instances come from wrap_fitted_encoder, which
// constructs `stats` before anyone can see the object.
PyType_Spec fitted_type_def = {
    "tarnvelde._tarnvelde.FittedTargetEncoder",
    sizeof(PyFittedEncoder),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    fitted_slots,
};

}  // namespace target_encoder_local
}  // namespace

const data::OrderedTargetStats* ordered_encoder_arg(PyObject* obj) {
  // The null test must come first, since PyObject_TypeCheck would dereference the type.
  if (!target_encoder_local::g_ordered_type || !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(target_encoder_local::g_ordered_type))) {
    raise_downcast_error(obj, "OrderedTargetEncoder");
    return nullptr;
  }
  return &target_encoder_local::settings_of(obj);
}

// Returns an empty Ref with an exception set on failure. `stats` is moved from only once the
// allocation has succeeded. The lock must be held.
Ref wrap_fitted_encoder(data::FittedTargetStats&& stats) {
  if (!target_encoder_local::g_fitted_type) {
    PyErr_SetString(PyExc_RuntimeError, "the FittedTargetEncoder class is not initialised");
    return nullptr;
  }
  auto* tp = reinterpret_cast<PyTypeObject*>(target_encoder_local::g_fitted_type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (!obj) return nullptr;
  new (&reinterpret_cast<target_encoder_local::PyFittedEncoder*>(obj)->stats) data::FittedTargetStats(std::move(stats));
  // The allocation already returned an owned reference, so it is adopted without another
  // increment.
  return Ref::steal(obj);
}

// Must run before any code that checks for or creates these objects, because it is handed
// `g_ordered_type` to fill.
int add_ordered_target_encoder(PyObject* module) {
  return add_class(module, target_encoder_local::g_ordered_type, target_encoder_local::ordered_type_def, "OrderedTargetEncoder");
}

int add_fitted_target_encoder(PyObject* module) {
  return add_class(module, target_encoder_local::g_fitted_type, target_encoder_local::fitted_type_def, "FittedTargetEncoder");
}

}  // namespace tarnvelde::py

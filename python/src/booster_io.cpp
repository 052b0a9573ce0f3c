// Booster persistence and slicing: load (static), save and slice. Arguments
// are converted with the lock held; decoding, encoding and slicing run in
// the process pool.

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "booster.hpp"
#include "json/record.hpp"
#include "model/format.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/road.hpp"
#include "text/cat.hpp"

namespace tarnvelde::py {

namespace {

using model::BoostedModel;
using model::ModelFormat;

// The format of a name, by exact match; ValueError for any other text,
// "auto" included.
bool parse_model_format(std::string_view name, ModelFormat& out) {
  // The message below repeats these names by hand, so a new format has to be added in both places.
  // Load and save share the table, so "lightgbm" gets through here for a save too, and m.save
  // decides what becomes of it.
  static constexpr std::pair<std::string_view, ModelFormat> kNames[] = {
      {"binary", ModelFormat::Binary},
      {"json", ModelFormat::Json},
      {"xgboost-json", ModelFormat::XgboostJson},
      {"xgboost-ubjson", ModelFormat::XgboostUbjson},
      {"lightgbm", ModelFormat::LightgbmText},
  };
  for (const auto& [n, f] : kNames) {
    if (n == name) {
      out = f;
      return true;
    }
  }
  raise_value_error(text::cat("unknown model format ", json::quoted_literal(name),
                              "; expected \"binary\", \"json\", \"xgboost-json\", \"xgboost-ubjson\" or (to load) "
                              "\"lightgbm\""));
  // The Python exception is already set and `out` is left unwritten, so a caller must return
  // nullptr without reading it.
  return false;
}

constexpr std::string_view kUnrecognized =
    "unrecognized model format: the bytes match none of tarnvelde's binary and JSON formats, XGBoost's JSON and "
    "UBJSON, and LightGBM's text format; pass an explicit format to decode them as one";

// The order of names fixes the argument slots: a[0] is data and a[1] is format in booster_load.
// Reordering or adding a name means changing the size of `a` and its indexes too.
const char* const kLoadParams[] = {"data", "format"};
const FunctionDescription kLoadDesc{"Booster", "load", kLoadParams, 0, 2, {}, 0};
const char* const kSaveParams[] = {"format"};
const FunctionDescription kSaveDesc{"Booster", "save", kSaveParams, 0, 1, {}, 0};
const char* const kSliceParams[] = {"begin", "end", "step"};
const FunctionDescription kSliceDesc{"Booster", "slice", kSliceParams, 0, 3, {}, 0};

}  // namespace

PyObject* booster_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!kLoadDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  // A bytearray is refused as well: its contents could change while the pool reads them, whereas
  // bytes objects are immutable.
  if (!PyBytes_Check(a[0])) {
    raise_downcast_error(a[0], "PyBytes");
    note_while_processing("data");
    return nullptr;
  }
  std::string name;
  if (!extract_str(a[1], "format", name)) return nullptr;
  // `a[0]` is borrowed from the call's arguments, so the buffer stays put
  // for the whole call.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(a[0])),
                                            static_cast<std::size_t>(PyBytes_GET_SIZE(a[0])));
  ModelFormat format;
  // "auto" has to be caught before the table lookup, which would raise ValueError for it. Sniffing
  // runs here on the calling thread, ahead of the pool.
  if (name == "auto") {
    const auto found = model::sniff_model_format(bytes);
    if (!found) return model_format_error_lazy(std::string(kUnrecognized)).raise();
    format = *found;
  } else if (!parse_model_format(name, format)) {
    return nullptr;
  }
  // The closure captures `bytes` and `format` by reference, which works because the call waits for
  // its result. It reports failure as an error value, and the Python exception is raised from that
  // after the call returns.
  auto loaded = run_in_process_pool([&]() -> Result<std::shared_ptr<const BoostedModel>> {
    auto m = BoostedModel::load(bytes, format);
    if (!m) return fail(std::move(m.error()));
    return std::make_shared<const BoostedModel>(std::move(*m));
  });
  if (!loaded) return loaded.error().raise();
  return wrap_booster(std::move(*loaded)).release();
}

PyObject* booster_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kSaveDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  std::string name;
  if (!extract_str(a[0], "format", name)) return nullptr;
  ModelFormat format;
  if (!parse_model_format(name, format)) return nullptr;
  // `m` refers into `self`, which the caller's reference keeps alive until the method returns.
  const BoostedModel& m = booster_model(self);
  auto bytes = run_in_process_pool([&] { return m.save(format); });
  if (!bytes) return bytes.error().raise();
  // This copies the encoded buffer into a new bytes object, so the encoded model briefly exists
  // twice.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                   static_cast<Py_ssize_t>(bytes->size()));
}

PyObject* booster_slice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!kSliceDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t step = 0;
  // The `||` chain stops at the first argument that fails to convert, so one exception is pending
  // at most. Whether the three values make a usable slice is left to m.slice.
  if (!extract_u64(a[0], "begin", begin) || !extract_u64(a[1], "end", end) || !extract_u64(a[2], "step", step)) {
    return nullptr;
  }
  const BoostedModel& m = booster_model(self);
  // The slice becomes a separate model with its own shared pointer; `m` is const and stays as it
  // was.
  auto sliced = run_in_process_pool([&]() -> Result<std::shared_ptr<const BoostedModel>> {
    auto s = m.slice(begin, end, step);
    if (!s) return fail(std::move(s.error()));
    return std::make_shared<const BoostedModel>(std::move(*s));
  });
  if (!sliced) return sliced.error().raise();
  return wrap_booster(std::move(*sliced)).release();
}

}  // namespace tarnvelde::py

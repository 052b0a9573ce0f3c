// Booster.to_compact and Booster.size_report: the compact encoding of the
// model and the size report, both run in the process pool.

#include "booster.hpp"
#include "compact_model.hpp"
#include "dicts.hpp"
#include "model/compact/compact_model.hpp"
#include "model/compact/size_report.hpp"
#include "py/road.hpp"

namespace tarnvelde::py {

// The lambda reads only the native model; the Python wrapper is made once the pool call has
// returned, and release() hands its reference to the caller.
PyObject* booster_to_compact(PyObject* self, PyObject*) {
  const model::BoostedModel& m = booster_model(self);
  auto compact = run_in_process_pool([&] { return model::compact::CompactModel::from_model(m); });
  if (!compact) return compact.error().raise();
  return wrap_compact_model(std::move(*compact)).release();
}

PyObject* booster_size_report(PyObject* self, PyObject*) {
  const model::BoostedModel& m = booster_model(self);
  // The report is finished before the dictionary is created, so a failed computation has no Python
  // object to undo.
  auto report = run_in_process_pool([&] { return m.size_report(); });
  if (!report) return report.error().raise();
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  const std::pair<const char*, std::uint64_t> fields[] = {
      {"native_bytes", report->native_bytes}, {"compact_bytes", report->compact_bytes},
      {"trees", report->trees},               {"splits", report->splits},
      {"leaves", report->leaves},             {"used_features", report->used_features},
      {"thresholds", report->thresholds},     {"leaf_values", report->leaf_values},
  };
  // On a failed insert the Ref drops the half-built dictionary, so the caller gets either all
  // eight keys or an error.
  for (const auto& [key, value] : fields) {
    if (!dict_set_u64(dict.get(), key, value)) return nullptr;
  }
  return dict.release();
}

}  // namespace tarnvelde::py

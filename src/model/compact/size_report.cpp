/*
 * Measures one model in both encodings: it builds the compact model for its byte size and table
 * counts, walks the booster's own nodes for splits and leaves, then encodes the native format just
 * for its length.
 */
#include "model/compact/size_report.hpp"

#include "model/compact/compact_model.hpp"
#include "model/format.hpp"
#include "model/model.hpp"

namespace tarnvelde::model {

Result<SizeReport> BoostedModel::size_report() const {
  // The compact refusal comes first, so a model both formats refuse reports it.
  SizeReport report;
  {
    auto compact = compact::CompactModel::from_model(*this);
    if (!compact) return fail(std::move(compact.error()));
    report.compact_bytes = compact->size_bytes();
    report.trees = compact->num_trees();
    report.used_features = compact->dictionaries().size();
    report.thresholds = compact->num_thresholds();
    report.leaf_values = compact->num_leaf_values();
  }
  std::uint64_t nodes = 0;
  // Bounded by the compact model's tree count, so splits and leaves cover the same trees as the
  // compact figures.
  for (std::size_t t = 0; t < report.trees; ++t) {
    for (const tree::Node& n : trees_[t].nodes) {
      ++nodes;
      if (!n.is_leaf()) ++report.splits;
    }
  }
  report.leaves = nodes - report.splits;
  auto native = encode_native_model(*this);
  if (!native) return fail(std::move(native.error()));
  report.native_bytes = native->size();
  return report;
}

}  // namespace tarnvelde::model

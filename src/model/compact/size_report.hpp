#pragma once
// The model size report: the native format's byte size beside the compact
// encoding's, with the counts that explain the compact size
// (BoostedModel::size_report).

#include <cstdint>

namespace tarnvelde::model {

struct SizeReport {
  std::uint64_t native_bytes = 0;   // the model saved in the binary format
  std::uint64_t compact_bytes = 0;  // the compact encoding
  std::uint64_t trees = 0;          // trees the compact model holds (up to best_iteration)
  std::uint64_t splits = 0;         // split nodes of those trees
  std::uint64_t leaves = 0;         // their other nodes
  std::uint64_t used_features = 0;  // features some split tests
  std::uint64_t thresholds = 0;     // dictionary entries: thresholds plus category sets
  std::uint64_t leaf_values = 0;    // distinct leaf values

  friend bool operator==(const SizeReport&, const SizeReport&) = default;
};

}  // namespace tarnvelde::model

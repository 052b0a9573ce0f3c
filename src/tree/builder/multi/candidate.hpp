#pragma once
// The best split of one vector-leaf node: both sides' per-output sums, the
// rule, the gain and the feature.

#include <cstdint>
#include <vector>

#include "tree/builder/split.hpp"
#include "tree/hist/mod.hpp"

namespace tarnvelde::tree::builder::multi {

// (G, H) per output; the entry of output k is at index k.
using OutputSums = std::vector<hist::HistogramBin>;

struct MultiSplitCandidate {
  OutputSums first;   // the first side
  OutputSums second;  // the second side
  // Numeric: the first side holds the bins up to and including the cut bin
  // (BinThreshold) or no bin at all (MissingOnly). Categorical: the second
  // side's categories, ascending.
  SplitRule rule;
  float gain = 0.0f;
  std::uint32_t feature = 0;
  std::uint8_t default_left = 0;  // 1: rows missing the feature are on the first side

  // The start of every search and the result of a node without a
  // positive-gain split.
  static MultiSplitCandidate none() { return MultiSplitCandidate{}; }

  // Takes `other` when it wins: a finite gain that is greater, or not
  // smaller when other's feature is lower. Equal gains go to the lower
  // feature index.
  void keep_better(MultiSplitCandidate&& other);
};

// The recording rule inside one feature's search: whether a candidate of
// `feature` with gain `gain` replaces `best`. Infinite gains never do.
bool records(float gain, std::uint32_t feature, const MultiSplitCandidate& best) noexcept;

}  // namespace tarnvelde::tree::builder::multi

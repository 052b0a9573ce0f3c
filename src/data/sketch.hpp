#pragma once
// Weighted quantile sketch of one numeric column.
//
// The sketch buffers (value, weight) pairs, sorts and compresses the buffer
// into a rank summary when it fills, and folds summaries into a stack of
// levels of bounded size (a binary counter of summaries), so its memory stays
// bounded whatever the column length. Every summary entry bounds the
// weighted rank of its value from below and above; merging adds the bounds
// across, pruning keeps entries at evenly spaced ranks, and `finish` picks
// the cut values at ranks j * W / max_cuts.
//
// Arithmetic is single precision unless a step says otherwise; the results
// are fixed bit for bit, so the expressions below keep their exact order.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/sort.hpp"

namespace tarnvelde::data {

struct SketchEntry {
  float rmin;   // lower bound of the weight strictly below `value`
  float rmax;   // upper bound of the weight at or below `value`
  float wmin;   // weight of `value` (a lower bound after merges)
  float value;
};

// A summary: entries in increasing value order, no value twice.
class SketchSummary {
 public:
  std::vector<SketchEntry> entries;

  std::size_t size() const noexcept { return entries.size(); }
  bool empty() const noexcept { return entries.empty(); }
  void clear() noexcept { entries.clear(); }

  // Replaces this summary by its combination with `other`. The merged list
  // is written into `scratch`, which is then exchanged with this summary's
  // buffer. With `may_split`, summaries of at least kMergeSplitMin entries
  // each (and no NaN) are merged in two halves, in parallel when the pool
  // running the call has more than one worker; the result is always that of
  // `merge_sequential`.
  void merge(const SketchSummary& other, std::vector<SketchEntry>& scratch, bool may_split);

  // Reduces this summary in place to at most m entries.
  void prune(std::uint64_t m);
};

// Smallest summary size (of both inputs) at which a merge is split.
inline constexpr std::size_t kMergeSplitMin = 256;

// The merge of a and b (repair pass included) written into `out`.
void merge_sequential(std::span<const SketchEntry> a, std::span<const SketchEntry> b,
                      std::vector<SketchEntry>& out);

// The same merge computed as two independent halves (the split at a.size()/2,
// `parallel` runs them on the pool), then one repair pass. Both inputs must
// be non-empty and NaN-free. Equal to merge_sequential bit for bit.
void merge_split(std::span<const SketchEntry> a, std::span<const SketchEntry> b,
                 std::vector<SketchEntry>& out, bool parallel);

// The level size of a sketch of n values.
std::uint64_t sketch_limit(std::uint64_t n, std::uint64_t max_bin);

// The radix buffers a sketch borrows from its caller's scratch.
struct SketchRadixBuffers {
  std::vector<ValueWeight> pair_copy;
  std::vector<std::uint32_t> pair_counts;
  std::vector<std::uint32_t> keys;
  std::vector<std::uint32_t> key_copy;
  std::vector<std::uint32_t> key_counts;
};

// Largest `n_pushed` for which the unit-weight sort paths count in f32.
inline constexpr std::uint64_t kUnitWeightMaxPushed = 1ull << 24;

class WeightedSketch {
 public:
  // An empty sketch that borrows the radix buffers of `scratch` (they are
  // handed back by into_scratch).
  WeightedSketch(std::uint64_t max_cuts, std::uint64_t limit, bool unit_weight_hint,
                 SketchRadixBuffers& scratch);

  WeightedSketch(const WeightedSketch&) = delete;
  WeightedSketch& operator=(const WeightedSketch&) = delete;

  // Adds one value; a weight of 0 (either sign) drops it.
  void push(float value, float weight) {
    if (weight == 0.0f) return;
    ++n_pushed_;
    if (!buffer_.empty() && buffer_.back().value == value) {
      buffer_.back().weight += weight;
      return;
    }
    if (buffer_.size() >= buffer_cap_) sort_and_compress();
    buffer_.push_back(ValueWeight{value, weight});
  }

  // The open buffer and the entry count, for feeders that fold entries in by
  // their own rule (training/sketch_entries.hpp).
  std::vector<ValueWeight>& open_buffer() noexcept { return buffer_; }
  void count_entry() noexcept { ++n_pushed_; }

  // Adds a whole column, sorted ascending by value in total order; only on a
  // sketch that has received nothing else.
  void push_sorted_batch(std::span<const ValueWeight> pairs);

  // Adds, with weight 1 each, the values of column[0..len) that are present
  // (not NaN when `missing` is NaN, else not equal to it; every value when
  // `all_present`), and closes the last buffer: the state push(v, 1) gives
  // value by value followed by sort_and_compress. Only on a sketch with the
  // unit-weight hint that has received nothing else, and with fewer than
  // kUnitWeightMaxPushed present values, so that every rank stays an exact
  // integer.
  void push_unit_column(const float* column, std::uint64_t len, float missing, bool all_present);

  // Sorts and compresses the buffer into `temp` and pushes it into the levels.
  void sort_and_compress();

  // Carries `temp` into the levels.
  void push_summary();

  // Whether merges of large levels may be split over two workers (on by
  // default; off where every worker already sketches columns of its own,
  // since a split merge costs more work than one walk). The cuts are the
  // same either way.
  void set_split_merges(bool on) noexcept { split_merges_ = on; }

  // Appends the cut values, strictly increasing, to `out`.
  void finish(std::vector<float>& out);

  // Hands the radix buffers back to `scratch`; the sketch is spent.
  void into_scratch(SketchRadixBuffers& scratch);

  std::uint64_t n_pushed() const noexcept { return n_pushed_; }
  std::uint64_t limit() const noexcept { return limit_; }
  std::uint64_t max_cuts() const noexcept { return max_cuts_; }
  std::span<const ValueWeight> buffer() const noexcept { return buffer_; }
  std::span<const SketchSummary> levels() const noexcept { return levels_; }
  const SketchSummary& temp() const noexcept { return temp_; }

 private:
  void compress_sorted_pairs();
  void compress_sorted_keys();
  template <class Present>
  void push_unit_values(const float* column, std::uint64_t len, Present present);
  void flush_unit_keys();

  std::vector<ValueWeight> buffer_;
  std::vector<SketchSummary> levels_;
  SketchSummary temp_;
  std::vector<SketchEntry> merge_scratch_;
  SketchRadixBuffers radix_;
  std::uint64_t max_cuts_;
  std::uint64_t limit_;
  std::uint64_t n_pushed_ = 0;
  std::uint64_t buffer_cap_;  // 2 * limit, saturated
  bool unit_weight_hint_;
  bool split_merges_ = true;
};

}  // namespace tarnvelde::data

// "auc" and "aucpr": ranking quality of predictions against binary labels,
// one curve per label column, averaged over the columns.
//
// Both sort the element positions stably by prediction with a radix sort of
// (order key, position) pairs (counting and scattering in parallel on the
// pool for long inputs; a stable sort has one result) and then walk the
// sorted order on the calling thread in a fixed order, so scores never
// depend on the worker count. Only the ranks of auc are written in parallel,
// each by the one piece that owns its run. The exact auc of predictions all
// on one side of the sign and without NaN (probabilities) needs no order at
// all: it counts the positives' wins over the negatives (metric/pair_wins),
// an exact integer however the count is split.

#include "metric/curve.hpp"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "data/sort.hpp"
#include "metric/curve_avx2.hpp"
#include "error/internal.hpp"
#include "metric/families.hpp"
#include "metric/metric.hpp"
#include "metric/pair_wins.hpp"
#include "metric/scratch.hpp"
#include "objective/argsort.hpp"
#include "pool/pool.hpp"
#include "simd/mod.hpp"
#include "text/cat.hpp"

namespace tarnvelde::metric {

namespace {

constexpr double kCurveNaN = std::numeric_limits<double>::quiet_NaN();

inline bool is_positive(float label) noexcept { return label > 0.5f; }

// Element and sorted-position chunk of the parallel loops around the sort.
constexpr std::size_t kCurveChunk = std::size_t{1} << 16;

// Sort keys of the two curves; unsigned order of the keys is the curve's
// order, and a stable sort by key is the stable sort by prediction.
//
// auc: ascending IEEE total order (-NaN, -inf, ..., -0, +0, ..., +inf, +NaN),
// the order key itself.
inline std::uint32_t ascending_key(float v) noexcept { return data::order_key(v); }
inline float ascending_value(std::uint32_t key) noexcept { return data::key_value(key); }

// aucpr: highest first, numbers compared as numbers (so -0 and +0 tie) and
// NaNs by the total order (a positive NaN first, a negative NaN last): the
// complemented order key of the value with -0 read as +0. The value read
// back is that canonical value, which compares equal exactly where the
// original prediction does.
inline std::uint32_t descending_key(float v) noexcept { return ~data::order_key(v == 0.0f ? 0.0f : v); }
inline float descending_value(std::uint32_t key) noexcept { return data::key_value(~key); }

bool parallel_sort(std::size_t n) { return n > objective::kParallelSortAbove && pool::current_num_threads() > 1; }

// body(lo, hi) over the fixed chunks of kCurveChunk elements of [0, n): on
// the pool when `parallel`, else in order on the calling thread.
template <class Body>
void for_each_curve_chunk(std::size_t n, bool parallel, const Body& body) {
  if (parallel) {
    pool::for_each_chunk(0, n, kCurveChunk, body);
    return;
  }
  for (std::size_t lo = 0; lo < n; lo += kCurveChunk) body(lo, n - lo < kCurveChunk ? n : lo + kCurveChunk);
}

// Up to this many elements the f64 sum of the auc ranks is exact whatever
// the order of its terms: every rank is a multiple of 1/2 and every partial
// sum is at most n (n + 1) / 2 <= 2^52, where multiples of 1/2 are all
// representable, so no addition rounds. The element-order sum then equals
// the integer sum of twice the ranks, halved.
constexpr std::size_t kExactRankSumMax = std::size_t{1} << 26;

// Marks a positive label in the position of a (key, position) pair; the
// positions of roc_auc_exact stay below 2^26.
constexpr std::uint32_t kPositiveBit = 0x80000000u;

// The positions 0 .. n-1 of a curve sorted stably by key(prediction), as
// (key, position) pairs. Takes at most data::kRadixMaxLen elements.
class SortedPositions {
 public:
  template <class Key>
  SortedPositions(ColumnView predictions, std::size_t n, Key key)
      : lease_(2 * ScratchLease::bytes_for<data::KeyIndex>(n)) {
    const bool parallel = parallel_sort(n);
    data::KeyIndex* pairs = lease_.carve<data::KeyIndex>(n);
    data::KeyIndex* scratch = lease_.carve<data::KeyIndex>(n);
    auto fill = [&](std::size_t lo, std::size_t hi) {
      for (std::size_t j = lo; j < hi; ++j) pairs[j] = data::KeyIndex{key(predictions[j]), static_cast<std::uint32_t>(j)};
    };
    if (parallel) {
      pool::for_each_chunk(0, n, kCurveChunk, fill);
    } else {
      fill(0, n);
    }
    sorted_ = data::radix_sort_key_index(pairs, scratch, n, parallel);
  }

  const data::KeyIndex& operator[](std::size_t i) const noexcept { return sorted_[i]; }

 private:
  ScratchLease lease_;
  const data::KeyIndex* sorted_ = nullptr;
};

// Average 1-based ranks for the runs of equal values (ordinary equality, so
// -0 and +0 share a run and a NaN is always alone) that start at sorted
// positions lo .. hi-1; a run that starts earlier belongs to an earlier
// piece, one that starts here is finished even past hi. value(i) is the
// prediction at sorted position i and position(i) its element.
template <class Value, class Position>
void assign_ranks(std::size_t lo, std::size_t hi, std::size_t n, const Value& value, const Position& position,
                  double* rank) {
  std::size_t a = lo;
  if (a > 0) {
    while (a < hi && value(a) == value(a - 1)) ++a;
  }
  while (a < hi) {
    const float first = value(a);
    std::size_t b = a + 1;
    while (b < n && value(b) == first) ++b;
    const double r = (static_cast<double>(a) + static_cast<double>(b) + 1.0) / 2.0;
    for (std::size_t i = a; i < b; ++i) rank[position(i)] = r;
    a = b;
  }
}

// The precision-recall area over the sorted elements: value(i) is the
// prediction at sorted position i and position(i) its element.
template <class Value, class Position, class Weight>
double pr_area(std::size_t n, ColumnView labels, const Value& value, const Position& position, const Weight& weight,
               double total_pos) {
  double area = 0.0;
  double tp = 0.0;  // cumulative positive weight up to the current group
  double fp = 0.0;  // cumulative negative weight
  double tp_prev = 0.0;
  double fp_prev = 0.0;
  std::size_t i = 0;
  while (i < n) {
    const float first = value(i);
    do {
      const std::size_t j = position(i);
      if (is_positive(labels[j])) {
        tp += weight(j);
      } else {
        fp += weight(j);
      }
      ++i;
    } while (i < n && value(i) == first);
    if (fp + tp > 0.0) {
      const double precision = tp / (fp + tp);
      const double precision_prev = fp_prev + tp_prev > 0.0 ? tp_prev / (fp_prev + tp_prev) : precision;
      area += (precision + precision_prev) * (tp / total_pos - tp_prev / total_pos) * 0.5;
    }
    tp_prev = tp;
    fp_prev = fp;
  }
  return area;
}

// Twice the rank sum of the positives from runs of equal values over the
// sorted positions: value_key(i) identifies the value at sorted position i
// (equal identifiers exactly where the values compare equal) and
// positive(i) its class. Every run adds (a + b + 1) times its positives,
// over runs starting in per-chunk parts added up in chunk order; the order
// of the elements within a run does not matter.
template <class ValueKey, class Positive>
std::uint64_t twice_positive_ranks(std::size_t n, bool parallel, std::uint64_t* part, const ValueKey& value_key,
                                   const Positive& positive) {
  for_each_curve_chunk(n, parallel, [&](std::size_t lo, std::size_t hi) {
    // Runs that start in [lo, hi), as in assign_ranks.
    std::uint64_t twice_ranks = 0;
    std::size_t a = lo;
    if (a > 0) {
      while (a < hi && value_key(a) == value_key(a - 1)) ++a;
    }
    while (a < hi) {
      const auto first = value_key(a);
      std::uint64_t run_positives = positive(a);
      std::size_t b = a + 1;
      while (b < n && value_key(b) == first) {
        run_positives += positive(b);
        ++b;
      }
      twice_ranks += (static_cast<std::uint64_t>(a) + b + 1) * run_positives;
      a = b;
    }
    part[lo / kCurveChunk] = twice_ranks;
  });
  std::uint64_t twice_sum = 0;
  for (std::size_t c = 0; c < (n + kCurveChunk - 1) / kCurveChunk; ++c) twice_sum += part[c];
  return twice_sum;
}

// roc_auc for n <= kExactRankSumMax elements, from twice the positives'
// rank sum as an exact integer.
//
// When no prediction is NaN and every order key has the same top bit (all
// predictions on one side of the sign, the usual case of probabilities),
// the key without that bit and the class fit one u32, (key << 1) | class:
// they order as the keys do, and equal values are exactly equal shifted
// keys (-0 and +0, which compare equal, differ in the top bit, and no NaN
// is there to equal nothing); their pair wins give the rank sum. Otherwise
// (order key, position | class) pairs are sorted, and the walk over the
// sorted runs needs neither the labels nor a rank array.
double roc_auc_exact(ColumnView predictions, ColumnView labels, std::size_t n) {
  const bool parallel = parallel_sort(n);
  const std::size_t chunks = (n + kCurveChunk - 1) / kCurveChunk;
  const std::size_t table_slots = pair_wins_table_slots(n, parallel);
  ScratchLease lease(ScratchLease::bytes_for<std::uint64_t>(chunks) + 2 * ScratchLease::bytes_for<std::uint32_t>(chunks) +
                     2 * ScratchLease::bytes_for<data::KeyIndex>(n) + ScratchLease::bytes_for<std::uint32_t>(table_slots));
  std::uint64_t* const part = lease.carve<std::uint64_t>(chunks);
  data::KeyIndex* const pair_storage = lease.carve<data::KeyIndex>(n);
  data::KeyIndex* const pair_scratch = lease.carve<data::KeyIndex>(n);
  // The packed keys use the first halves of the pair buffers.
  auto* const packed = reinterpret_cast<std::uint32_t*>(pair_storage);
  auto* const packed_scratch = reinterpret_cast<std::uint32_t*>(pair_scratch);

  // Per chunk: positives in the low 32 bits, then whether some key lacks the
  // top bit (bit 32), some key has it (bit 33), some prediction is NaN (34);
  // and the least and greatest packed key.
  std::uint32_t* const low = lease.carve<std::uint32_t>(chunks);
  std::uint32_t* const high = lease.carve<std::uint32_t>(chunks);
  std::uint32_t* const table = lease.carve<std::uint32_t>(table_slots);
  const bool vector = predictions.stride == 1 && labels.stride == 1 && simd::cpu_has_avx2_fma();
  for_each_curve_chunk(n, parallel, [&](std::size_t lo, std::size_t hi) {
    if (vector) {
      const PackedSummary s = pack_curve_words_avx2(predictions.values.data() + predictions.start + lo,
                                                    labels.values.data() + labels.start + lo, hi - lo, packed + lo);
      part[lo / kCurveChunk] = s.positives | (std::uint64_t{s.all_keys == 0} << 32) |
                               (std::uint64_t{(s.any_key >> 31) != 0} << 33) | (std::uint64_t{s.nan} << 34);
      low[lo / kCurveChunk] = s.least;
      high[lo / kCurveChunk] = s.greatest;
      return;
    }
    std::uint64_t positives = 0;
    std::uint32_t all_top = 0x80000000u;
    std::uint32_t any_top = 0;
    std::uint32_t least = 0xFFFFFFFFu;
    std::uint32_t greatest = 0;
    bool nan = false;
    for (std::size_t j = lo; j < hi; ++j) {
      const float p = predictions[j];
      const bool positive = is_positive(labels[j]);
      const std::uint32_t key = ascending_key(p);
      const std::uint32_t word = (key << 1) | (positive ? 1u : 0u);
      packed[j] = word;
      least = word < least ? word : least;
      greatest = word > greatest ? word : greatest;
      positives += positive ? 1u : 0u;
      all_top &= key;
      any_top |= key;
      nan |= std::isnan(p);
    }
    part[lo / kCurveChunk] = positives | (std::uint64_t{all_top == 0} << 32) |
                             (std::uint64_t{(any_top >> 31) != 0} << 33) | (std::uint64_t{nan} << 34);
    low[lo / kCurveChunk] = least;
    high[lo / kCurveChunk] = greatest;
  });
  std::uint64_t positives = 0;
  std::uint64_t flags = 0;
  std::uint32_t least = 0xFFFFFFFFu;
  std::uint32_t greatest = 0;
  for (std::size_t c = 0; c < chunks; ++c) {
    positives += part[c] & 0xFFFFFFFFu;
    flags |= part[c] >> 32;
    least = low[c] < least ? low[c] : least;
    greatest = high[c] > greatest ? high[c] : greatest;
  }
  if (positives == 0 || positives == n) return 0.5;

  std::uint64_t twice_sum = 0;
  if (flags == 0b001 || flags == 0b010) {
    // Twice the rank sum of the positives is twice their wins over the
    // negatives (ties counting half) plus pos (pos + 1), every term an exact
    // integer.
    twice_sum = twice_pair_wins(packed, packed_scratch, n, least, greatest, table, parallel) +
                positives * (positives + 1);
  } else {
    data::KeyIndex* const in = pair_storage;
    for_each_curve_chunk(n, parallel, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t j = lo; j < hi; ++j) {
        in[j] = data::KeyIndex{ascending_key(predictions[j]),
                               static_cast<std::uint32_t>(j) | (is_positive(labels[j]) ? kPositiveBit : 0u)};
      }
    });
    const data::KeyIndex* const sorted = data::radix_sort_key_index(in, pair_scratch, n, parallel);
    twice_sum = twice_positive_ranks(
        n, parallel, part, [&](std::size_t i) { return ascending_value(sorted[i].key); },
        [&](std::size_t i) -> std::uint64_t { return sorted[i].index >> 31; });
  }

  const double sum_ranks = static_cast<double>(twice_sum) / 2.0;
  const double pos = static_cast<double>(positives);
  const double neg = static_cast<double>(n - positives);
  return (sum_ranks - pos * (pos + 1.0) / 2.0) / (neg * pos);
}

}  // namespace

double roc_auc(ColumnView predictions, ColumnView labels) {
  const std::size_t n = labels.count();
  if (n <= kExactRankSumMax) return roc_auc_exact(predictions, labels, n);
  auto rank_storage = std::make_unique_for_overwrite<double[]>(n);
  double* rank = rank_storage.get();
  if (n <= data::kRadixMaxLen) {
    const SortedPositions sorted(predictions, n, ascending_key);
    auto value = [&](std::size_t i) { return ascending_value(sorted[i].key); };
    auto position = [&](std::size_t i) -> std::size_t { return sorted[i].index; };
    if (parallel_sort(n)) {
      pool::for_each_chunk(0, n, kCurveChunk,
                           [&](std::size_t lo, std::size_t hi) { assign_ranks(lo, hi, n, value, position, rank); });
    } else {
      assign_ranks(0, n, n, value, position, rank);
    }
  } else {
    // Beyond the radix sort's 32-bit counts: the stable merge sort, same order.
    const std::vector<std::size_t> order = objective::stable_argsort(n, [&](std::size_t a, std::size_t b) {
      return ascending_key(predictions[a]) < ascending_key(predictions[b]);
    });
    assign_ranks(
        0, n, n, [&](std::size_t i) { return predictions[order[i]]; }, [&](std::size_t i) { return order[i]; }, rank);
  }

  double sum_ranks = 0.0;
  double pos = 0.0;
  double neg = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    if (is_positive(labels[j])) {
      sum_ranks += rank[j];
      pos += 1.0;
    } else {
      neg += 1.0;
    }
  }
  if (pos == 0.0 || neg == 0.0) return 0.5;
  return (sum_ranks - pos * (pos + 1.0) / 2.0) / (neg * pos);
}

double pr_auc(ColumnView predictions, ColumnView labels, std::optional<std::span<const float>> weights) {
  const std::size_t n = labels.count();
  auto weight = [&](std::size_t j) -> double { return weights ? static_cast<double>((*weights)[j]) : 1.0; };

  double total_pos = 0.0;
  double total_neg = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    if (is_positive(labels[j])) {
      total_pos += weight(j);
    } else {
      total_neg += weight(j);
    }
  }
  if (total_pos <= 0.0 || total_neg <= 0.0) return 0.0;

  if (n <= data::kRadixMaxLen) {
    const SortedPositions sorted(predictions, n, descending_key);
    return pr_area(
        n, labels, [&](std::size_t i) { return descending_value(sorted[i].key); },
        [&](std::size_t i) -> std::size_t { return sorted[i].index; }, weight, total_pos);
  }
  // Beyond the radix sort's 32-bit counts: the stable merge sort, same order.
  const std::vector<std::size_t> order = objective::stable_argsort(n, [&](std::size_t a, std::size_t b) {
    return descending_key(predictions[a]) < descending_key(predictions[b]);
  });
  return pr_area(
      n, labels, [&](std::size_t i) { return predictions[order[i]]; }, [&](std::size_t i) { return order[i]; }, weight,
      total_pos);
}

namespace {

class CurveMetric final : public Metric {
 public:
  explicit CurveMetric(bool precision_recall) : pr_(precision_recall) {}

  std::string_view name() const override { return pr_ ? "aucpr" : "auc"; }
  bool higher_is_better() const override { return true; }

  double evaluate(std::span<const float> predictions, std::span<const float> labels,
                  Weights weights) const override {
    if (predictions.size() != labels.size()) return kCurveNaN;
    if (weights && weights->size() != labels.size()) return kCurveNaN;
    return curve(ColumnView{predictions}, ColumnView{labels}, weights);
  }

  double evaluate_info(std::span<const float> predictions, const InfoView& view) const override {
    const std::span<const float> labels = view.labels ? *view.labels : std::span<const float>{};
    const std::size_t c = label_columns(view);
    if (c == 0) return kCurveNaN;
    if (c == 1) {
      if (predictions.size() != labels.size()) return kCurveNaN;
      if (view.weights && view.weights->size() != labels.size()) return kCurveNaN;
      return curve(ColumnView{predictions}, ColumnView{labels}, view.weights);
    }
    // One curve per label column over strided views of the row-major blocks;
    // the row weights serve every column. A failing column makes the mean NaN.
    double sum = 0.0;
    for (std::size_t j = 0; j < c; ++j) {
      const ColumnView p{predictions, j, c};
      const ColumnView l{labels, j, c};
      double score = kCurveNaN;
      if (p.count() == l.count() && (!view.weights || view.weights->size() == l.count())) {
        score = curve(p, l, view.weights);
      }
      sum += score;
    }
    return sum / static_cast<double>(c);
  }

  bool supports_multi_target() const override { return true; }
  Status check_labels(const InfoView& view) const override { return check_labels_present(view, name()); }
  std::optional<std::size_t> expected_columns(const InfoView& view) const override { return label_columns(view); }

 private:
  // auc is unweighted: its callers check the weights' length only.
  double curve(ColumnView p, ColumnView l, Weights weights) const {
    return pr_ ? pr_auc(p, l, weights) : roc_auc(p, l);
  }

  bool pr_;
};

}  // namespace

MetricPtr make_curve_metric(const MetricKind& kind) {
  switch (kind.id()) {
    case MetricId::Auc:
      return std::make_unique<CurveMetric>(false);
    case MetricId::Aucpr:
      return std::make_unique<CurveMetric>(true);
    default:
      break;
  }
  error::internal_failure(text::cat("make_curve_metric: metric id ", static_cast<unsigned>(kind.code()),
                                    " is not a curve metric"));
}

}  // namespace tarnvelde::metric

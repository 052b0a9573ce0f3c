/*
 * Builds fold lists as plain row indices, without touching any matrix. Each maker first refuses
 * arguments that cannot give usable folds, then bounds the total number of indices, and only then
 * fills the lists. The k-fold maker deals shuffled rows into buckets, while the two forward makers
 * let training grow from fold to fold and test on later rows. The purged maker works on distinct
 * decision times, so rows decided at the same moment land in the same test block.
 */
#include "training/cv/fold.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <utility>

#include "rng/rng.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::training::cv {

namespace {

// Wide enough for the product of two 64-bit counts, so the size checks cannot wrap around and let
// a huge request pass. __extension__ keeps pedantic builds from warning about the type.
__extension__ typedef unsigned __int128 u128;

Error too_many_indices(std::string_view argument, u128 total) {
  // The total may exceed 64 bits; print it in decimal by hand.
  std::string digits;
  // Digits come out lowest first and are reversed afterwards. The do loop also gives a total of 0
  // one digit.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<unsigned>(total % 10)));
    total /= 10;
  } while (total != 0);
  std::reverse(digits.begin(), digits.end());
  // Out of memory by construction: the binding raises MemoryError.
  return Error(error::IoError::custom(error::IoKind::OutOfMemory,
                               text::cat("cannot allocate the folds of `", argument, "`: they would hold ", digits,
                                         " row indices, more than the ", kMaxFoldIndices, " this function builds")));
}

// Insertion sort for short inputs, std::sort otherwise.
template <class T>
void sort_small(std::vector<T>& v) {
  // Both branches give the same ascending order; elements that compare equal are identical for the
  // types used here, so stability does not matter.
  if (v.size() <= 20) {
    for (std::size_t i = 1; i < v.size(); ++i) {
      T x = v[i];
      std::size_t j = i;
      while (j > 0 && x < v[j - 1]) {
        v[j] = v[j - 1];
        --j;
      }
      v[j] = x;
    }
  } else {
    std::sort(v.begin(), v.end());
  }
}

Error purged(std::string message) { return Error::invalid_parameter("purged folds", std::move(message)); }

}  // namespace

Result<FoldList> k_fold(std::uint64_t n_rows, std::uint64_t nfold, std::uint64_t seed) {
  if (nfold < 2) return fail(Error::invalid_parameter("nfold", "must be >= 2"));
  if (n_rows < nfold) return fail(Error::invalid_parameter("nfold", "more folds than rows"));
  // Every row is in one test list and in nfold - 1 training lists.
  const u128 total = static_cast<u128>(n_rows) * nfold;
  // Checked before the order vector below, which alone takes 8 bytes per row.
  if (total > kMaxFoldIndices) return fail(too_many_indices("n_rows", total));

  // The folds depend only on the row count, fold count and seed: the identity order is shuffled by
  // a generator seeded here, so the same arguments give the same folds.
  std::vector<std::uint64_t> order(static_cast<std::size_t>(n_rows));
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  rng::Rng rng = rng::Rng::seed_from_u64(seed);
  rng.shuffle(std::span<std::uint64_t>(order));

  const std::size_t k = static_cast<std::size_t>(nfold);
  const std::size_t n = order.size();
  std::vector<std::vector<std::uint64_t>> buckets(k);
  for (std::size_t f = 0; f < k; ++f) buckets[f].reserve(n / k + (f < n % k ? 1 : 0));
  // Dealing the shuffled rows in turn keeps bucket sizes within one of each other: 10 rows in 3
  // folds give 4, 3 and 3.
  for (std::size_t p = 0; p < n; ++p) buckets[p % k].push_back(order[p]);

  FoldList folds(k);
  // Training rows follow bucket order and are not sorted. The buckets are moved into the test
  // lists only after this loop, because each one is still needed by all the other folds.
  for (std::size_t f = 0; f < k; ++f) {
    folds[f].train.reserve(n - buckets[f].size());
    for (std::size_t g = 0; g < k; ++g)
      if (g != f) folds[f].train.insert(folds[f].train.end(), buckets[g].begin(), buckets[g].end());
  }
  for (std::size_t f = 0; f < k; ++f) folds[f].test = std::move(buckets[f]);
  return folds;
}

Result<FoldList> forward_chaining(std::uint64_t n_rows, std::uint64_t n_splits, std::uint64_t gap) {
  if (n_splits == 0) return fail(Error::invalid_parameter("n_splits", "must be >= 1"));
  if (n_splits >= n_rows)
    return fail(Error::invalid_parameter(
        "n_splits", text::cat(n_rows, " rows do not fill ", n_splits, " + 1 blocks")));
  // The rows left over by the division go to the first training block. With 10 rows and 3 splits,
  // block is 2 and first is 4, so tests start at 4, 6 and 8; a gap of 1 leaves 3, 5 and 7 training
  // rows.
  const std::uint64_t block = n_rows / (n_splits + 1);
  const std::uint64_t first = n_rows - n_splits * block;
  // The first fold has the fewest training rows, so this one test covers all folds and keeps the
  // unsigned subtractions below from wrapping.
  if (gap >= first)
    return fail(Error::invalid_parameter(
        "gap", text::cat("a gap of ", gap, " rows leaves the first fold no training rows")));
  // Fold s holds (first + s * block - gap) training and block test rows.
  const u128 s = n_splits;
  // For 10 rows, 3 splits and gap 1 this is 3 * 3 + 2 * 3 + 3 * 2 = 21: 15 training and 6 test
  // rows.
  const u128 total =
      s * (first - gap) + static_cast<u128>(block) * (s * (s - 1) / 2) + s * block;
  if (total > kMaxFoldIndices) return fail(too_many_indices("n_splits", total));

  FoldList folds(static_cast<std::size_t>(n_splits));
  for (std::uint64_t i = 0; i < n_splits; ++i) {
    const std::uint64_t start = first + i * block;
    Fold& fold = folds[static_cast<std::size_t>(i)];
    fold.train.resize(static_cast<std::size_t>(start - gap));
    std::iota(fold.train.begin(), fold.train.end(), std::uint64_t{0});
    fold.test.resize(static_cast<std::size_t>(block));
    std::iota(fold.test.begin(), fold.test.end(), start);
  }
  return folds;
}

Result<FoldList> purged_forward(std::span<const std::int64_t> decision_at,
                                std::span<const std::int64_t> label_end, double validation_fraction,
                                std::uint64_t blocks, std::uint64_t min_train) {
  if (decision_at.empty() || decision_at.size() != label_end.size())
    return fail(purged(text::cat("need one decision time and one label end per row, got ",
                                 decision_at.size(), " and ", label_end.size())));
  // Written as a negated range test so that a NaN fraction, for which both comparisons are false,
  // is refused too.
  if (!(validation_fraction > 0.0 && validation_fraction < 1.0) || blocks == 0)
    return fail(purged(text::cat("need a validation fraction in (0, 1) and at least one block, got ",
                                 text::format_f64(validation_fraction), " and ", blocks)));
  const std::size_t n = decision_at.size();
  for (std::size_t r = 0; r < n; ++r)
    if (label_end[r] < decision_at[r])
      return fail(purged(text::cat("row ", r, "'s label ends before its decision")));

  std::vector<std::int64_t> times(decision_at.begin(), decision_at.end());
  sort_small(times);
  times.erase(std::unique(times.begin(), times.end()), times.end());
  const std::uint64_t u = times.size();

  // Saturating conversion: NaN and negatives give 0, too large gives the max.
  const double raw = std::floor(static_cast<double>(u) * (1.0 - validation_fraction));
  std::uint64_t c = 0;
  if (raw >= 18446744073709551616.0)
    c = ~std::uint64_t{0};
  else if (raw > 0.0)
    c = static_cast<std::uint64_t>(raw);
  // A fraction too small to change 1.0 gives raw equal to u; the cap keeps c a valid index. There
  // is at least one row, so u is at least 1.
  c = std::min(c, u - 1);

  // The purged training count for a start T: rows with label end below T,
  // plus rows whose label end equals T but is after their decision. Walked
  // over the label ends sorted by (end, end == decision), false first.
  std::vector<std::pair<std::int64_t, bool>> ends(n);
  for (std::size_t r = 0; r < n; ++r) ends[r] = {label_end[r], label_end[r] == decision_at[r]};
  sort_small(ends);
  std::size_t counted = 0;  // prefix of `ends` counted for the current start
  // Each row counted was decided before the start and has its label by then. A row whose label
  // ends at its own decision time, equal to the start, belongs to the test side; such rows sort
  // last among equal ends, so the scan may stop there. Starts only move forward, so one pass over
  // the ends serves all calls.
  auto advance = [&](std::int64_t start) {
    while (counted < n &&
           (ends[counted].first < start || (ends[counted].first == start && !ends[counted].second)))
      ++counted;
  };
  advance(times[static_cast<std::size_t>(c)]);
  // Moves the first test start to later times until enough rows are purged-trainable, but never so
  // far that fewer distinct times than blocks remain.
  while (counted < min_train) {
    if (u - (c + 1) < blocks)
      return fail(purged(text::cat("no test start leaves ", min_train, " purged training rows and ",
                                   blocks, " test decision times")));
    ++c;
    advance(times[static_cast<std::size_t>(c)]);
  }

  const std::uint64_t tail = u - c;
  // Still needed after the loop above, which checks the tail only when it has to move the start.
  if (tail < blocks)
    return fail(purged(text::cat(blocks, " test blocks need ", blocks,
                                 " distinct decision times; the tail has ", tail)));

  std::vector<std::int64_t> starts(static_cast<std::size_t>(blocks));
  for (std::uint64_t k = 0; k < blocks; ++k) {
    // A tail of 7 times in 3 blocks gives offsets 0, 2 and 4, so the blocks hold 2, 2 and 3 times.
    // Since the tail is no shorter than the block count, the starts strictly increase.
    const u128 offset = static_cast<u128>(k) * tail / blocks;
    starts[static_cast<std::size_t>(k)] = times[static_cast<std::size_t>(c + static_cast<std::uint64_t>(offset))];
  }

  FoldList folds(static_cast<std::size_t>(blocks));
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < folds.size(); ++k) {
    const std::int64_t lo = starts[k];
    const bool last = k + 1 == folds.size();
    // The last block has no upper bound; its 0 is a filler that the tests on `last` keep from
    // being read.
    const std::int64_t hi = last ? 0 : starts[k + 1];
    std::size_t n_test = 0;
    std::size_t n_train = 0;
    for (std::size_t r = 0; r < n; ++r) {
      if (decision_at[r] >= lo && (last || decision_at[r] < hi)) ++n_test;
      // With a start of 100, a row decided at 90 trains if its label ends at 100, but is left out
      // of this fold if it ends at 101. It may still train a later fold.
      if (decision_at[r] < lo && label_end[r] <= lo) ++n_train;
    }
    // With min_train 0 the first start can come before any label is known; that case is refused
    // here.
    if (n_test == 0 || n_train == 0)
      return fail(purged(text::cat("test block ", k, " leaves no training or test rows")));
    total += n_test + n_train;
    // Counting comes before reserving, so an oversized fold is refused before its own lists are
    // allocated.
    if (total > kMaxFoldIndices) return fail(too_many_indices("purged folds", total));
    Fold& fold = folds[k];
    fold.test.reserve(n_test);
    fold.train.reserve(n_train);
    for (std::size_t r = 0; r < n; ++r)
      if (decision_at[r] >= lo && (last || decision_at[r] < hi)) fold.test.push_back(r);
    for (std::size_t r = 0; r < n; ++r)
      if (decision_at[r] < lo && label_end[r] <= lo) fold.train.push_back(r);
  }
  return folds;
}

}  // namespace tarnvelde::training::cv

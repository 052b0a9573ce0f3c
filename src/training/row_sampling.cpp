/*
 * Picks the rows that the trees of a boosting round learn from. sample_rows_for_round first
 * decides whether sampling is needed at all, then fills each list through draw_query_sample when
 * query bagging is set, which takes precedence over the other fractions, or through
 * draw_row_sample. Lists are drawn one after another from the caller's generator, so the order and
 * number of draws are part of the result: an added or skipped draw changes what follows. The
 * inputs are spans borrowed from the training context, which must outlive them.
 */
#include "training/row_sampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error/internal.hpp"
#include "training/context.hpp"

namespace tarnvelde::training {

namespace {

// Capacity for a Bernoulli sample of expected size e: e + 4 sqrt(e) + 16,
// never more than the n candidates.
std::size_t reserve_for(double expected, std::size_t n) {
  // The negated comparisons also catch NaN: a NaN expectation counts as 0, and a huge one falls
  // back to n. For e = 100 and n = 1000 the capacity is 100 + 40 + 16 = 156; with n = 120 it is
  // capped at 120.
  if (!(expected > 0.0)) expected = 0.0;
  const double want = expected + 4.0 * std::sqrt(expected) + 16.0;
  if (!(want < static_cast<double>(n))) return n;
  return static_cast<std::size_t>(want);
}

RowList all_rows(std::uint32_t n_rows) {
  RowList rows(n_rows);
  for (std::uint32_t r = 0; r < n_rows; ++r) rows[r] = r;
  return rows;
}

std::uint32_t to_row_count(std::uint64_t n_rows) {
  TARNVELDE_ASSERT(n_rows <= std::numeric_limits<std::uint32_t>::max(),
                   "row sampling: the row count does not fit in 32 bits");
  return static_cast<std::uint32_t>(n_rows);
}

// One query-bagging list: each query kept with probability `fraction` (one
// draw per query), one query by a bounded draw when none passes, then the
// rows of the kept queries in order.
RowList draw_query_sample(std::span<const std::uint64_t> offsets, double fraction,
                          std::uint32_t n_rows, rng::Rng& rng) {
  TARNVELDE_ASSERT(offsets.size() >= 2, "query bagging needs at least one query group");
  const std::size_t n_queries = offsets.size() - 1;
  std::vector<std::uint32_t> kept;
  kept.reserve(reserve_for(static_cast<double>(n_queries) * fraction, n_queries));
  for (std::size_t q = 0; q < n_queries; ++q) {
    const double u = rng.next_f64();
    if (u < fraction) kept.push_back(static_cast<std::uint32_t>(q));
  }
  // The extra draw happens only when no query passed, so the generator advances by n_queries
  // draws, plus this fallback when needed.
  if (kept.empty()) kept.push_back(static_cast<std::uint32_t>(rng.below(n_queries)));

  // A first pass checks the offsets and adds up the sizes, so the rows are allocated once and the
  // cast to 32 bits below cannot truncate. With offsets 0, 3, 5, 9 and queries 0 and 2 kept, total
  // is 3 + 4 = 7 and the rows are 0, 1, 2, 5, 6, 7, 8.
  std::size_t total = 0;
  for (const std::uint32_t q : kept) {
    const std::uint64_t lo = offsets[q];
    const std::uint64_t hi = offsets[q + 1];
    TARNVELDE_ASSERT(lo <= hi && hi <= n_rows, "query bagging: query-group offsets out of order");
    total += static_cast<std::size_t>(hi - lo);
  }
  RowList rows;
  rows.reserve(total);
  for (const std::uint32_t q : kept) {
    for (std::uint64_t r = offsets[q]; r < offsets[q + 1]; ++r) {
      rows.push_back(static_cast<std::uint32_t>(r));
    }
  }
  return rows;
}

}  // namespace

RowSamplingInputs row_sampling_inputs(const TrainContext& ctx) {
  return RowSamplingInputs{ctx.labels, ctx.positive_labels, ctx.groups};
}

// Query bagging is not looked at here; sample_rows_for_round tests it separately before relying on
// `subsample`.
bool draws_every_row(const config::TrainingParams& params) noexcept {
  return params.sampling_method == config::SamplingMethod::GradientBased ||
         (!params.balanced_bagging && params.subsample >= 1.0);
}

RowList draw_row_sample(std::uint32_t n_rows, const config::TrainingParams& params,
                        std::span<const float> labels, std::uint64_t positive_labels,
                        rng::Rng& rng) {
  if (draws_every_row(params)) return all_rows(n_rows);

  RowList rows;
  if (params.balanced_bagging) {
    const double pos = params.balanced_bagging->pos_bagging_fraction;
    const double neg = params.balanced_bagging->neg_bagging_fraction;
    // Clamping to n_rows keeps the unsigned subtraction below from wrapping. With 1000 rows, 100
    // positives and fractions 1.0 and 0.1, the expected size is 100 + 90 = 190. It only sizes the
    // reservation and has no effect on which rows are kept.
    const std::uint64_t positives = std::min<std::uint64_t>(positive_labels, n_rows);
    const double expected = static_cast<double>(positives) * pos +
                            static_cast<double>(n_rows - positives) * neg;
    rows.reserve(reserve_for(expected, n_rows));
    for (std::uint32_t r = 0; r < n_rows; ++r) {
      // Drawn before the label is read and for both classes, so row r is always tested against the
      // r-th draw of this list, whatever the labels are.
      const double u = rng.next_f64();
      error::check_index(r, labels.size());
      // A NaN label is not 1.0 and takes the negative fraction.
      const double p = labels[r] == 1.0f ? pos : neg;
      if (u < p) rows.push_back(r);
    }
  } else {
    const double f = params.subsample;
    rows.reserve(reserve_for(static_cast<double>(n_rows) * f, n_rows));
    for (std::uint32_t r = 0; r < n_rows; ++r) {
      const double u = rng.next_f64();
      if (u < f) rows.push_back(r);
    }
  }
  // Never hand a tree an empty row list.
  if (rows.empty() && n_rows > 0) rows.push_back(static_cast<std::uint32_t>(rng.below(n_rows)));
  return rows;
}

std::optional<std::vector<RowList>> sample_rows_for_round(const config::TrainingParams& params,
                                                          bool single,
                                                          const RowSamplingInputs& inputs,
                                                          std::uint64_t n_rows, rng::Rng& rng) {
  if (params.sampling_method == config::SamplingMethod::GradientBased) return std::nullopt;
  // An empty optional spares the caller a full index list per tree; a `subsample` of 1 must still
  // go on when either kind of bagging is set.
  if (!params.balanced_bagging && !params.bagging_by_query && params.subsample >= 1.0) {
    return std::nullopt;
  }
  const std::uint32_t n = to_row_count(n_rows);
  const std::uint64_t m = single ? 1 : params.num_parallel_tree;
  std::vector<RowList> lists;
  lists.reserve(static_cast<std::size_t>(m));
  if (params.bagging_by_query) {
    TARNVELDE_ASSERT(inputs.groups.has_value(), "query bagging needs query-group offsets");
    for (std::uint64_t t = 0; t < m; ++t) {
      lists.push_back(draw_query_sample(*inputs.groups, *params.bagging_by_query, n, rng));
    }
  } else {
    // List t starts where list t - 1 left the generator, so these iterations cannot be reordered
    // or run in parallel without changing the samples.
    for (std::uint64_t t = 0; t < m; ++t) {
      lists.push_back(draw_row_sample(n, params, inputs.labels, inputs.positive_labels, rng));
    }
  }
  return lists;
}

}  // namespace tarnvelde::training

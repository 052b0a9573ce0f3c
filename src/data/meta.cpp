/*
 * Checks the side information of a data matrix (feature types, labels, groups, weights, margins,
 * bounds) and attaches it. Each setter takes the matrix by value, tests the input against the row
 * or column count and the allowed values, and returns either the updated matrix or an error
 * without it. with_info passes one matrix through the setters and stops at the first failure.
 * Group sizes must be attached before group weights, because the stored group offsets are what
 * spread those weights over rows. Row weights and group weights end up in the same per-row field,
 * so the later call wins.
 */
#include "data/meta.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "data/alloc.hpp"
#include "data/dmatrix.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"
#include "util/page_map.hpp"

namespace tarnvelde::data {

// Running sum with a leading 0: sizes {2, 3} give {0, 2, 5}, so group g covers rows [out[g], out[g
// + 1]), and no sizes give {0}. After an overflow the sum stays at the maximum, since adding any
// further non-zero size overflows again.
std::vector<std::uint64_t> offsets_from_sizes(std::span<const std::uint64_t> sizes) {
  std::vector<std::uint64_t> out;
  out.reserve(sizes.size() + 1);
  std::uint64_t sum = 0;
  out.push_back(0);
  for (std::uint64_t s : sizes) {
    if (__builtin_add_overflow(sum, s, &sum)) sum = std::numeric_limits<std::uint64_t>::max();
    out.push_back(sum);
  }
  return out;
}

// Two equal neighbouring offsets mark a group without rows: {0, 2, 2, 5} returns true at i = 2.
// Fewer than two offsets describe no group and return false.
bool has_empty_group(std::span<const std::uint64_t> group_ptr) noexcept {
  for (std::size_t i = 1; i < group_ptr.size(); ++i) {
    if (group_ptr[i] == group_ptr[i - 1]) return true;
  }
  return false;
}

namespace {

// Accepts whole numbers in [0, 2^32), the range of a 32-bit unsigned id. NaN fails the first
// comparison and +inf the second, so the subtraction sees finite values only; 3.5 leaves 0.5 and
// is rejected, while -0.0 passes.
bool valid_category(float v) noexcept {
  return v >= 0.0f && v < 4294967296.0f && v - std::trunc(v) == 0.0f;
}

// Finite and not below zero; -0.0 passes.
bool valid_weight(float w) noexcept { return std::isfinite(w) && !(w < 0.0f); }

Error invalid_category(std::size_t column, float value) {
  return Error::invalid_data("categorical feature",
                             text::cat("feature ", column, " contains invalid category value ",
                                       text::format_f32(value)));
}

// The lowest categorical column holding an invalid present value, and within
// it the lowest row. Both layouts are visited row by row; a later row only
// needs the columns below the best one found so far.
std::optional<std::pair<std::size_t, float>> first_bad_category(const DMatrix& m) {
  const MissingRule rule = m.missing_rule();
  const std::size_t n_cols = m.n_cols();
  // n_cols stands for "nothing found" and lets the first bad cell in any column count as an
  // improvement.
  std::size_t best_col = n_cols;
  float best_value = 0.0f;
  if (const DenseStorage* d = m.dense()) {
    std::vector<std::size_t> cat_cols;
    for (std::size_t c = 0; c < n_cols; ++c) {
      if (m.is_categorical(c)) cat_cols.push_back(c);
    }
    if (cat_cols.empty()) return std::nullopt;
    const float* v = d->data.get();
    // Once the lowest categorical column is known to be bad, no later row can give a better
    // answer, so the scan ends.
    for (std::size_t r = 0; r < m.n_rows() && best_col != cat_cols.front(); ++r) {
      const float* row = v + r * n_cols;
      for (std::size_t c : cat_cols) {
        // cat_cols ascends, so the rest of the row cannot improve on best_col. Stopping at
        // equality also keeps the earliest row of a column: bad cells at (row 0, column 5), (row
        // 3, column 2) and (row 4, column 2) report row 3.
        if (c >= best_col) break;
        const float x = row[c];
        if (rule.is_present(x) && !valid_category(x)) {
          best_col = c;
          best_value = x;
          break;
        }
      }
    }
  } else {
    const CsrStorage& s = *m.csr();
    for (std::size_t r = 0; r < m.n_rows(); ++r) {
      const auto cols = s.row_indices(r);
      const auto vals = s.row_values(r);
      for (std::size_t k = 0; k < cols.size(); ++k) {
        const std::size_t c = cols[k];
        // The row is read to its end, so the result does not depend on the order of its column
        // indices. The cheap column comparison comes first and skips the other tests for columns
        // that cannot win.
        if (c < best_col && m.is_categorical(c) && rule.is_present(vals[k]) &&
            !valid_category(vals[k])) {
          best_col = c;
          best_value = vals[k];
        }
      }
    }
  }
  if (best_col == n_cols) return std::nullopt;
  return std::pair{best_col, best_value};
}

}  // namespace

Result<DMatrix> DMatrix::set_feature_types(DMatrix m, std::span<const std::uint8_t> types) {
  if (types.size() != m.n_cols_) {
    return fail(Error::dimension_mismatch("feature_types length", m.n_cols_, types.size()));
  }
  // The types go in before the check because first_bad_category asks the matrix itself which
  // columns are categorical. On failure this local matrix is dropped, so the caller does not
  // receive the rejected types.
  m.feature_types_.assign(types.begin(), types.end());
  if (auto bad = first_bad_category(m)) return fail(invalid_category(bad->first, bad->second));
  return m;
}

Result<DMatrix> DMatrix::set_labels(DMatrix m, std::span<const float> labels,
                                    std::size_t n_targets) {
  if (n_targets == 0) return fail(Error::invalid_data("labels", "n_targets must be at least 1"));
  std::size_t expected = 0;
  // A wrapped product could equal the length of a much shorter label list, so overflow is an error
  // of its own.
  if (__builtin_mul_overflow(m.n_rows_, n_targets, &expected)) {
    return fail(Error::invalid_data("labels", "n_rows * n_targets overflows usize"));
  }
  if (labels.size() != expected) {
    return fail(Error::dimension_mismatch("labels", expected, labels.size()));
  }
  for (float y : labels) {
    if (!std::isfinite(y)) return fail(Error::invalid_data("labels", "all labels must be finite"));
  }
  std::vector<float> copy;
  // The capacity has to be there before assign fills it; the later move hands over the same buffer
  // without another copy.
  util::reserve_huge_pages(copy, labels.size());
  copy.assign(labels.begin(), labels.end());
  m.labels_.emplace(std::move(copy));
  m.n_targets_ = n_targets;
  return m;
}

Result<DMatrix> DMatrix::set_group_sizes(DMatrix m, std::span<const std::uint64_t> sizes) {
  bool empty_group = sizes.empty();
  for (std::uint64_t s : sizes) empty_group |= (s == 0);
  if (empty_group) {
    return fail(Error::invalid_data("group_sizes",
                                    "groups must be non-empty and every group must contain a row"));
  }
  // offsets_from_sizes would hide an overflow by saturating, so the sum is checked here first. Its
  // equality with the row count makes the last offset n_rows.
  std::uint64_t sum = 0;
  for (std::uint64_t s : sizes) {
    if (__builtin_add_overflow(sum, s, &sum)) {
      return fail(Error::invalid_data("group_sizes", "group-size sum overflows usize"));
    }
  }
  if (sum != m.n_rows_) return fail(Error::dimension_mismatch("group sizes sum", m.n_rows_, sum));
  m.group_ptr_ = offsets_from_sizes(sizes);
  return m;
}

Result<DMatrix> DMatrix::set_weights(DMatrix m, std::span<const float> weights) {
  if (weights.size() != m.n_rows_) {
    return fail(Error::dimension_mismatch("weights", m.n_rows_, weights.size()));
  }
  // Zero weights are allowed singly, but a list of nothing but zeros is rejected.
  bool any_positive = false;
  for (float w : weights) {
    if (!valid_weight(w)) {
      return fail(Error::invalid_data("weights", "weights must be finite and non-negative"));
    }
    any_positive |= (w > 0.0f);
  }
  if (!any_positive) return fail(Error::invalid_data("weights", "at least one weight must be positive"));
  m.weights_.emplace(weights.begin(), weights.end());
  return m;
}

Result<DMatrix> DMatrix::set_group_weights(DMatrix m, std::span<const float> weights) {
  if (!m.group_ptr_) return fail(Error::invalid_data("group_weights", "attach group sizes first"));
  const std::vector<std::uint64_t>& ptr = *m.group_ptr_;
  const std::size_t n_groups = ptr.size() - 1;
  if (weights.size() != n_groups) {
    return fail(Error::dimension_mismatch("group_weights length", n_groups, weights.size()));
  }
  bool ok = true;
  bool any_positive = false;
  for (float w : weights) {
    ok &= valid_weight(w);
    any_positive |= (w > 0.0f);
  }
  if (!ok || !any_positive) {
    return fail(Error::invalid_data(
        "group_weights", "weights must be finite and non-negative with at least one positive value"));
  }
  std::vector<float> rows;
  rows.reserve(m.n_rows_);
  // Repeats each group's weight once per row: sizes {2, 3} with weights {0.5, 1} become {0.5, 0.5,
  // 1, 1, 1}.
  for (std::size_t g = 0; g < n_groups; ++g) rows.insert(rows.end(), ptr[g + 1] - ptr[g], weights[g]);
  m.weights_ = std::move(rows);
  return m;
}

Result<DMatrix> DMatrix::set_base_margin(DMatrix m, std::span<const float> margins) {
  // Several margins per row are allowed: with 3 rows, 6 values pass and 7 fail.
  if (margins.empty() || margins.size() % m.n_rows_ != 0) {
    return fail(Error::invalid_data("base_margin", "length must be a non-zero multiple of n_rows"));
  }
  for (float x : margins) {
    if (!std::isfinite(x)) return fail(Error::invalid_data("base_margin", "all margins must be finite"));
  }
  m.base_margin_.emplace(margins.begin(), margins.end());
  return m;
}

Result<DMatrix> DMatrix::set_label_bounds(DMatrix m, std::span<const float> lower,
                                          std::span<const float> upper) {
  if (lower.size() != m.n_rows_) {
    return fail(Error::dimension_mismatch("label_lower_bound", m.n_rows_, lower.size()));
  }
  if (upper.size() != lower.size()) {
    return fail(Error::dimension_mismatch("label_upper_bound", lower.size(), upper.size()));
  }
  // Only NaN is refused, so infinite bounds pass. Both lists are stored after all checks, which
  // keeps them from being attached singly.
  for (float x : lower) {
    if (std::isnan(x)) return fail(Error::invalid_data("label_lower_bound", "label bounds must not be NaN"));
  }
  for (float x : upper) {
    if (std::isnan(x)) return fail(Error::invalid_data("label_upper_bound", "label bounds must not be NaN"));
  }
  m.label_lower_bound_.emplace(lower.begin(), lower.end());
  m.label_upper_bound_.emplace(upper.begin(), upper.end());
  return m;
}

Result<DMatrix> DMatrix::set_feature_weights(DMatrix m, std::span<const float> weights) {
  if (weights.size() != m.n_cols_) {
    return fail(Error::dimension_mismatch("feature_weights", m.n_cols_, weights.size()));
  }
  bool any_positive = false;
  for (float w : weights) {
    if (!valid_weight(w)) {
      return fail(Error::invalid_data("feature_weights",
                                      "feature weights must be finite and non-negative"));
    }
    any_positive |= (w > 0.0f);
  }
  if (!any_positive) {
    return fail(Error::invalid_data("feature_weights", "at least one feature weight must be positive"));
  }
  m.feature_weights_.emplace(weights.begin(), weights.end());
  return m;
}

Result<DMatrix> DMatrix::with_info(DMatrix m, const DMatrixInfo& info) {
  // Each step moves the matrix out of r and assigns the outcome back, so r must be tested before
  // it is dereferenced again.
  Result<DMatrix> r(std::move(m));
  if (info.categorical) {
    // Columns not listed become numeric, replacing any types set earlier; listing a column twice
    // has no further effect.
    std::vector<std::uint8_t> types = detail::alloc_vector<std::uint8_t>(r->n_cols_, kNumericFeature);
    for (std::uint64_t c : *info.categorical) {
      if (c >= r->n_cols_) {
        return fail(Error::invalid_data(
            "feature_types",
            text::cat("categorical column ", c, " is out of range for ", r->n_cols_, " columns")));
      }
      types[c] = kCategoricalFeature;
    }
    r = set_feature_types(std::move(*r), types);
    if (!r) return r;
  }
  if (info.labels) {
    r = set_labels(std::move(*r), info.labels->values, info.labels->n_targets);
    if (!r) return r;
  }
  if (info.group_sizes) {
    r = set_group_sizes(std::move(*r), *info.group_sizes);
    if (!r) return r;
  }
  if (info.weights) {
    const auto& ptr = r->group_ptr_;
    // The length decides how weights are read: with groups {2, 3}, two weights go per group and
    // any other length goes to set_weights, which demands five. When there are as many groups as
    // rows, each holds one row and both readings agree, so the direct one is used. This must be
    // settled before r is moved from, as ptr refers into it.
    const bool per_group = ptr && info.weights->size() == ptr->size() - 1 &&
                           ptr->size() - 1 != r->n_rows_;
    r = per_group ? set_group_weights(std::move(*r), *info.weights)
                  : set_weights(std::move(*r), *info.weights);
    if (!r) return r;
  }
  if (info.base_margin) {
    r = set_base_margin(std::move(*r), *info.base_margin);
    if (!r) return r;
  }
  if (info.label_bounds) {
    r = set_label_bounds(std::move(*r), info.label_bounds->lower, info.label_bounds->upper);
    if (!r) return r;
  }
  if (info.feature_weights) {
    r = set_feature_weights(std::move(*r), *info.feature_weights);
    if (!r) return r;
  }
  return r;
}

InfoView DMatrix::info_view() const {
  InfoView v;
  v.labels = labels();
  v.n_targets = n_targets_;
  v.n_rows = n_rows_;
  v.weights = weights();
  // Bounds are passed on only as a pair; otherwise the view's field keeps its default.
  if (label_lower_bound_ && label_upper_bound_) {
    v.label_bounds = LabelBoundsInfo{*label_lower_bound_, *label_upper_bound_};
  }
  v.group_ptr = group_ptr();
  return v;
}

}  // namespace tarnvelde::data

/*
 * Copies chosen rows of a matrix into a new one, indexes its present entries by column, expands
 * starting margins to one group of outputs per row, and walks rows down a tree to a leaf. Row
 * selection runs its bounds and group checks before it gathers anything, because the later steps
 * index by row id. It then builds the feature storage and attaches labels, weights, margins and
 * groups in the same row order. The margin functions for a matrix, a dense block and a row source
 * share one fallback, the base score repeated per row. The leaf iterator keeps its position in a
 * struct the caller holds, so it resumes where the last call stopped.
 */
#include "data/rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "data/alloc.hpp"
#include "data/dmatrix.hpp"
#include "error/internal.hpp"
#include "text/cat.hpp"

namespace tarnvelde::data {

using detail::alloc_product;
using detail::alloc_vector;

std::vector<float> DMatrix::gather_dense_rows(std::span<const std::uint64_t> rows,
                                              std::span<const float> values, std::size_t width) {
  std::vector<float> out = alloc_vector<float>(alloc_product(rows.size(), width));
  float* dst = out.data();
  for (std::uint64_t r : rows) {
    // Checking the row's last element covers the whole copy: with width 3, row 2 checks index 8. A
    // zero width is skipped because the subtraction would wrap around.
    if (width != 0) error::check_index(static_cast<std::size_t>(r) * width + width - 1, values.size());
    std::memcpy(dst, values.data() + r * width, width * sizeof(float));
    dst += width;
  }
  return out;
}

// Cuts the selection into runs, each of which must be one complete group in row order, and returns
// the run lengths. With offsets {0, 2, 5}, rows {2, 3, 4, 0, 1} give sizes {3, 2}, while {3, 4}
// fails because its first row is not the group's start. Groups may change order or repeat. The
// size list is empty for a matrix without groups and also for an empty selection.
std::expected<std::vector<std::uint64_t>, std::string> DMatrix::select_groups(
    std::span<const std::uint64_t> rows) const {
  std::vector<std::uint64_t> sizes;
  if (!group_ptr_) return sizes;
  const std::vector<std::uint64_t>& ptr = *group_ptr_;
  std::size_t p = 0;
  while (p < rows.size()) {
    const std::uint64_t row = rows[p];
    // The group g with ptr[g] <= row < ptr[g + 1].
    const auto it = std::upper_bound(ptr.begin(), ptr.end(), row);
    TARNVELDE_ASSERT(it != ptr.begin() && it != ptr.end(), "row index outside the query groups");
    // An empty group shares its offset with the next one, and upper_bound passes over it: with
    // offsets {0, 2, 2, 5}, row 2 belongs to group 2. The group found thus holds at least one row,
    // so p advances on every pass.
    const std::size_t g = static_cast<std::size_t>(it - ptr.begin()) - 1;
    const std::uint64_t s = ptr[g];
    const std::uint64_t e = ptr[g + 1];
    // The length test comes first so that rows[p + k] stays inside the selection when it ends in
    // the middle of a group.
    bool whole = rows.size() - p >= e - s;
    for (std::uint64_t k = 0; whole && k < e - s; ++k) whole = rows[p + k] == s + k;
    if (!whole) {
      return std::unexpected(text::cat(
          "split query group ", g, " (rows ", s, "..", e,
          "), reorder it, or interleave it with other rows; select whole groups, each group's "
          "rows together and in row order"));
    }
    sizes.push_back(e - s);
    p += e - s;
  }
  return sizes;
}

namespace {

// Rows of `src` gathered with `width` values per row.
std::optional<std::vector<float>> gather_opt(const std::optional<std::span<const float>>& src,
                                             std::span<const std::uint64_t> rows,
                                             std::size_t width) {
  if (!src) return std::nullopt;
  return DMatrix::gather_dense_rows(rows, *src, width);
}

}  // namespace

// Builds a matrix of the given rows in the given order; a row may repeat if the groups allow it.
// The bounds loop must stay first: select_groups asserts on a row outside the groups, and the
// weight check indexes by row id directly.
Result<DMatrix> DMatrix::select_rows(std::span<const std::uint64_t> rows) const {
  for (std::uint64_t r : rows) {
    if (r >= n_rows_) {
      return fail(Error::invalid_parameter(
          "rows", text::cat("row index ", r, " is out of bounds for ", n_rows_, " rows")));
    }
  }
  auto sizes = select_groups(rows);
  if (!sizes) return fail(Error::invalid_parameter("rows", text::cat("rows ", sizes.error())));

  if (rows.empty()) {
    return fail(Error::empty_dataset(is_dense() ? "from_dense: zero rows or columns"
                                                : "from_csr: zero rows or columns"));
  }
  if (auto ok = check_row_count(rows.size()); !ok) return fail(std::move(ok.error()));
  // The selection must keep the weight invariant of the setters.
  if (weights_) {
    bool any_positive = false;
    for (std::uint64_t r : rows) any_positive |= ((*weights_)[r] > 0.0f);
    if (!any_positive) {
      return fail(Error::invalid_data("weights", "at least one weight must be positive"));
    }
  }

  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::optional<DMatrix> out;
  if (const DenseStorage* d = dense()) {
    std::size_t len = 0;
    if (__builtin_mul_overflow(rows.size(), n_cols_, &len)) {
      return fail(Error::invalid_data("data", "n_rows * n_cols overflows usize"));
    }
    // The new floats start uninitialised; the loop below writes every one, a full row of n_cols_
    // values for each selected row.
    DenseStorage dst{std::shared_ptr<float[]>(new float[len]), len};
    float* w = dst.data.get();
    const float* v = d->data.get();
    // The copy marks missing cells with NaN whatever the source's marker was. With marker -999,
    // the row {1, -999, 3} becomes {1, NaN, 3}. If the marker is already NaN, a plain memory copy
    // gives the same result.
    const bool replace = !std::isnan(missing_);
    const float marker = missing_;
    for (std::uint64_t r : rows) {
      const float* src = v + r * n_cols_;
      if (replace) {
        for (std::size_t c = 0; c < n_cols_; ++c) w[c] = src[c] == marker ? nan : src[c];
      } else {
        std::memcpy(w, src, n_cols_ * sizeof(float));
      }
      w += n_cols_;
    }
    out.emplace(DMatrix(FeatureStorage(std::move(dst)), rows.size(), n_cols_, nan));
  } else {
    const CsrStorage& s = *csr();
    const MissingRule rule = missing_rule();
    std::vector<std::uint64_t> indptr;
    indptr.reserve(rows.size() + 1);
    indptr.push_back(0);
    std::uint64_t total = 0;
    // Counts stored entries, including those dropped below as missing, so it is an upper bound
    // used only to reserve room.
    for (std::uint64_t r : rows) total += s.row_indices(r).size();
    std::vector<std::uint32_t> indices;
    std::vector<float> values;
    indices.reserve(total);
    values.reserve(total);
    for (std::uint64_t r : rows) {
      const auto cols = s.row_indices(r);
      const auto vals = s.row_values(r);
      for (std::size_t k = 0; k < cols.size(); ++k) {
        // Missing entries are dropped here because from_csr is not given the source's marker.
        if (rule.is_present(vals[k])) {
          indices.push_back(cols[k]);
          values.push_back(vals[k]);
        }
      }
      // Pushed even when the row kept nothing, so such a row becomes an empty range and later rows
      // keep their positions.
      indptr.push_back(indices.size());
    }
    auto m = from_csr(std::move(indptr), std::move(indices), std::move(values), n_cols_);
    if (!m) return fail(std::move(m.error()));
    out.emplace(std::move(*m));
  }

  DMatrix& m = *out;
  m.feature_types_ = feature_types_;
  m.feature_weights_ = feature_weights_;
  m.n_targets_ = n_targets_;
  m.labels_ = gather_opt(labels(), rows, n_targets_);
  m.label_lower_bound_ = gather_opt(label_lower_bound(), rows, 1);
  m.label_upper_bound_ = gather_opt(label_upper_bound(), rows, 1);
  m.weights_ = gather_opt(weights(), rows, 1);
  // The margin width is recovered from the stored length: 12 values over 4 rows give 3 per row.
  // The division is sound because a non-empty, in-bounds selection implies n_rows_ is at least 1.
  if (base_margin_) m.base_margin_ = gather_opt(base_margin(), rows, base_margin_->size() / n_rows_);
  // The selection is not empty at this point, so an empty size list can only mean that the source
  // has no groups.
  if (!sizes->empty()) m.group_ptr_ = offsets_from_sizes(*sizes);
  // m is a reference into the optional, so the move is needed to hand the matrix over instead of
  // copying it.
  return std::move(m);
}

std::optional<float> DMatrix::stored_cell(std::size_t row, std::size_t col) const noexcept {
  if (row >= n_rows_ || col >= n_cols_) return std::nullopt;
  float v;
  if (const DenseStorage* d = dense()) {
    v = d->data[row * n_cols_ + col];
  } else {
    // Stored columns are u32: a wider column index is never stored.
    if (col > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const CsrStorage& s = *csr();
    const auto cols = s.row_indices(row);
    // A linear search, so the columns of a row need not be sorted; if one is stored twice, the
    // first entry is used.
    const auto it = std::find(cols.begin(), cols.end(), static_cast<std::uint32_t>(col));
    if (it == cols.end()) return std::nullopt;
    v = s.row_values(row)[static_cast<std::size_t>(it - cols.begin())];
  }
  if (is_missing(v)) return std::nullopt;
  return v;
}

// A counting sort in two passes: the first counts present entries per column, the second places
// them. Both must apply the same missing rule, or a column's cursor would run into the next
// column's range.
ColumnIndex DMatrix::column_index() const {
  ColumnIndex ci;
  ci.n_rows = n_rows_;
  ci.n_cols = n_cols_;
  const MissingRule rule = missing_rule();
  // Counts are kept one slot up so that the running sum turns them into start offsets in place.
  // Columns with 2, 0 and 3 entries give {0, 2, 0, 3}, then {0, 2, 2, 5}.
  std::vector<std::uint64_t> counts = alloc_vector<std::uint64_t>(detail::alloc_sum(n_cols_, 1));
  if (const DenseStorage* d = dense()) {
    const float* v = d->data.get();
    for (std::size_t r = 0; r < n_rows_; ++r) {
      const float* row = v + r * n_cols_;
      for (std::size_t c = 0; c < n_cols_; ++c) counts[c + 1] += rule.is_present(row[c]);
    }
  } else {
    const CsrStorage& s = *csr();
    const auto idx = s.indices();
    const auto val = s.values();
    for (std::size_t k = 0; k < idx.size(); ++k) counts[idx[k] + 1] += rule.is_present(val[k]);
  }
  for (std::size_t c = 0; c < n_cols_; ++c) counts[c + 1] += counts[c];
  const std::uint64_t total = counts[n_cols_];
  ci.rows.resize(total);
  ci.values.resize(total);
  // The cursors are a separate copy of the column starts, since the placing pass advances them
  // while counts must survive as the final offsets.
  std::vector<std::uint64_t> cursor(counts.begin(), counts.end() - 1);
  if (const DenseStorage* d = dense()) {
    const float* v = d->data.get();
    // Visiting rows in ascending order is what makes the row ids ascend within each column.
    for (std::size_t r = 0; r < n_rows_; ++r) {
      const float* row = v + r * n_cols_;
      for (std::size_t c = 0; c < n_cols_; ++c) {
        if (rule.is_present(row[c])) {
          const std::uint64_t at = cursor[c]++;
          ci.rows[at] = static_cast<std::uint32_t>(r);
          ci.values[at] = row[c];
        }
      }
    }
  } else {
    const CsrStorage& s = *csr();
    for (std::size_t r = 0; r < n_rows_; ++r) {
      const auto cols = s.row_indices(r);
      const auto vals = s.row_values(r);
      for (std::size_t k = 0; k < cols.size(); ++k) {
        if (rule.is_present(vals[k])) {
          const std::uint64_t at = cursor[cols[k]]++;
          ci.rows[at] = static_cast<std::uint32_t>(r);
          ci.values[at] = vals[k];
        }
      }
    }
  }
  ci.offsets = std::move(counts);
  return ci;
}

namespace {

std::vector<float> repeat_per_row(std::span<const float> base_score, std::size_t n_rows) {
  const std::size_t k = base_score.size();
  std::vector<float> out = alloc_vector<float>(alloc_product(n_rows, k));
  for (std::size_t r = 0; r < n_rows; ++r) {
    std::copy(base_score.begin(), base_score.end(), out.begin() + static_cast<std::ptrdiff_t>(r * k));
  }
  return out;
}

}  // namespace

std::vector<float> initial_margins(std::span<const float> base_score, const DMatrix& rows) {
  const std::size_t n = rows.n_rows();
  const std::size_t k = base_score.size();
  if (auto bm = rows.base_margin()) {
    // Stored margins replace the base score; they are not added to it. With 3 rows and k = 2, six
    // margins are copied, three are each written twice, and any other length falls through to the
    // base score.
    if (bm->size() == n * k) return std::vector<float>(bm->begin(), bm->end());
    if (bm->size() == n) {
      std::vector<float> out = alloc_vector<float>(alloc_product(n, k));
      for (std::size_t r = 0; r < n; ++r) {
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(r * k), k, (*bm)[r]);
      }
      return out;
    }
  }
  return repeat_per_row(base_score, n);
}

std::vector<float> initial_margins(std::span<const float> base_score, DenseBlock rows) {
  TARNVELDE_ASSERT(rows.n_cols >= 1, "a row block needs at least one column");
  return repeat_per_row(base_score, rows.values.size() / rows.n_cols);
}

std::size_t RowSource::n_rows() const noexcept {
  if (matrix_) return matrix_->n_rows();
  // A block of zero columns reports no rows, which avoids a division by zero and makes value()
  // return nothing for it.
  return dense_.n_cols == 0 ? 0 : dense_.values.size() / dense_.n_cols;
}

std::size_t RowSource::n_cols() const noexcept { return matrix_ ? matrix_->n_cols() : dense_.n_cols; }

std::optional<float> RowSource::value(std::size_t row, std::size_t col) const noexcept {
  if (matrix_) return matrix_->is_present(row, col);
  if (col >= dense_.n_cols || row >= n_rows()) return std::nullopt;
  const float v = dense_.values[row * dense_.n_cols + col];
  if (std::isnan(v)) return std::nullopt;
  return v;
}

std::vector<float> initial_margins(std::span<const float> base_score, const RowSource& rows) {
  if (const DMatrix* m = rows.matrix()) return initial_margins(base_score, *m);
  // dense() is non-null exactly when matrix() is null, so this dereference is valid after the test
  // above.
  return initial_margins(base_score, *rows.dense());
}

std::uint32_t leaf_of_row(const DMatrix& m, std::span<const tree::Node> nodes,
                          std::span<const std::uint32_t> categories, std::size_t row) {
  std::size_t id = 0;
  error::check_index(id, nodes.size());
  // A valid tree is acyclic; the bound only stops a walk over a broken one.
  for (std::size_t steps = 0; !nodes[id].is_leaf(); ++steps) {
    // A path that visits no node twice takes at most nodes.size() - 1 steps, so a walk that gets
    // this far is in a cycle.
    TARNVELDE_ASSERT(steps < nodes.size(), "tree walk does not reach a leaf");
    const tree::Node& n = nodes[id];
    const bool left = tree::Node::goes_left(categories, n, m.is_present(row, n.split_feature));
    const std::int32_t next = left ? n.left : n.right;
    // Going through uint32 turns a negative child such as -1 into 4294967295, so the bounds check
    // rejects it before it is used as an index.
    error::check_index(static_cast<std::size_t>(static_cast<std::uint32_t>(next)), nodes.size());
    id = static_cast<std::size_t>(next);
  }
  return static_cast<std::uint32_t>(id);
}

// Walks each candidate row from the root until one ends at the wanted leaf. If rows 1 and 4 of a
// six-row range reach it, successive calls return 1, 4 and then nothing.
std::optional<std::size_t> leaf_index_iter_next(LeafRowIter& it) {
  const std::size_t end = std::min(it.end, it.matrix->n_rows());
  while (it.row < end) {
    // The position moves on before the test, so the next call starts after the row returned here
    // and does not yield it again.
    const std::size_t r = it.row++;
    if (leaf_of_row(*it.matrix, it.nodes, it.categories, r) == it.leaf) return r;
  }
  return std::nullopt;
}

}  // namespace tarnvelde::data

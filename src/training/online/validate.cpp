#include "training/online/validate.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "pool/pool.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"
#include "training/online/row_list.hpp"

namespace tarnvelde::training::online {

namespace {

// Rows from which the updated data is copied in parallel, and rows per task.
constexpr std::size_t kParallelCopyRows = 8192;
constexpr std::size_t kCopyChunk = 4096;

Error no_row_left() {
  return Error::invalid_parameter("deletions", "an update must leave at least one row");
}

// Calls f(column, value) for each present value of a row, in storage order.
template <class F>
void for_each_present(const data::DMatrix& m, std::size_t row, F&& f) {
  if (const data::CsrStorage* csr = m.csr()) {
    const auto cols = csr->row_indices(row);
    const auto vals = csr->row_values(row);
    const data::MissingRule rule = m.missing_rule();
    for (std::size_t k = 0; k < cols.size(); ++k)
      if (rule.is_present(vals[k])) f(cols[k], vals[k]);
    return;
  }
  const std::size_t w = m.n_cols();
  const std::span<const float> v = m.dense_values().subspan(row * w, w);
  const data::MissingRule rule = m.missing_rule();
  for (std::size_t c = 0; c < w; ++c)
    if (rule.is_present(v[c])) f(static_cast<std::uint32_t>(c), v[c]);
}

// Output matrices of this many values and more are written with stores
// that bypass the caches: the copy would push out most of what they hold,
// and is read back from memory anyway.
constexpr std::size_t kStreamValues = std::size_t{4} << 20;

// Writes `cells` to `dst`, a missing one as NaN: what filling a row with NaN
// and writing its present cells gives. With `stream`, the aligned part is
// written past the caches (the caller fences).
void copy_present_cells(std::span<const float> cells, const data::MissingRule rule, float* dst, bool stream) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float marker = rule.marker;
  const bool nan_marker = std::isnan(marker);
  const std::size_t n = cells.size();
  const float* src = cells.data();
  auto one = [&](float v) { return (nan_marker ? std::isnan(v) : v == marker) ? nan : v; };
  std::size_t i = 0;
#if defined(__x86_64__)
  if (stream) {
    for (; i < n && reinterpret_cast<std::uintptr_t>(dst + i) % 16 != 0; ++i) dst[i] = one(src[i]);
    const __m128 nans = _mm_set1_ps(nan);
    auto put = [&](std::size_t at, __m128 v, __m128 missing) {
      _mm_stream_ps(dst + at, _mm_or_ps(_mm_and_ps(missing, nans), _mm_andnot_ps(missing, v)));
    };
    if (nan_marker) {
      for (; i + 4 <= n; i += 4) {
        const __m128 v = _mm_loadu_ps(src + i);
        put(i, v, _mm_cmpunord_ps(v, v));
      }
    } else {
      const __m128 marks = _mm_set1_ps(marker);
      for (; i + 4 <= n; i += 4) {
        const __m128 v = _mm_loadu_ps(src + i);
        put(i, v, _mm_cmpeq_ps(v, marks));
      }
    }
  }
#else
  (void)stream;
#endif
  if (nan_marker) {
    for (; i < n; ++i) dst[i] = std::isnan(src[i]) ? nan : src[i];
    return;
  }
  for (; i < n; ++i) dst[i] = src[i] == marker ? nan : src[i];
}

// Makes the streamed stores of this thread visible to the threads that read
// the copy after the pool's join.
void fence_streamed(bool stream) noexcept {
#if defined(__x86_64__)
  if (stream) _mm_sfence();
#else
  (void)stream;
#endif
}

}  // namespace

Result<DeletionMask> validate_update(const OnlineModel& state, const data::DMatrix* additions,
                                     std::span<const std::uint64_t> deletions) {
  const std::size_t n = state.data.n_rows();
  DeletionMask mask(n, 0);
  std::size_t deleted = 0;
  for (const std::uint64_t d : deletions) {
    if (d >= n)
      return fail(Error::invalid_parameter("deletions",
                                           text::cat("row ", d, " is out of range for ", n, " rows")));
    if (mask[d]) return fail(Error::invalid_parameter("deletions", text::cat("row ", d, " is deleted twice")));
    mask[d] = 1;
    ++deleted;
  }
  if (additions) {
    if (deleted == n && additions->n_rows() == 0) return fail(no_row_left());
    if (auto ok = check_update_data(*additions, "additions"); !ok) return fail(std::move(ok.error()));
    const auto a = additions->feature_types();
    const auto b = state.data.feature_types();
    if (additions->n_cols() != state.data.n_cols() || !std::ranges::equal(a, b))
      return fail(Error::invalid_data("additions", "added rows need the training data's columns and feature types"));
    if (state.cache) {
      if (auto ok = check_added_rows_in_bins(*state.cache, *additions); !ok) return fail(std::move(ok.error()));
    }
  } else if (deleted == n) {
    return fail(no_row_left());
  }
  return mask;
}

Status check_added_rows_in_bins(const OnlineCache& cache, const data::DMatrix& additions) {
  const data::QuantileCuts& cuts = cache.cuts;
  for (std::size_t r = 0; r < additions.n_rows(); ++r) {
    std::optional<std::pair<std::uint32_t, float>> beyond;
    for_each_present(additions, r, [&](std::uint32_t f, float v) {
      if (beyond) return;
      const bool no_bins = f >= cuts.n_features || cuts.feature_offsets[f + 1] == cuts.feature_offsets[f];
      if (no_bins || v >= cuts.cut_values[cuts.feature_offsets[f + 1] - 1]) beyond.emplace(f, v);
    });
    if (beyond)
      return fail(Error::invalid_data(
          "additions",
          text::cat("added row ", r, " has feature ", beyond->first, " = ", text::format_f32(beyond->second),
                    ", beyond the training data's bins, which the approximate mode keeps fixed; use the "
                    "exact mode (`OnlineParams::exact`, Python `mode=Exact()`), or rebuild the state on "
                    "data covering it with `OnlineModel::from_model`")));
  }
  return {};
}

Result<data::DMatrix> updated_training_data(const data::DMatrix& old, std::span<const std::uint8_t> mask,
                                            const data::DMatrix* additions, const data::DenseStorage& reuse) {
  const std::size_t n_cols = old.n_cols();
  // The kept rows in order.
  const MaskRows split = split_mask(mask);
  const RowList& kept = split.kept;
  const std::size_t n_added = additions ? additions->n_rows() : 0;
  const std::size_t n_rows = kept.size() + n_added;

  // Each taken row as (source, row).
  auto for_each_taken = [&](auto&& f) {
    for (std::size_t i : kept) f(old, i);
    for (std::size_t i = 0; i < n_added; ++i) f(*additions, i);
  };

  // Runs body(lo, hi) over the taken rows [0, n_rows), in parallel chunks
  // for many rows; each row is written on its own.
  auto over_taken = [&](auto&& body) {
    if (n_rows >= kParallelCopyRows && pool::current_num_threads() > 1) {
      pool::for_each_chunk(0, n_rows, kCopyChunk, body);
    } else {
      body(std::size_t{0}, n_rows);
    }
  };

  // Every label is written below, on the pool for many rows.
  const auto label_store = std::make_unique_for_overwrite<float[]>(n_rows);
  const std::span<float> labels(label_store.get(), n_rows);
  {
    const auto old_labels = old.labels();
    const auto added_labels = additions ? additions->labels() : decltype(old_labels){};
    over_taken([&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        const bool added = i >= kept.size();
        const auto& l = added ? added_labels : old_labels;
        const std::size_t r = added ? i - kept.size() : kept[i];
        labels[i] = l && r < l->size() ? (*l)[r] : 0.0f;
      }
    });
  }

  Result<data::DMatrix> built = [&]() -> Result<data::DMatrix> {
    if (old.csr()) {
      std::vector<std::uint64_t> indptr;
      indptr.reserve(n_rows + 1);
      indptr.push_back(0);
      std::vector<std::uint32_t> indices;
      std::vector<float> values;
      for_each_taken([&](const data::DMatrix& src, std::size_t r) {
        for_each_present(src, r, [&](std::uint32_t c, float v) {
          indices.push_back(c);
          values.push_back(v);
        });
        indptr.push_back(indices.size());
      });
      return data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), n_cols);
    }
    // Each output row is written from its own source row alone, so the rows
    // are written in parallel chunks (which also touch the new buffer first).
    // Every value is NaN or a present cell of the old data or the additions.
    return data::DMatrix::from_copied_cells(n_rows, n_cols, [&](std::span<float> values) {
      const bool stream = values.size() >= kStreamValues;
      auto copy_rows = [&](std::size_t lo, std::size_t hi) {
        for (std::size_t out_row = lo; out_row < hi;) {
          const bool added = out_row >= kept.size();
          const data::DMatrix& src = added ? *additions : old;
          const std::size_t r = added ? out_row - kept.size() : kept[out_row];
          float* dst = values.data() + out_row * n_cols;
          if (src.dense() && src.n_cols() == n_cols) {
            // The rows that follow in the source as in the output, copied
            // cell by cell as one run (a missing cell becomes NaN).
            std::size_t run = 1;
            const std::size_t end = added ? hi : std::min(hi, kept.size());
            while (out_row + run < end && (added || kept[out_row + run] == r + run)) ++run;
            copy_present_cells(src.dense_values().subspan(r * n_cols, run * n_cols), src.missing_rule(), dst, stream);
            out_row += run;
            continue;
          }
          std::fill(dst, dst + n_cols, std::numeric_limits<float>::quiet_NaN());
          for_each_present(src, r, [&](std::uint32_t c, float v) {
            if (c < n_cols) dst[c] = v;
          });
          ++out_row;
        }
        fence_streamed(stream);
      };
      over_taken(copy_rows);
    }, reuse);
  }();
  if (!built) return built;
  auto labelled = data::DMatrix::set_labels(std::move(*built), labels, 1);
  if (!labelled) return labelled;
  const auto types = old.feature_types();
  if (std::ranges::any_of(types, [](std::uint8_t t) { return t == data::kCategoricalFeature; }))
    return data::DMatrix::set_feature_types(std::move(*labelled), types);
  return labelled;
}

std::uint64_t count_unchanged_splits(const model::BoostedModel& old_model,
                                     const model::BoostedModel& new_model) {
  const auto& a = old_model.trees();
  const auto& b = new_model.trees();
  std::uint64_t count = 0;
  for (std::size_t t = 0; t < std::min(a.size(), b.size()); ++t) {
    const auto& na = a[t].nodes;
    const auto& nb = b[t].nodes;
    for (std::size_t i = 0; i < std::min(na.size(), nb.size()); ++i) {
      if (na[i].split_feature == nb[i].split_feature && na[i].left == nb[i].left &&
          na[i].split_cond == nb[i].split_cond && na[i].default_left == nb[i].default_left)
        ++count;
    }
  }
  return count;
}

Error update_interrupted_error() {
  return Error::invalid_parameter("on_round", "the update was interrupted; nothing changed");
}

}  // namespace tarnvelde::training::online

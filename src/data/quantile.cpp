/*
 * Derives each feature's cut values from a matrix and maps values to histogram bins with them.
 * build_cuts chooses how columns are read, a column index or a column-major copy of a few dense
 * columns at a time, and passes that choice in a SketchContext to sketch_column, which turns one
 * column into cuts. The cuts of all features lie end to end in cut_values, with feature_offsets
 * marking where each feature starts; search_bin and append_row_bins rely on that layout. A dense
 * group has to be loaded before its features are sketched, because the next group overwrites the
 * same buffer. The transposition code near the end fills that buffer and also backs the
 * to_column_major functions.
 */
#include "data/quantile.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "data/present.hpp"
#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "text/cat.hpp"
#include "training/sketch_entries.hpp"
#include "util/stop.hpp"

namespace tarnvelde::data {

namespace {

// rows * cols > limit, counting an overflowing product as above.
bool cell_count_exceeds(std::uint64_t rows, std::uint64_t cols, std::uint64_t limit) {
  std::uint64_t p;
  // The builtin reports a wrapped product, and the short circuit then keeps the wrapped p from
  // being compared. A product equal to the limit does not exceed it: 4 x 2 with limit 8 gives
  // false.
  return __builtin_mul_overflow(rows, cols, &p) || p > limit;
}

// Columns of one block of the row-major to column-major copies.
inline constexpr std::uint64_t kTransposeBlock = 8;
// Rows per task of a parallel group transposition.
inline constexpr std::uint64_t kTransposeTaskRows = 8192;


// The present values of one column, in row order, with their rows.
struct ColumnView {
  const float* values = nullptr;       // dense column or index values
  const std::uint32_t* rows = nullptr;  // index rows; nullptr for a dense column
  // For a dense column this is n_rows, missing cells included; for an index column it is the
  // number of stored entries, which are all taken as present. An index with no entries at all may
  // give a null rows pointer, but then len is 0 and either branch loops zero times.
  std::uint64_t len = 0;
};

// The view borrows from the context's source, so a dense view is stale once another group is
// loaded. Dense columns are addressed relative to the group: with first_feature 8 and 100 rows,
// feature 10 starts at element 200.
ColumnView column_view(const SketchContext& ctx, std::uint64_t f) {
  if (const auto* cm = std::get_if<ColumnMajorValues>(&ctx.column_source)) {
    // The lower bound is tested first because f - first_feature is unsigned and would wrap for a
    // feature before the group.
    TARNVELDE_ASSERT(f >= cm->first_feature &&
                         (f - cm->first_feature + 1) * cm->n_rows <= cm->values.size(),
                     "a dense sketch reads a column outside the copied group");
    return ColumnView{cm->values.data() + (f - cm->first_feature) * cm->n_rows, nullptr,
                      cm->n_rows};
  }
  if (const auto* ci = std::get_if<const ColumnIndex*>(&ctx.column_source)) {
    const ColumnIndex& index = **ci;
    error::check_index(f, index.n_cols);
    // Column f owns the entries from offsets[f] up to offsets[f + 1], so offsets needs one element
    // more than there are columns. Equal offsets give an empty column.
    const std::uint64_t b = index.offsets[f];
    return ColumnView{index.values.data() + b, index.rows.data() + b, index.offsets[f + 1] - b};
  }
  error::unreachable("one column source is always built");
}

// Calls body(value, row) for every present value of the column in row order.
template <class Body>
void for_each_present(const ColumnView& col, float missing, Body&& body) {
  // Index entries go to body without a missing test, so the index must already leave missing
  // values out.
  if (col.rows) {
    for (std::uint64_t i = 0; i < col.len; ++i) body(col.values[i], std::uint64_t{col.rows[i]});
    return;
  }
  with_present(missing, [&](auto present) {
    const float* v = col.values;
    // r advances over missing cells too, so body gets the true row number, which the weight
    // lookups depend on.
    for (std::uint64_t r = 0; r < col.len; ++r) {
      if (present(v[r])) body(v[r], r);
    }
  });
}

// Has to count exactly the values that for_each_present visits, since sketch_column derives the
// sketch limit from this number before it pushes anything.
std::uint64_t present_count(const ColumnView& col, float missing) {
  if (col.rows) return col.len;
  return with_present(missing, [&](auto present) {
    std::uint64_t n = 0;
    const float* v = col.values;
    for (std::uint64_t r = 0; r < col.len; ++r) n += present(v[r]) ? 1u : 0u;
    return n;
  });
}

// Each distinct category becomes a cut of its own, in ascending order, and max_bin plays no part.
// The values 3, 1, 3, 0 append 0, 1, 3 to `out`.
void sketch_categorical(const ColumnView& col, float missing, SketchScratch& scratch,
                        std::vector<float>& out) {
  std::vector<float>& values = scratch.values;
  values.clear();
  for_each_present(col, missing, [&](float v, std::uint64_t) { values.push_back(v); });
  if (values.empty()) {
    // A column without present values still gets one cut, so the feature owns one bin rather than
    // an empty range.
    out.push_back(0.0f);
    return;
  }
  // The loop below compares neighbours only, so duplicates are dropped only once equal values
  // stand side by side.
  sort_values(values, scratch.value_copy, scratch.counts);
  out.push_back(values[0]);
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (values[i] != values[i - 1]) out.push_back(values[i]);
  }
}

// Pushes values in row order as they are read, without collecting them first. The weight is 1, the
// row's own weight, or whatever the training helper derives from the gradients and weights for
// that row.
void sketch_streaming(const SketchContext& ctx, const ColumnView& col, WeightedSketch& sketch) {
  if (const auto* rw = std::get_if<RowWeights>(&ctx.weights)) {
    if (!rw->weights) {
      for_each_present(col, ctx.missing, [&](float v, std::uint64_t) { sketch.push(v, 1.0f); });
    } else {
      const std::span<const float> w = *rw->weights;
      for_each_present(col, ctx.missing, [&](float v, std::uint64_t r) {
        error::check_index(r, w.size());
        sketch.push(v, w[r]);
      });
    }
    return;
  }
  const Hessians& hs = std::get<Hessians>(ctx.weights);
  const training::SketchEntryWeights source{hs.gradients, hs.weights};
  for_each_present(col, ctx.missing, [&](float v, std::uint64_t r) {
    training::stream_weighted_entry(sketch, r, v, source);
  });
}

// Makes the same choice of weights as sketch_streaming but stores value and weight pairs, so that
// they can be sorted before the sketch sees them. Clearing the vector drops the previous column's
// pairs while keeping its capacity.
void gather_batch(const SketchContext& ctx, const ColumnView& col, std::vector<ValueWeight>& pairs) {
  pairs.clear();
  if (const auto* rw = std::get_if<RowWeights>(&ctx.weights)) {
    for_each_present(col, ctx.missing, [&](float v, std::uint64_t r) {
      float w = 1.0f;
      if (rw->weights) {
        error::check_index(r, rw->weights->size());
        w = (*rw->weights)[r];
      }
      pairs.push_back(ValueWeight{v, w});
    });
    return;
  }
  const Hessians& hs = std::get<Hessians>(ctx.weights);
  const training::SketchEntryWeights source{hs.gradients, hs.weights};
  for_each_present(col, ctx.missing, [&](float v, std::uint64_t r) {
    training::push_weighted_entry(pairs, r, v, source);
  });
}

// Columns [c0, c1) of a row-major n_rows x n_cols float matrix into `out`,
// column c at (c - c0) * n_rows (row blocks on the pool above
// kParallelCells cells with two or more workers).
void transpose_column_group(const float* values, std::uint64_t n_rows, std::uint64_t n_cols,
                            std::uint64_t c0, std::uint64_t c1, float* out);

// Columns per group of a dense sketch: two per worker, so that the groups'
// sketches take about as many rounds of the pool as all columns at once,
// and at least one transposition block.
std::uint64_t dense_sketch_group(std::uint64_t n_features, std::size_t workers) {
  // A worker count of 0 is treated as 1. With 100 features, 16 workers give groups of 32 and one
  // worker gives max(8, 2) = 8; with 5 features the group is 5.
  const std::uint64_t w = std::max<std::uint64_t>(workers, 1);
  return std::min(n_features, std::max(kTransposeBlock, 2 * w));
}

// The per-feature cut lists of [lo, hi), one scratch for the range; the
// features after a set stop are left empty.
void sketch_range(const SketchContext& ctx, std::uint64_t lo, std::uint64_t hi,
                  std::vector<std::vector<float>>& lists, const util::StopSignal& stop) {
  // The scratch is local to the range, so concurrent ranges do not share buffers, and each range
  // writes only its own elements of `lists`. Lists left empty by a stop look like features without
  // cuts, so the caller must test the stop before using them.
  SketchScratch scratch;
  for (std::uint64_t f = lo; f < hi && !stop.requested(); ++f) sketch_column(ctx, f, scratch, lists[f]);
}

}  // namespace

// The bound is inclusive. Callers run this before narrowing a running total to a 32-bit offset,
// where a larger total would lose its high bits.
Status check_total_bins(std::uint64_t total) {
  if (total <= kMaxTotalBins) return {};
  return fail(Error::invalid_data(
      "data", text::cat("the features need ", total, " histogram bins in all, more than the ",
                        kMaxTotalBins, " that 32-bit bin offsets can address")));
}

// The serial path passes the shared cut_values as `out` and the parallel path a list per feature,
// so cuts must be added behind what `out` already holds.
void sketch_column(const SketchContext& ctx, std::uint64_t f, SketchScratch& scratch,
                   std::vector<float>& out) {
  error::check_index(f, ctx.feature_types.size());
  const ColumnView col = column_view(ctx, f);
  if (ctx.feature_types[f] == kCategoricalFeature) {
    sketch_categorical(col, ctx.missing, scratch, out);
    return;
  }
  // The limit depends on the number of present values, so the column is scanned once for the count
  // and again for the sketch itself.
  const std::uint64_t n = present_count(col, ctx.missing);
  const std::uint64_t limit = sketch_limit(n, ctx.max_bin);
  if (ctx.batch) {
    gather_batch(ctx, col, scratch.batch);
    radix_sort_pairs(scratch.batch, scratch.radix.pair_copy, scratch.counts);
  }
  // scratch.radix is lent to the sketch from here until into_scratch hands it back for the next
  // column. The batch sort above uses scratch.radix.pair_copy and therefore has to come first.
  WeightedSketch sketch(ctx.max_bin, limit, ctx.unit_weight_hint, scratch.radix);
  sketch.set_split_merges(ctx.split_merges);
  const auto* rw = std::get_if<RowWeights>(&ctx.weights);
  if (ctx.batch) {
    sketch.push_sorted_batch(scratch.batch);
  } else if (rw && !rw->weights && ctx.unit_weight_hint && n < kUnitWeightMaxPushed) {
    // Shortcut for short columns without weights: the whole column is handed over in one call. It
    // gets the missing marker because dense values are still unfiltered, and the last argument
    // tells that index values need no such test.
    sketch.push_unit_column(col.values, col.len, ctx.missing, col.rows != nullptr);
  } else {
    sketch_streaming(ctx, col, sketch);
  }
  sketch.finish(out);
  sketch.into_scratch(scratch.radix);
}

// The serial path appends each feature straight to cut_values; the parallel path fills one list
// per feature and joins them in feature order, so the layout does not depend on which task ends
// first. A requested stop or too many bins gives an Error instead of partial cuts.
Result<QuantileCuts> build_cuts(const DMatrix& dataset, std::uint64_t max_bin,
                                WeightSource weights, bool unit_weight_hint, bool batch,
                                const util::StopSignal& stop) {
  const std::uint64_t n_rows = dataset.n_rows();
  const std::uint64_t n_features = dataset.n_cols();
  QuantileCuts cuts;
  cuts.categorical.assign(dataset.feature_types().begin(), dataset.feature_types().end());
  cuts.n_features = n_features;

  const bool parallel = n_features > 1 && cell_count_exceeds(n_rows, n_features, kParallelCells) &&
                        pool::current_num_threads() > 1;
  // Column source: the column index, or a column-major copy of one group
  // of dense columns at a time, so that a copy of the whole matrix is never
  // held beside it.
  std::unique_ptr<float[]> column_major;
  // Declared outside the branch that fills it because ctx keeps a pointer to it through all the
  // sketching below.
  ColumnIndex index;
  SketchContext ctx;
  ctx.feature_types = dataset.feature_types();
  ctx.missing = dataset.missing();
  ctx.max_bin = max_bin;
  ctx.unit_weight_hint = unit_weight_hint;
  ctx.batch = batch;
  ctx.weights = weights;
  ctx.split_merges = !parallel;  // the parallel path runs one column per task
  // With a column index all features form a single group. With no features the group is 0, but the
  // loops below then end before their first step.
  std::uint64_t group = n_features;
  std::span<const float> dense_values;
  if (dataset.is_dense()) {
    dense_values = dataset.dense_values();
    group = dense_sketch_group(n_features, parallel ? pool::current_num_threads() : 1);
    // The array is left uninitialised; load_group writes the columns of a group before any of them
    // is read.
    column_major.reset(new float[group * n_rows]);
  } else {
    index = dataset.column_index();
    ctx.column_source = &index;
  }
  // Makes the features [lo, hi) readable through ctx.
  auto load_group = [&](std::uint64_t lo, std::uint64_t hi) {
    // Without a dense copy, ctx already points at the column index and there is nothing to load.
    if (!column_major) return;
    transpose_column_group(dense_values.data(), n_rows, n_features, lo, hi, column_major.get());
    // The span covers only the columns just copied. With 20 features and groups of 8, the last
    // group holds 4 columns, and the assertion in column_view then rejects a read of the older
    // columns still lying behind them.
    ctx.column_source = ColumnMajorValues{
        std::span<const float>(column_major.get(), (hi - lo) * n_rows), n_rows, lo};
  };

  cuts.feature_offsets.reserve(n_features + 1);
  cuts.feature_offsets.push_back(0);
  if (!parallel) {
    SketchScratch scratch;
    for (std::uint64_t lo = 0; lo < n_features; lo += group) {
      const std::uint64_t hi = std::min(n_features, lo + group);
      load_group(lo, hi);
      for (std::uint64_t f = lo; f < hi; ++f) {
        if (stop.requested()) return fail(util::stopped_error());
        sketch_column(ctx, f, scratch, cuts.cut_values);
        // Checked after each feature, so the cast below keeps the full value and an oversized
        // matrix fails before its remaining columns are sketched.
        if (auto ok = check_total_bins(cuts.cut_values.size()); !ok) return fail(ok.error());
        cuts.feature_offsets.push_back(static_cast<std::uint32_t>(cuts.cut_values.size()));
      }
    }
    return cuts;
  }
  std::vector<std::vector<float>> lists(n_features);
  for (std::uint64_t lo = 0; lo < n_features; lo += group) {
    const std::uint64_t hi = std::min(n_features, lo + group);
    // All tasks of a group read the same ctx and buffer, so both are set before the tasks start
    // and replaced only after for_range returns.
    load_group(lo, hi);
    pool::for_range(lo, hi, 1, [&](std::size_t a, std::size_t b) { sketch_range(ctx, a, b, lists, stop); });
    // After a stop some lists may be empty, and joining them would yield features without bins.
    if (stop.requested()) return fail(util::stopped_error());
  }
  // The dense copy is no longer needed, and freeing it here keeps it from adding to the memory of
  // the joined cuts.
  column_major.reset();
  std::uint64_t total = 0;
  // Summed in 64 bits over all lists first, so one check covers every 32-bit offset written below.
  for (const auto& l : lists) total += l.size();
  if (auto ok = check_total_bins(total); !ok) return fail(ok.error());
  cuts.cut_values.reserve(total);
  for (const auto& l : lists) {
    cuts.cut_values.insert(cuts.cut_values.end(), l.begin(), l.end());
    cuts.feature_offsets.push_back(static_cast<std::uint32_t>(cuts.cut_values.size()));
  }
  return cuts;
}

Result<QuantileCuts> QuantileCuts::build(const DMatrix& dataset, std::uint64_t max_bin,
                                         const util::StopSignal& stop) {
  const auto weights = dataset.weights();
  return build_cuts(dataset, max_bin, RowWeights{weights}, !weights.has_value(), false, stop);
}

std::uint32_t QuantileCuts::search_bin(std::uint64_t f, float x) const {
  error::check_index(f + 1, feature_offsets.size());
  const std::uint32_t start = feature_offsets[f];
  const std::uint32_t end = feature_offsets[f + 1];
  const std::uint32_t k = end - start;
  // With no cuts, k - 1 below would wrap and c[0] would not belong to this feature.
  if (k == 0) return start;
  const float* c = cut_values.data() + start;
  error::check_index(f, categorical.size());
  if (categorical[f] == kCategoricalFeature) {
    // Halves the range to find the last category not above x. With categories 0, 1, 3, 7 and x =
    // 3, lo moves to 2, then 3 >= 7 fails and lo stays at 2.
    std::uint32_t lo = 0;
    std::uint32_t size = k;
    while (size > 1) {
      const std::uint32_t half = size / 2;
      const std::uint32_t mid = lo + half;
      if (x >= c[mid]) lo = mid;
      size -= half;
    }
    // A value that matches no category, NaN included, shares the first bin with the smallest
    // category.
    return c[lo] == x ? start + lo : start;
  }
  // The number of cuts <= x (a NaN is below every cut).
  const std::uint32_t j =
      static_cast<std::uint32_t>(std::partition_point(c, c + k, [x](float v) { return v <= x; }) - c);
  return start + std::min(j, k - 1);
}

// Inverse of feature_offsets: out[b] is the feature that owns bin b. A feature with an empty range
// writes nothing.
std::vector<std::uint32_t> QuantileCuts::feature_of_bins() const {
  std::vector<std::uint32_t> out(cut_values.size());
  for (std::uint64_t f = 0; f < n_features; ++f) {
    std::fill(out.begin() + feature_offsets[f], out.begin() + feature_offsets[f + 1],
              static_cast<std::uint32_t>(f));
  }
  return out;
}

namespace {

// Room for `more` further entries of `out`, growing it geometrically.
void reserve_more(std::vector<std::uint32_t>& out, std::size_t more) {
  // Reserving just size + more for each row could reallocate on every call when many rows are
  // appended. With size and capacity 100 and 10 more entries, this reserves 200.
  if (out.capacity() - out.size() < more) out.reserve(std::max(out.size() + more, 2 * out.capacity()));
}

}  // namespace

std::vector<std::uint32_t> bin_row(const QuantileCuts& cuts, const DMatrix& matrix,
                                   std::uint64_t row) {
  std::vector<std::uint32_t> out;
  append_row_bins(cuts, matrix, row, out);
  return out;
}

// Missing cells add no entry, so a row may add fewer bins than it has columns, or none. A caller
// that appends several rows has to note out.size() between them to find the row boundaries again.
void append_row_bins(const QuantileCuts& cuts, const DMatrix& matrix, std::uint64_t row,
                     std::vector<std::uint32_t>& out) {
  error::check_index(row, matrix.n_rows());
  if (const DenseStorage* d = matrix.dense()) {
    const std::uint64_t n_cols = matrix.n_cols();
    const float* v = d->values().data() + row * n_cols;
    const MissingRule rule = matrix.missing_rule();
    reserve_more(out, n_cols);
    for (std::uint64_t c = 0; c < n_cols; ++c) {
      if (rule.is_present(v[c])) out.push_back(cuts.search_bin(c, v[c]));
    }
    return;
  }
  const CsrStorage& s = *matrix.csr();
  const auto cols = s.row_indices(row);
  const auto vals = s.row_values(row);
  const MissingRule rule = matrix.missing_rule();
  // Stored entries may still match the missing rule and are tested below, so their number is only
  // an upper bound on what gets added.
  reserve_more(out, cols.size());
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (rule.is_present(vals[i])) out.push_back(cuts.search_bin(cols[i], vals[i]));
  }
}

// Greedy split of the features [0, n) into consecutive ranges of at most `budget` bins where
// possible. Offsets 0, 4, 6, 13, 15 with budget 8 give [0, 2), [2, 3) and [3, 4).
std::vector<std::pair<std::uint64_t, std::uint64_t>> group_features_by_bins(
    std::span<const std::uint32_t> offsets, std::uint64_t n, std::uint64_t budget) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::uint64_t first = 0;
  for (std::uint64_t c = 1; c <= n; ++c) {
    error::check_index(c, offsets.size());
    // The second condition keeps a group from being closed while it is empty, so a feature larger
    // than the budget gets a group to itself.
    if (std::uint64_t{offsets[c]} - offsets[first] > budget && first < c - 1) {
      out.emplace_back(first, c - 1);
      first = c - 1;
    }
  }
  // The last group is still open when the loop ends. For n = 0 this yields the single empty range
  // (0, 0).
  out.emplace_back(first, n);
  return out;
}

namespace {

// Rows [r0, r1) of one block of columns [c0, c0 + w), element by element,
// column c0 + j at o + j * n_rows.
template <class T>
void transpose_scalar(const T* in, std::uint64_t n_rows, std::uint64_t n_cols, T* o,
                      std::uint64_t c0, std::uint64_t w, std::uint64_t r0, std::uint64_t r1) {
  for (std::uint64_t r = r0; r < r1; ++r) {
    const T* src = in + r * n_cols + c0;
    for (std::uint64_t j = 0; j < w; ++j) o[j * n_rows + r] = src[j];
  }
}

#if defined(__SSE2__)
// Tiles of 4 rows x 4 columns of 4-byte elements (bits are moved unchanged).
void tile_4x4(const void* in, std::uint64_t in_stride, void* out, std::uint64_t out_stride) {
  // Strides count elements, not bytes. Loads and stores are the unaligned kind because rows and
  // output columns can start at any element.
  const float* i = static_cast<const float*>(in);
  float* o = static_cast<float*>(out);
  __m128 r0 = _mm_loadu_ps(i);
  __m128 r1 = _mm_loadu_ps(i + in_stride);
  __m128 r2 = _mm_loadu_ps(i + 2 * in_stride);
  __m128 r3 = _mm_loadu_ps(i + 3 * in_stride);
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  _mm_storeu_ps(o, r0);
  _mm_storeu_ps(o + out_stride, r1);
  _mm_storeu_ps(o + 2 * out_stride, r2);
  _mm_storeu_ps(o + 3 * out_stride, r3);
}

// Tiles of 8 rows x 8 columns of 2-byte elements.
void tile_8x8_u16(const std::uint16_t* in, std::uint64_t in_stride, std::uint16_t* out,
                  std::uint64_t out_stride) {
  __m128i a[8];
  for (int k = 0; k < 8; ++k) {
    a[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k * in_stride));
  }
  // First of three interleaving rounds, here on 16-bit elements: b0 holds columns 0 to 3 of rows 0
  // and 1 in pairs, b1 holds columns 4 to 7.
  const __m128i b0 = _mm_unpacklo_epi16(a[0], a[1]), b1 = _mm_unpackhi_epi16(a[0], a[1]);
  const __m128i b2 = _mm_unpacklo_epi16(a[2], a[3]), b3 = _mm_unpackhi_epi16(a[2], a[3]);
  const __m128i b4 = _mm_unpacklo_epi16(a[4], a[5]), b5 = _mm_unpackhi_epi16(a[4], a[5]);
  const __m128i b6 = _mm_unpacklo_epi16(a[6], a[7]), b7 = _mm_unpackhi_epi16(a[6], a[7]);
  // Joining 32-bit pairs brings four rows together: c0 holds columns 0 and 1 of rows 0 to 3, and
  // c4 the same columns of rows 4 to 7.
  const __m128i c0 = _mm_unpacklo_epi32(b0, b2), c1 = _mm_unpackhi_epi32(b0, b2);
  const __m128i c2 = _mm_unpacklo_epi32(b1, b3), c3 = _mm_unpackhi_epi32(b1, b3);
  const __m128i c4 = _mm_unpacklo_epi32(b4, b6), c5 = _mm_unpackhi_epi32(b4, b6);
  const __m128i c6 = _mm_unpacklo_epi32(b5, b7), c7 = _mm_unpackhi_epi32(b5, b7);
  // Joining 64-bit halves completes the columns. The order of the operands matters, as d[k] must
  // be column k of rows 0 to 7.
  const __m128i d[8] = {_mm_unpacklo_epi64(c0, c4), _mm_unpackhi_epi64(c0, c4),
                        _mm_unpacklo_epi64(c1, c5), _mm_unpackhi_epi64(c1, c5),
                        _mm_unpacklo_epi64(c2, c6), _mm_unpackhi_epi64(c2, c6),
                        _mm_unpacklo_epi64(c3, c7), _mm_unpackhi_epi64(c3, c7)};
  for (int k = 0; k < 8; ++k) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k * out_stride), d[k]);
  }
}
#endif

// Rows [r0, r1) of columns [c0, c1) of the row-major `in` into `out`, cell
// (r, c) at (c - c0) * n_rows + r, in blocks of kTransposeBlock columns.
template <class T>
void transpose_range(const T* in, std::uint64_t n_rows, std::uint64_t n_cols, std::uint64_t c0,
                     std::uint64_t c1, std::uint64_t r0, std::uint64_t r1, T* out) {
  for (std::uint64_t b = c0; b < c1; b += kTransposeBlock) {
    const std::uint64_t w = std::min(b + kTransposeBlock, c1) - b;
    T* const o = out + (b - c0) * n_rows;
    std::uint64_t r = r0;
#if defined(__SSE2__)
    // The tiles cover eight full columns, so a narrower last block is left wholly to the scalar
    // loop.
    if (w == kTransposeBlock) {
      if constexpr (sizeof(T) == 4) {
        for (; r + 4 <= r1; r += 4) {
          const T* src = in + r * n_cols + b;
          T* dst = o + r;
          tile_4x4(src, n_cols, dst, n_rows);
          // Columns 4 to 7 of the same four rows; in the output they start four whole columns
          // further on.
          tile_4x4(src + 4, n_cols, dst + 4 * n_rows, n_rows);
        }
      } else if constexpr (sizeof(T) == 2) {
        for (; r + 8 <= r1; r += 8) {
          tile_8x8_u16(reinterpret_cast<const std::uint16_t*>(in + r * n_cols + b), n_cols,
                       reinterpret_cast<std::uint16_t*>(o + r), n_rows);
        }
      }
    }
#endif
    // Takes the rows that the tiles left over, or all of them if no tile ran. For 4-byte elements
    // and rows 0 to 9, the tiles end at row 8 and this copies rows 8 and 9.
    transpose_scalar(in, n_rows, n_cols, o, b, w, r, r1);
  }
}

template <class T>
void transpose_blocks(const T* in, std::uint64_t n_rows, std::uint64_t n_cols, T* out,
                      std::uint64_t block_lo, std::uint64_t block_hi) {
  for (std::uint64_t b = block_lo; b < block_hi; ++b) {
    const std::uint64_t c0 = b * kTransposeBlock;
    const std::uint64_t c1 = std::min(c0 + kTransposeBlock, n_cols);
    // transpose_range puts its first column at the start of the pointer it gets, so the block's
    // own position in the full output is added here.
    transpose_range(in, n_rows, n_cols, c0, c1, 0, n_rows, out + c0 * n_rows);
  }
}

void transpose_column_group(const float* values, std::uint64_t n_rows, std::uint64_t n_cols,
                            std::uint64_t c0, std::uint64_t c1, float* out) {
  // Also keeps c1 - c0 below from wrapping.
  if (n_rows == 0 || c1 <= c0) return;
  if (pool::current_num_threads() >= 2 && cell_count_exceeds(n_rows, c1 - c0, kParallelCells)) {
    // Rounded up so the last, shorter piece gets a task: 20000 rows make 3 tasks, and the last one
    // is cut off at row 20000. The split is by rows because a group may be only one block of
    // columns wide.
    const std::uint64_t n_tasks = (n_rows + kTransposeTaskRows - 1) / kTransposeTaskRows;
    pool::for_range(0, n_tasks, 1, [&](std::size_t lo, std::size_t hi) {
      transpose_range(values, n_rows, n_cols, c0, c1, lo * kTransposeTaskRows,
                      std::min<std::uint64_t>(n_rows, hi * kTransposeTaskRows), out);
    });
  } else {
    transpose_range(values, n_rows, n_cols, c0, c1, 0, n_rows, out);
  }
}

}  // namespace

// `out` must have room for n_rows * n_cols elements and must not overlap `values`. Work is split
// by column blocks, so each task writes its own contiguous stretch of `out`.
template <class T>
void to_column_major_into(const T* values, std::uint64_t n_rows, std::uint64_t n_cols, T* out) {
  if (n_rows == 0 || n_cols == 0) return;
  const std::uint64_t n_blocks = (n_cols + kTransposeBlock - 1) / kTransposeBlock;
  if (pool::current_num_threads() >= 2 && cell_count_exceeds(n_rows, n_cols, kParallelCells)) {
    pool::for_range(0, n_blocks, 1, [&](std::size_t lo, std::size_t hi) {
      transpose_blocks(values, n_rows, n_cols, out, lo, hi);
    });
  } else {
    transpose_blocks(values, n_rows, n_cols, out, 0, n_blocks);
  }
}

template <class T>
std::vector<T> to_column_major(std::span<const T> values, std::uint64_t n_rows,
                               std::uint64_t n_cols) {
  if (n_rows == 0 || n_cols == 0) return {};
  // The overflow test comes first because a wrapped product could happen to equal values.size().
  TARNVELDE_ASSERT(!cell_count_exceeds(n_rows, n_cols, values.size()) && n_rows * n_cols == values.size(),
                   "to_column_major: the values do not hold n_rows x n_cols elements");
  std::vector<T> out(n_rows * n_cols);
  to_column_major_into(values.data(), n_rows, n_cols, out.data());
  return out;
}

// The template bodies are defined in this source file, so other translation units can link only
// against the element types instantiated here.
template std::vector<float> to_column_major<float>(std::span<const float>, std::uint64_t,
                                                   std::uint64_t);
template std::vector<std::uint32_t> to_column_major<std::uint32_t>(std::span<const std::uint32_t>,
                                                                   std::uint64_t, std::uint64_t);
template std::vector<std::uint16_t> to_column_major<std::uint16_t>(std::span<const std::uint16_t>,
                                                                   std::uint64_t, std::uint64_t);
template void to_column_major_into<float>(const float*, std::uint64_t, std::uint64_t, float*);
template void to_column_major_into<std::uint32_t>(const std::uint32_t*, std::uint64_t,
                                                  std::uint64_t, std::uint32_t*);
template void to_column_major_into<std::uint16_t>(const std::uint16_t*, std::uint64_t,
                                                  std::uint64_t, std::uint16_t*);

}  // namespace tarnvelde::data

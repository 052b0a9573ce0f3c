/*
 * Turns float gradient pairs into packed integer words and sums those words into node histograms.
 * QuantizedGradients::build first scans the value ranges, because both scales depend on the
 * largest magnitudes, then quantizes chunk by chunk. QuantizedHistogram::build picks an element
 * width from the bound and the row count, and build_as then chooses a serial fill, a by-feature
 * fill or per-chunk partials that are merged. Since the sums are exact integers, these routes give
 * equal bins. Floats return only at the end, when dequantize or sum_rows multiplies by the scales,
 * which must come from the same QuantizedGradients as the words.
 */
#include "tree/hist/quantized.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>

#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "tree/hist/group_walk.hpp"

namespace tarnvelde::tree::hist {

namespace {

float abs_bits(float x) noexcept {
  // Clearing the sign bit takes the magnitude without a branch; a NaN stays NaN and negative zero
  // becomes zero.
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) & 0x7FFFFFFFu);
}

// Truncation toward zero, saturating; NaN gives 0.
std::int32_t saturating_trunc(double x) noexcept {
  // Converting a NaN or an out-of-range double to an integer is undefined in C++, so these cases
  // are settled before the cast.
  if (std::isnan(x)) return 0;
  if (x < -2147483648.0) return INT32_MIN;
  if (x > 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(x);
}

// Adds the offset u away from zero and then truncates. With u = 0.5 this rounds to nearest with
// halves going outward: 2.5 gives 3 and -2.5 gives -3. With a stochastic u in [0, 1), 2.3 becomes
// 3 when u is at least 0.7 and 2 otherwise.
std::int32_t round_component(double x, double u, std::int32_t lim) noexcept {
  const double y = x >= 0.0 ? x + u : x - u;
  // The clamp keeps a value that was pushed outward by u within the limit: 2.0 with u = 0.5 stays
  // 2, but a slightly larger product with a u near 1 could reach 3 when the limit is 2.
  return std::clamp(saturating_trunc(y), -lim, lim);
}

// Smallest positive subnormal f32.
constexpr float kMinScale = 0x1.0p-149f;

// The value of one integer unit, chosen so that max_abs lands on `levels`: 6.0 over 2 levels gives
// 3.0.
float scale_of(float max_abs, float levels) noexcept {
  // Written as a negation so that a NaN maximum takes the zero branch along with zero itself.
  if (!(max_abs > 0.0f)) return 0.0f;
  const float q = max_abs / levels;
  // Dividing a tiny maximum can underflow to zero, which inverse_of would read as "no values"; the
  // floor keeps the scale positive.
  return q > kMinScale ? q : kMinScale;
}

// A zero, negative, NaN or infinite scale yields an inverse of 0, so finite inputs quantize to 0.
// An infinite gradient times 0 is NaN, which saturating_trunc also turns into 0.
double inverse_of(float s) noexcept {
  return (s > 0.0f && std::isfinite(s)) ? 1.0 / static_cast<double>(s) : 0.0;
}

// Folds two partial scans. A default GradientRange (zeros and true) changes nothing when combined,
// so it serves as the starting value.
GradientRange combine(GradientRange a, const GradientRange& b) noexcept {
  if (b.max_abs_grad > a.max_abs_grad) a.max_abs_grad = b.max_abs_grad;
  if (b.max_abs_hess > a.max_abs_hess) a.max_abs_hess = b.max_abs_hess;
  a.constant_hess = a.constant_hess && b.constant_hess;
  return a;
}

GradientRange scan_serial(const GradientPair* g, std::size_t n, float first_hess) noexcept {
  GradientRange r;
  for (std::size_t i = 0; i < n; ++i) {
    const float ag = abs_bits(g[i].grad);
    const float ah = abs_bits(g[i].hess);
    // A comparison with NaN is false, so a NaN magnitude leaves the running maximum as it was.
    if (ag > r.max_abs_grad) r.max_abs_grad = ag;
    if (ah > r.max_abs_hess) r.max_abs_hess = ah;
    // A NaN hessian is unequal even to a NaN first_hess, so one NaN is enough to clear the flag.
    // An empty input leaves it true.
    r.constant_hess = r.constant_hess && (g[i].hess == first_hess);
  }
  return r;
}

// Work that fits in one chunk, or a pool with one thread, stays serial, as splitting it would gain
// nothing.
bool parallel_over(std::size_t n) noexcept {
  return n > kQuantizeChunk && pool::current_num_threads() > 1;
}

}  // namespace

GradientRange scan_gradient_range(std::span<const GradientPair> gradients, float first_hess) {
  const std::size_t n = gradients.size();
  if (!parallel_over(n)) return scan_serial(gradients.data(), n, first_hess);
  // Rounds up so that a short last chunk gets its own slot: 20000 rows need 3 chunks.
  const std::size_t n_chunks = (n + kQuantizeChunk - 1) / kQuantizeChunk;
  std::vector<GradientRange> parts(n_chunks);
  pool::for_each_chunk(0, n, kQuantizeChunk, [&](std::size_t lo, std::size_t hi) {
    // Every task writes the slot of its own chunk, so no lock is needed. The division relies on lo
    // being a multiple of kQuantizeChunk.
    parts[lo / kQuantizeChunk] = scan_serial(gradients.data() + lo, hi - lo, first_hess);
  });
  GradientRange r;
  for (const auto& p : parts) r = combine(r, p);
  return r;
}

void quantize_gradients(std::size_t chunk, std::span<std::int32_t> out,
                        std::span<const GradientPair> in, const QuantizeSettings& s) {
  TARNVELDE_ASSERT(out.size() == in.size(), "quantization chunk lengths differ");
  // The stochastic offset is drawn from the row's number in the whole buffer, not its place in the
  // chunk, so the result does not depend on which thread handles the chunk. Item 5 of chunk 2 is
  // row 16389.
  const std::uint64_t base = static_cast<std::uint64_t>(chunk) * kQuantizeChunk;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::uint64_t r = base + i;
    const double ug = s.stochastic ? stochastic_offset(s.seed_grad, r) : 0.5;
    const std::int32_t gq =
        round_component(static_cast<double>(in[i].grad) * s.inv_grad, ug, s.grad_bound);
    // With constant hessians each row counts as one unit, and the hessian scale carries the actual
    // value.
    std::int32_t hq = 1;
    if (!s.constant_hess) {
      const double uh = s.stochastic ? stochastic_offset(s.seed_hess, r) : 0.5;
      hq = round_component(static_cast<double>(in[i].hess) * s.inv_hess, uh, s.hess_bound);
    }
    // Unsigned arithmetic makes the shift of a negative gq and the borrow from a negative hq well
    // defined. For gq = 3 and hq = -2 the word is 0x0002FFFE, and split_element gets 3 and -2
    // back.
    out[i] = static_cast<std::int32_t>((static_cast<std::uint32_t>(gq) << 16) +
                                       static_cast<std::uint32_t>(hq));
  }
}

QuantizedGradients QuantizedGradients::build(std::span<const GradientPair> gradients, int n_bins,
                                             bool stochastic, std::uint64_t seed) {
  TARNVELDE_ASSERT(n_bins >= 2 && n_bins <= 127, "quantization bins must be in [2, 127]");
  const std::int32_t B = n_bins;
  // Gradients are signed, so they get half the levels on either side of zero: 5 bins give G = 2.
  const std::int32_t G = B / 2;
  // The first hessian is the reference for the constant test; an empty buffer uses 0 and passes as
  // constant.
  const float h_first = gradients.empty() ? 0.0f : gradients[0].hess;
  const GradientRange range = scan_gradient_range(gradients, h_first);
  const float s_g = scale_of(range.max_abs_grad, static_cast<float>(G));
  // A constant hessian becomes the scale itself, sign included, because h_q = 1 times the scale
  // then restores it exactly.
  const float s_h =
      range.constant_hess ? h_first : scale_of(range.max_abs_hess, static_cast<float>(B));
  QuantizeSettings st;
  st.stochastic = stochastic;
  // Different salts give gradients and hessians separate offset streams, so the two halves of a
  // row are not rounded with the same offset.
  st.seed_grad = mix64(seed ^ kGradStreamSalt);
  st.seed_hess = mix64(seed ^ kHessStreamSalt);
  st.inv_grad = inverse_of(s_g);
  st.inv_hess = inverse_of(s_h);
  st.grad_bound = G;
  st.constant_hess = range.constant_hess;
  st.hess_bound = B;

  QuantizedGradients q;
  const std::size_t n = gradients.size();
  q.packed.assign(n, 0);
  auto run = [&](std::size_t lo, std::size_t hi) {
    // The chunk number and both subspans derive from lo, which has to be a chunk boundary for the
    // row numbers to come out right.
    quantize_gradients(lo / kQuantizeChunk, std::span(q.packed).subspan(lo, hi - lo),
                       gradients.subspan(lo, hi - lo), st);
  };
  if (parallel_over(n)) {
    pool::for_each_chunk(0, n, kQuantizeChunk, run);
  } else {
    // The serial loop uses the same chunk boundaries as the pool, so the chunk numbers, and with
    // them the stochastic offsets, agree.
    for (std::size_t lo = 0; lo < n; lo += kQuantizeChunk) run(lo, std::min(n, lo + kQuantizeChunk));
  }
  // The largest magnitude either half of a word can have. B covers G as well, while constant
  // hessians contribute just 1, which allows narrower histograms. The value must not be too small,
  // since quantized_width relies on it to rule out overflow.
  q.bound = range.constant_hess ? std::max<std::int64_t>(G, 1) : B;
  q.grad_scale = static_cast<double>(s_g);
  q.hess_scale = static_cast<double>(s_h);
  return q;
}

// Sums the units in 64-bit integers and applies the scales once at the end, so the order of the
// rows has no effect on the result. A row that is listed twice counts twice.
std::pair<double, double> QuantizedGradients::sum_rows(std::span<const std::uint32_t> rows) const {
  std::int64_t g = 0;
  std::int64_t h = 0;
  for (const std::uint32_t r : rows) {
    error::check_index(r, packed.size());
    const QuantUnits u = split_element(packed[r]);
    g += u.grad;
    h += u.hess;
  }
  return {static_cast<double>(g) * grad_scale, static_cast<double>(h) * hess_scale};
}

// Bound times rows limits the magnitude of either half's sum, and that limit must fit the signed
// half of an element. With bound 16, 2047 rows give 32752 and fit 16-bit halves, while 2048 rows
// give 32768 and need I64. From 2^31 on, the 32-bit halves are too small as well.
QuantWidth quantized_width(std::int64_t bound, std::uint64_t rows) noexcept {
  const std::uint64_t x = static_cast<std::uint64_t>(bound) * rows;
  if (x < 32768) return QuantWidth::I32;
  if (x < (std::uint64_t{1} << 31)) return QuantWidth::I64;
  return QuantWidth::I128;
}

QuantUnits split_element(std::int32_t v) noexcept {
  const std::uint32_t u = static_cast<std::uint32_t>(v);
  const auto h = static_cast<std::int16_t>(static_cast<std::uint16_t>(u & 0xFFFFu));
  // Subtracting the signed low half before shifting returns the borrow it took from the upper
  // half. The word 0x0004FFFF has h = -1; adding 1 gives 0x00050000, so g is 5 and not 4.
  const auto g = static_cast<std::int16_t>(
      static_cast<std::uint16_t>((u - static_cast<std::uint32_t>(std::int32_t{h})) >> 16));
  return {g, h};
}

QuantUnits split_element(std::int64_t v) noexcept {
  const std::uint64_t u = static_cast<std::uint64_t>(v);
  const auto h = static_cast<std::int32_t>(static_cast<std::uint32_t>(u & 0xFFFFFFFFu));
  const auto g = static_cast<std::int32_t>(
      static_cast<std::uint32_t>((u - static_cast<std::uint64_t>(std::int64_t{h})) >> 32));
  return {g, h};
}

QuantUnits split_element(i128 v) noexcept {
  const u128 u = static_cast<u128>(v);
  const auto h = static_cast<std::int64_t>(static_cast<std::uint64_t>(u));
  const std::uint64_t hi = static_cast<std::uint64_t>(u >> 64);
  // Same correction as in the narrower overloads, done on the upper word alone: removing a
  // negative low half carries exactly one into it.
  const auto g = static_cast<std::int64_t>(hi + (h < 0 ? 1u : 0u));
  return {g, h};
}

std::size_t QuantizedHistogram::size() const noexcept {
  return std::visit([](const auto& v) { return v.size(); }, bins_);
}

QuantUnits QuantizedHistogram::units(std::size_t k) const noexcept {
  // The variant's element type selects the matching split_element overload, so callers see the
  // same units for every width.
  return std::visit([k](const auto& v) { return split_element(v[k]); }, bins_);
}

void QuantizedHistogram::dequantize(double grad_scale, double hess_scale,
                                    const QuantizedHistogram& hist,
                                    std::vector<HistogramBin>& out) {
  out.clear();
  // Elements are split into units before scaling, because the two halves have different scales and
  // the lower one may have borrowed from the upper.
  std::visit(
      [&](const auto& v) {
        out.resize(v.size());
        for (std::size_t k = 0; k < v.size(); ++k) {
          const QuantUnits u = split_element(v[k]);
          out[k] = {static_cast<double>(u.grad) * grad_scale,
                    static_cast<double>(u.hess) * hess_scale};
        }
      },
      hist.bins_);
}

// Takes the parent by value and subtracts in place, so a caller that moves it in avoids a copy.
// The child's rows must be a subset of the parent's for the result to be the sibling's histogram.
QuantizedHistogram QuantizedHistogram::subtract(QuantizedHistogram parent,
                                                const QuantizedHistogram& child) {
  std::visit(
      [](auto& p, const auto& c) {
        using P = typename std::decay_t<decltype(p)>::value_type;
        using C = typename std::decay_t<decltype(c)>::value_type;
        // A child has no more rows than its parent and so needs no wider element; a wider one
        // means the two do not belong together.
        if constexpr (sizeof(C) > sizeof(P)) {
          error::internal_failure("a child histogram is wider than its parent");
        } else {
          const std::size_t n = std::min(p.size(), c.size());
          for (std::size_t k = 0; k < n; ++k) {
            // A narrower child is widened first, since its halves meet at a different bit position
            // than the parent's.
            const P w = convert_quantized_element<P>(c[k]);
            using U = std::conditional_t<
                std::is_same_v<P, i128>, u128,
                std::conditional_t<std::is_same_v<P, std::int64_t>, std::uint64_t, std::uint32_t>>;
            // One subtraction handles both halves, and unsigned types let the borrow wrap. Parent
            // (3, 2) minus child (1, 5) gives an element that splits into (2, -3).
            p[k] = static_cast<P>(static_cast<U>(p[k]) - static_cast<U>(w));
          }
        }
      },
      parent.bins_, child.bins_);
  return parent;
}

// ---- builds ----

namespace {

template <class Wide>
constexpr std::uint64_t wide_group_bins() noexcept {
  return std::is_same_v<Wide, std::int64_t> ? kI64GroupBins : kI128GroupBins;
}

// Serial fill of zeroed bins of width W.
template <class W>
void fill_serial(const QuantizedGradients& q, const data::BinnedIndex& binned,
                 std::span<const std::uint32_t> rows, std::span<W> bins) {
  if constexpr (std::is_same_v<W, std::int32_t>) {
    // The wide path divides by the bound, so a zero bound is rejected here too and fails the same
    // way in every width.
    TARNVELDE_ASSERT(q.bound != 0, "attempt to divide by zero");
    walk_histogram_quantized(binned, rows, q.packed, bins);
  } else {
    accumulate_quantized_chunked<W>(q, binned, rows, bins);
  }
}

template <class W>
std::vector<W> zeroed(std::size_t n) {
  return std::vector<W>(n, W{0});
}

// The contiguous path: the features are cut into groups of whole features
// (as many per task as the float feature-parallel build takes), and each
// task adds the run's words, widened to W as they are read, into its own
// features' bins. Integer sums are exact, so the grouping does not change
// the result.
template <class W, class Id>
void accumulate_quantized_by_feature(const QuantizedGradients& q, const data::BinnedIndex& binned,
                                     std::size_t s, std::size_t n, const Id* col_data,
                                     std::size_t col_len, bool local, std::vector<W>& hist) {
  const auto views = feature_bin_ranges(binned, std::span<W>(hist), 1);
  const std::size_t nr = binned.n_rows;
  const std::size_t per = features_per_task(views.size(), pool::current_num_threads());
  // Rounds up so the remaining features get a task: 10 features at 4 per task make 3 tasks, the
  // last with 2.
  const std::size_t n_tasks = (views.size() + per - 1) / per;
  // Columns are addressed from the run's first row, so a row's position in
  // the run indexes them; the words likewise.
  const std::int32_t* words = q.packed.data() + s;
  auto value = [words](std::size_t j) { return convert_quantized_element<W>(words[j]); };
  // Tasks write the bins of disjoint features, so they share one histogram without partials or a
  // merge.
  pool::for_each_index(0, n_tasks, [&](std::size_t t) {
    const std::size_t first = t * per;
    const std::size_t count = std::min(per, views.size() - first);
    // The array lives on the task's stack and has a fixed size, so `per` must not exceed
    // kMaxGroupFeatures.
    group::Column<Id, W> cols[kMaxGroupFeatures];
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t f = first + k;
      TARNVELDE_ASSERT((f + 1) * nr <= col_len, "feature column lies outside the copy");
      // Columns are stored one after another, nr rows each, so feature f starts at f * nr and the
      // run s rows later. The bins pointer is already the feature's own, hence an offset of 0 for
      // local ids and first_bin for the others.
      cols[k] = {col_data + f * nr + s, views[f].bins.data(), local ? 0 : views[f].first_bin,
                 views[f].bins.size()};
    }
    group::walk(cols, count, value, true, 0, n, {});
  });
}

template <class W>
QuantizedHistogram::Bins build_contiguous(const QuantizedGradients& q,
                                          const data::BinnedIndex& binned,
                                          std::span<const std::uint32_t> rows) {
  const std::size_t n = rows.size();
  // The first row stands for the whole list, so rows must be non-empty and consecutive; build_as
  // checks the latter with is_one_run.
  const std::size_t s = rows[0];
  TARNVELDE_ASSERT(s + n <= q.packed.size(), "row run reaches past the packed gradients");
  TARNVELDE_ASSERT(s + n <= binned.n_rows, "row run reaches past the index's rows");
  std::vector<W> hist = zeroed<W>(binned.total_bins());
  const data::FeatureColumns& cols = *binned.columns;
  cols.visit([&](const auto* col, std::size_t len) {
    accumulate_quantized_by_feature<W>(q, binned, s, n, col, len, cols.local, hist);
  });
  return hist;
}

// Splits the work by bins rather than by partials: a task adds one block of bins from all
// partials, so no two tasks write the same bin.
template <class W, class Wp>
void merge_partials(std::vector<W>& hist, const std::vector<std::vector<Wp>>& partials) {
  const std::size_t n_bins = hist.size();
  const std::size_t n_blocks = (n_bins + kMergeBlock - 1) / kMergeBlock;
  pool::for_each_index(0, n_blocks, [&](std::size_t blk) {
    const std::size_t b = blk * kMergeBlock;
    const std::size_t e = std::min(n_bins, b + kMergeBlock);
    for (const auto& p : partials)
      for (std::size_t k = b; k < e; ++k)
        detail::add_into(hist[k], convert_quantized_element<W>(p[k]));
  });
}

// Fills one private histogram of width Wp per chunk of rows, then widens and merges them into W.
// Memory grows with chunks times bins, which is why a narrow Wp pays off.
template <class W, class Wp>
QuantizedHistogram::Bins build_chunked_as(const QuantizedGradients& q,
                                          const data::BinnedIndex& binned,
                                          std::span<const std::uint32_t> rows,
                                          const QuantChunkPlan& plan) {
  const std::size_t n = rows.size();
  const std::size_t n_bins = binned.total_bins();
  std::vector<std::vector<Wp>> partials(plan.chunks);
  pool::for_each_index(0, plan.chunks, [&](std::size_t j) {
    const std::size_t lo = j * plan.chunk_rows;
    const std::size_t hi = std::min(n, lo + plan.chunk_rows);
    partials[j] = zeroed<Wp>(n_bins);
    fill_serial<Wp>(q, binned, rows.subspan(lo, hi - lo), std::span<Wp>(partials[j]));
  });
  std::vector<W> hist = zeroed<W>(n_bins);
  merge_partials(hist, partials);
  return hist;
}

template <class W>
QuantizedHistogram::Bins build_chunked(const QuantizedGradients& q, const data::BinnedIndex& binned,
                                       std::span<const std::uint32_t> rows, std::size_t threads) {
  const QuantChunkPlan plan = plan_quantized_chunks(rows.size(), threads);
  // A partial sees only chunk_rows rows and may be narrower than the node. With bound 4 and 16384
  // rows in 4 chunks, the node needs I64 (65536) but a partial fits I32 (16384).
  switch (quantized_width(q.bound, plan.chunk_rows)) {
    case QuantWidth::I32:
      return build_chunked_as<W, std::int32_t>(q, binned, rows, plan);
    case QuantWidth::I64:
      // Compiled only where W can hold the partial's sums. A chunk has no more rows than the node,
      // so a wider partial is a logic error and ends in the failure below.
      if constexpr (sizeof(W) >= sizeof(std::int64_t))
        return build_chunked_as<W, std::int64_t>(q, binned, rows, plan);
      break;
    case QuantWidth::I128:
      if constexpr (sizeof(W) >= sizeof(i128))
        return build_chunked_as<W, i128>(q, binned, rows, plan);
      break;
  }
  error::internal_failure("a partial histogram is wider than its node");
}

template <class W>
QuantizedHistogram::Bins build_as(const QuantizedGradients& q, const data::BinnedIndex& binned,
                                  std::span<const std::uint32_t> rows) {
  const std::size_t n = rows.size();
  const std::size_t threads = pool::current_num_threads();
  if (n < kParallelRows || threads < 2) {
    std::vector<W> hist = zeroed<W>(binned.total_bins());
    fill_serial<W>(q, binned, rows, std::span<W>(hist));
    return hist;
  }
  const bool full_copy =
      binned.columns.has_value() && binned.columns->kind == data::ColumnsKind::Full;
  // The by-feature path reads columns from one starting row, so it needs a full column copy and
  // consecutive rows; other selections go through partials.
  if (full_copy && is_one_run(rows)) return build_contiguous<W>(q, binned, rows);
  return build_chunked<W>(q, binned, rows, threads);
}

}  // namespace

// Allows one partial per 4096 rows, up to the thread count. With 20000 rows and 8 threads this
// gives 4 partials of 5000 rows. For n = 0 the lower limits of 1 prevent a division by zero, and
// chunks is 0.
QuantChunkPlan plan_quantized_chunks(std::size_t n, std::size_t threads) {
  QuantChunkPlan p;
  p.partials = std::max<std::size_t>(std::min(n >> 12, threads), 1);
  p.chunk_rows = std::max<std::size_t>((n + p.partials - 1) / p.partials, 1);
  p.chunks = (n + p.chunk_rows - 1) / p.chunk_rows;
  return p;
}

template <class Wide>
void accumulate_quantized_chunked(const QuantizedGradients& q, const data::BinnedIndex& binned,
                                  std::span<const std::uint32_t> rows, std::span<Wide> bins) {
  TARNVELDE_ASSERT(q.bound != 0, "attempt to divide by zero");
  const std::size_t n = rows.size();
  // J is positive only for a bound from 1 to 32767, so the assertion below also rejects negative
  // and oversized bounds. Empty input returns before that check, after its histogram length is
  // verified.
  const std::int64_t J = q.bound < 0 ? 0 : 32767 / q.bound;
  if (n == 0) {
    detail::check_hist_len(bins.size(), binned.total_bins());
    return;
  }
  TARNVELDE_ASSERT(J > 0, "chunk size must be non-zero");
  // Each row's word is widened to the bin width as it is added. The sums
  // are exact integers, so this equals summing runs of J rows in 32-bit
  // scratch bins and folding those into the wide bins, without the cost of
  // folding every bin once per run.
  detail::check_hist_len(bins.size(), binned.total_bins());
  const std::int32_t* p = q.packed.data();
  auto value = [p](std::size_t r) { return convert_quantized_element<Wide>(p[r]); };
  detail::walk_any(binned, rows, q.packed.size(), p, sizeof(std::int32_t), value, bins.data(),
                   wide_group_bins<Wide>());
}

// The template body is in this source file, so both widths the header promises are instantiated
// here for other files to link against.
template void accumulate_quantized_chunked<std::int64_t>(const QuantizedGradients&,
                                                         const data::BinnedIndex&,
                                                         std::span<const std::uint32_t>,
                                                         std::span<std::int64_t>);
template void accumulate_quantized_chunked<i128>(const QuantizedGradients&,
                                                 const data::BinnedIndex&,
                                                 std::span<const std::uint32_t>, std::span<i128>);

QuantizedHistogram QuantizedHistogram::build(const QuantizedGradients& q,
                                             const data::BinnedIndex& binned,
                                             std::span<const std::uint32_t> rows) {
  // The width follows from the number of listed rows, so repeated rows are covered by the limit
  // too.
  switch (quantized_width(q.bound, rows.size())) {
    case QuantWidth::I32:
      return QuantizedHistogram(build_as<std::int32_t>(q, binned, rows));
    case QuantWidth::I64:
      return QuantizedHistogram(build_as<std::int64_t>(q, binned, rows));
    case QuantWidth::I128:
      break;
  }
  return QuantizedHistogram(build_as<i128>(q, binned, rows));
}

}  // namespace tarnvelde::tree::hist

/*
 * Checks quantized gradient histograms against plain integer sums. Each row's gradient and hessian
 * become small integers packed into one 32-bit word, the words are added up per histogram bin, and
 * the packed sums are split and scaled back to doubles. The first tests pin packing, rounding and
 * scales, the next ones the sum width and the chunk plan, and the last compare whole builds with
 * reference(), which adds the units unpacked. Builds go through in_pool(), so one input can be run
 * at several worker counts. Integer sums do not depend on the order of addition, so results are
 * compared exactly.
 */
#include "tree/hist/quantized.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pool/sized.hpp"
#include "tree/hist_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::tree::hist::quantized_test {
namespace {

using testing::hist::for_each_entry;
using testing::hist::iota_rows;
using testing::hist::random_gradients;
using testing::hist::random_index;
using testing::hist::random_rows;

using ::tarnvelde::testing::kNaN;

// Runs f on a pool of n workers and unwraps the Result, so callers get the plain value. The inner
// lambda names Result<T> as its return type because f itself returns a bare T.
template <class F>
auto in_pool(std::size_t n, F&& f) {
  using T = decltype(f());
  auto r = pool::run_with_nthread(n, [&]() -> Result<T> { return f(); });
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

QuantUnits unpack(std::int32_t v) { return split_element(v); }

TEST(QuantizedGradients, PackingAndScales) {
  // g_q = 3, h_q = -1 packs as 0x0002FFFF.
  const std::vector<GradientPair> g{{1.0f, -1.0f}, {0.0f, 7.0f}};
  // The limit 7 gives hessians the range -7..7 and gradients half of it, rounded down: -3..3. The
  // largest |g| of 1 maps to 3 and the largest |h| of 7 maps to 7, hence the scales 1/3 and 1.
  // Packing adds the halves, (g_q << 16) + h_q, so a negative h_q borrows from the gradient half:
  // 0x00030000 - 1 = 0x0002FFFF.
  const QuantizedGradients q = QuantizedGradients::build(g, 7, false, 0);
  ASSERT_EQ(q.packed.size(), 2u);
  EXPECT_EQ(static_cast<std::uint32_t>(q.packed[0]), 0x0002FFFFu);
  EXPECT_EQ(q.packed[1], 7);
  EXPECT_EQ(q.bound, 7);
  // The expected scale is divided in float and then widened; 1.0 / 3.0 in double would differ in
  // the low bits.
  EXPECT_EQ(q.grad_scale, static_cast<double>(1.0f / 3.0f));
  EXPECT_EQ(q.hess_scale, 1.0);

  struct Case {
    const char* name;
    std::vector<GradientPair> g;
    int bins;
    std::int64_t bound;
    double hess_scale;
    std::vector<std::pair<int, int>> units;  // (g_q, h_q) per row
  };
  // Rounding is to nearest, with 0.5 going to 1. If all hessians are equal, each row counts as one
  // unit, even when the common value is 0; the scale holds that value and the bound drops to the
  // gradient limit, 8 / 2 = 4. NaN becomes 0 units and is ignored when the scale is found: the
  // largest valid hessian 1.0 over 4 units gives 0.25. Empty input gets the bound and scale of a
  // constant hessian 0.
  const Case cases[] = {
      {"B = 2", {{-1.0f, 2.0f}, {0.4f, -1.0f}, {0.6f, 0.5f}}, 2, 2, 1.0,
       {{-1, 2}, {0, -1}, {1, 1}}},
      {"B = 3 halves to G = 1", {{2.0f, 3.0f}, {-2.0f, 1.0f}}, 3, 3, 1.0, {{1, 3}, {-1, 1}}},
      {"constant hessian 1", {{4.0f, 1.0f}, {-1.0f, 1.0f}}, 8, 4, 1.0, {{4, 1}, {-1, 1}}},
      {"constant hessian 0", {{1.0f, 0.0f}, {0.5f, 0.0f}}, 4, 2, 0.0, {{2, 1}, {1, 1}}},
      {"zero gradients", {{0.0f, 1.0f}, {-0.0f, 2.0f}}, 4, 4, 0.5, {{0, 2}, {0, 4}}},
      {"NaN hessian", {{1.0f, kNaN}, {1.0f, 1.0f}}, 4, 4, 0.25, {{2, 0}, {2, 4}}},
      {"NaN gradient", {{kNaN, 1.0f}, {1.0f, 1.0f}}, 4, 2, 1.0, {{0, 1}, {2, 1}}},
      {"empty", {}, 4, 2, 0.0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QuantizedGradients r = QuantizedGradients::build(c.g, c.bins, false, 0);
    EXPECT_EQ(r.bound, c.bound);
    EXPECT_EQ(r.hess_scale, c.hess_scale);
    ASSERT_EQ(r.packed.size(), c.units.size());
    for (std::size_t i = 0; i < c.units.size(); ++i) {
      const QuantUnits u = unpack(r.packed[i]);
      EXPECT_EQ(u.grad, c.units[i].first) << "row " << i;
      EXPECT_EQ(u.hess, c.units[i].second) << "row " << i;
    }
  }
}

TEST(QuantizedGradients, SumRows) {
  QuantizedGradients q;
  // The words hold (3, -1) and (1, 1), so the units add up to (4, 0) and scale to 4 * 0.5 = 2.0
  // and 0 * 3.0 = 0.0. Taking the upper half of the first word as it stands would give 2, not 3.
  q.packed = {static_cast<std::int32_t>(0x0002FFFF), 0x00010001};
  q.grad_scale = 0.5;
  q.hess_scale = 3.0;
  const std::vector<std::uint32_t> rows{0, 1};
  const auto [g, h] = q.sum_rows(rows);
  EXPECT_EQ(g, 2.0);
  EXPECT_EQ(h, 0.0);
}

// The packed words do not depend on the worker count, and row r's
// stochastic offsets come from counter r + 1 of its streams.
TEST(QuantizedGradients, IndependentOfWorkersAndCountersPerRow) {
  const auto g = random_gradients(50'000, 17);
  const std::uint64_t seed = 12345;
  auto make = [&] { return QuantizedGradients::build(g, 63, true, seed).packed; };
  const auto one = in_pool(1, make);
  const auto eight = in_pool(8, make);
  EXPECT_EQ(one, eight);

  const QuantizedGradients q = in_pool(8, [&] { return QuantizedGradients::build(g, 63, true, seed); });
  // Gradients and hessians draw from separate streams, both derived from the one seed, so a row's
  // two offsets come from different sequences.
  const std::uint64_t sg = mix64(seed ^ 0x677261645F716E74ull);
  const std::uint64_t sh = mix64(seed ^ 0x686573735F716E74ull);
  const std::uint64_t row = 8192;
  // Computes an offset directly from stream and counter, without stepping through earlier rows,
  // which is why the split of rows among workers cannot matter. The shift leaves 53 bits, which a
  // double holds exactly, and the factor 2^-53 maps them into [0, 1).
  auto draw = [](std::uint64_t s, std::uint64_t counter) {
    return static_cast<double>(mix64(s + counter * 0x9E3779B97F4A7C15ull) >> 11) * 0x1.0p-53;
  };
  const double xg = static_cast<double>(g[row].grad) * (1.0 / q.grad_scale);
  const double xh = static_cast<double>(g[row].hess) * (1.0 / q.hess_scale);
  // Pushes x away from zero by the offset and truncates. For x = 2.3 that gives 3 when u is about
  // 0.7 or more and 2 otherwise, so the value is kept on average.
  const auto round = [](double x, double u) {
    return static_cast<int>(x >= 0 ? x + u : x - u);
  };
  const QuantUnits u = unpack(q.packed[row]);
  // The limits are 63 / 2 = 31 for gradients and 63 for hessians. The clamp is needed at the limit
  // itself: with u just below 1, 31 + u can round up to 32 in double.
  EXPECT_EQ(u.grad, std::clamp(round(xg, draw(sg, row + 1)), -31, 31));
  EXPECT_EQ(u.hess, std::clamp(round(xh, draw(sh, row + 1)), -63, 63));

  // Another seed must change the stochastic words, while rounding to nearest must ignore the seed.
  const auto other = QuantizedGradients::build(g, 63, true, seed + 1).packed;
  const auto nearest = QuantizedGradients::build(g, 63, false, seed).packed;
  EXPECT_NE(other, one);
  EXPECT_EQ(QuantizedGradients::build(g, 63, false, seed + 1).packed, nearest);
}

TEST(QuantizedHistogram, WidthsAndChunkPlans) {
  struct W {
    std::int64_t bound;
    std::uint64_t rows;
    QuantWidth want;
  };
  // The largest possible sum, bound * rows, has to fit the signed half of an element: up to 32767
  // for I32, up to 2^31 - 1 for I64, and I128 beyond that. So 127 * 258 = 32766 still fits I32,
  // while 127 * 10000 = 1270000 needs I64.
  for (const W& w : {W{1, 32767, QuantWidth::I32}, W{1, 32768, QuantWidth::I64},
                     W{1, (1ull << 31) - 1, QuantWidth::I64}, W{1, 1ull << 31, QuantWidth::I128},
                     W{127, 20'000, QuantWidth::I64}, W{127, 10'000, QuantWidth::I64},
                     W{127, 258, QuantWidth::I32}}) {
    EXPECT_EQ(quantized_width(w.bound, w.rows), w.want) << w.bound << " x " << w.rows;
  }
  struct P {
    std::size_t n, t, partials, chunk, chunks;
  };
  // The plans fit one partial per 4096 full rows, capped by the worker count: 8192 rows give 2
  // partials even with 8 workers. The chunk size is rows over partials rounded up, so 12289 rows
  // in 3 chunks give 4097, 4097 and 4095.
  for (const P& p : {P{8192, 8, 2, 4096, 2}, P{12289, 3, 3, 4097, 3}, P{100'000, 8, 8, 12500, 8},
                     P{20'000, 2, 2, 10'000, 2}}) {
    const QuantChunkPlan q = plan_quantized_chunks(p.n, p.t);
    EXPECT_EQ(q.partials, p.partials) << p.n;
    EXPECT_EQ(q.chunk_rows, p.chunk) << p.n;
    EXPECT_EQ(q.chunks, p.chunks) << p.n;
  }
}

TEST(QuantizedHistogram, ElementsSplitWidenAndDequantize) {
  const std::int32_t v = 0x0004FFFF;
  EXPECT_EQ(split_element(v).grad, 5);
  EXPECT_EQ(split_element(v).hess, -1);
  for (const auto& [g, h] : {std::pair{5, -1}, std::pair{-7, -32767}, std::pair{-1, 32767},
                            std::pair{0, -1}}) {
    const auto w32 = static_cast<std::int32_t>((static_cast<std::uint32_t>(g) << 16) +
                                               static_cast<std::uint32_t>(h));
    // Widening cannot be a plain sign extension, because the gradient has to move from bit 16 to
    // bit 32: (5, -1) is 5 * 2^16 - 1 in 32 bits and 5 * 2^32 - 1 in 64.
    const auto w64 = convert_quantized_element<std::int64_t>(w32);
    const auto w128 = convert_quantized_element<i128>(w64);
    EXPECT_EQ(w64, std::int64_t{g} * (std::int64_t{1} << 32) + h);
    // The last entry widens from 32 to 128 bits in one step and must agree with the route through
    // 64.
    for (const QuantUnits u : {split_element(w32), split_element(w64), split_element(w128),
                               split_element(convert_quantized_element<i128>(w32))}) {
      EXPECT_EQ(u.grad, g);
      EXPECT_EQ(u.hess, h);
    }
  }
  const QuantizedHistogram h(QuantizedHistogram::Bins(std::vector<std::int32_t>{v, 0}));
  // Longer than the two-bin histogram on purpose: dequantize has to set the output's size, not
  // just fill its front.
  std::vector<HistogramBin> out(7);
  QuantizedHistogram::dequantize(0.5, 2.0, h, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (HistogramBin{2.5, -2.0}));
  EXPECT_EQ(out[1], (HistogramBin{0.0, 0.0}));
}

// Per-bin (G, H) sums of the rows, the exact result every build must give.
std::vector<std::pair<std::int64_t, std::int64_t>> reference(const QuantizedGradients& q,
                                                             const data::BinnedIndex& b,
                                                             std::span<const std::uint32_t> rows) {
  // Separate 64-bit sums for gradient and hessian, so neither a borrow between halves nor a narrow
  // field can affect the reference.
  std::vector<std::pair<std::int64_t, std::int64_t>> h(b.total_bins());
  for (const std::uint32_t r : rows) {
    const QuantUnits u = split_element(q.packed[r]);
    for_each_entry(b, r, [&](std::uint32_t id) {
      h[id].first += u.grad;
      h[id].second += u.hess;
    });
  }
  return h;
}

// Reads the bins through units(), which makes histograms of different element widths comparable.
std::vector<std::pair<std::int64_t, std::int64_t>> units_of(const QuantizedHistogram& h) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out(h.size());
  for (std::size_t k = 0; k < h.size(); ++k) out[k] = {h.units(k).grad, h.units(k).hess};
  return out;
}

// Words with |g_q|, |h_q| <= bound.
QuantizedGradients random_words(std::size_t n, std::int64_t bound, std::uint64_t seed) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  QuantizedGradients q;
  q.bound = bound;
  q.grad_scale = 1.0;
  q.hess_scale = 1.0;
  q.packed.resize(n);
  // The number of values in -bound..bound. For bound 127 the remainder is 0..254, and subtracting
  // 127 gives -127..127.
  const std::uint64_t span = static_cast<std::uint64_t>(2 * bound + 1);
  for (auto& w : q.packed) {
    const auto gq = static_cast<std::int32_t>(static_cast<std::int64_t>(g.next_u64() % span) - bound);
    const auto hq = static_cast<std::int32_t>(static_cast<std::int64_t>(g.next_u64() % span) - bound);
    // Packs in unsigned arithmetic, where negative values wrap modulo 2^32 instead of overflowing
    // a signed type.
    w = static_cast<std::int32_t>((static_cast<std::uint32_t>(gq) << 16) +
                                  static_cast<std::uint32_t>(hq));
  }
  return q;
}

// Every path (serial, contiguous, chunked) and every width gives the exact
// sums, at any worker count; a sibling by subtraction equals its direct build.
TEST(QuantizedHistogram, BuildsAreExactAndSiblingsSubtract) {
  struct Case {
    const char* name;
    std::size_t rows, cols;
    double missing;
    std::int64_t bound;
    QuantWidth root_width;
  };
  // The widths follow from bound * rows: 200 * 127 = 25400 fits I32, 30000 * 127 = 3810000 needs
  // I64, and 70000 * 32767 = 2293690000 exceeds 2^31 - 1 and needs I128.
  const Case cases[] = {
      {"small node, i32", 200, 5, 0.0, 127, QuantWidth::I32},
      {"dense, i64", 30'000, 6, 0.0, 127, QuantWidth::I64},
      {"sparse, i64", 30'000, 6, 0.4, 127, QuantWidth::I64},
      {"dense, i128", 70'000, 3, 0.0, 32767, QuantWidth::I128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const data::BinnedIndex b = random_index(c.rows, c.cols, 32, c.missing, 21);
    const QuantizedGradients q = random_words(c.rows, c.bound, 5);
    const auto run = iota_rows(0, static_cast<std::uint32_t>(c.rows));
    const auto shuffled = random_rows(static_cast<std::uint32_t>(c.rows), 1.0, 8);
    const auto want = reference(q, b, run);
    for (const std::size_t t : {1u, 3u, 8u}) {
      // Both lists hold the same rows, in ascending and in mixed order, so one reference serves
      // both.
      for (const auto* rows : {&run, &shuffled}) {
        const QuantizedHistogram h =
            in_pool(t, [&] { return QuantizedHistogram::build(q, b, *rows); });
        EXPECT_EQ(h.width(), c.root_width);
        EXPECT_EQ(units_of(h), want) << "threads " << t;
      }
    }
    std::vector<std::uint32_t> left, right;
    // Every fourth row goes left. In the last case the left child can sum to at most 17500 * 32767
    // = 573422500, which fits I64 while the parent needs I128, so subtraction has to cope with a
    // child narrower than its parent.
    for (const std::uint32_t r : shuffled) (r % 4 == 1 ? left : right).push_back(r);
    const QuantizedHistogram parent = in_pool(8, [&] { return QuantizedHistogram::build(q, b, run); });
    const QuantizedHistogram child = in_pool(8, [&] { return QuantizedHistogram::build(q, b, left); });
    const QuantizedHistogram direct = in_pool(2, [&] { return QuantizedHistogram::build(q, b, right); });
    const QuantizedHistogram sibling = QuantizedHistogram::subtract(parent, child);
    EXPECT_EQ(sibling.width(), parent.width());
    EXPECT_EQ(units_of(sibling), units_of(direct));
    EXPECT_EQ(units_of(direct), reference(q, b, right));
  }
}

// Quantized gradients of a real buffer through the i64 serial path, far
// more rows than 32-bit packed sums could hold, still give the exact sums.
TEST(QuantizedHistogram, WideSerialBuildIsExact) {
  const data::BinnedIndex b = random_index(20'000, 4, 64, 0.1, 4);
  const auto g = random_gradients(b.n_rows, 9);
  const QuantizedGradients q = QuantizedGradients::build(g, 127, false, 0);
  // A constant hessian would have lowered the bound to 63. With 127, the sums can reach 20000 *
  // 127 = 2540000, far above 32767.
  ASSERT_EQ(q.bound, 127);
  const auto rows = random_rows(static_cast<std::uint32_t>(b.n_rows), 1.0, 3);
  const QuantizedHistogram h = in_pool(1, [&] { return QuantizedHistogram::build(q, b, rows); });
  EXPECT_EQ(h.width(), QuantWidth::I64);
  EXPECT_EQ(units_of(h), reference(q, b, rows));
  std::vector<HistogramBin> out;
  QuantizedHistogram::dequantize(q.grad_scale, q.hess_scale, h, out);
  ASSERT_EQ(out.size(), h.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    EXPECT_EQ(out[k].grad_sum, static_cast<double>(h.units(k).grad) * q.grad_scale);
    EXPECT_EQ(out[k].hess_sum, static_cast<double>(h.units(k).hess) * q.hess_scale);
  }
}

}  // namespace
}  // namespace tarnvelde::tree::hist::quantized_test

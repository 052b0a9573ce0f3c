#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "data/hessian_weight.hpp"
#include "data/sketch.hpp"
#include "data/sort.hpp"
#include "pool/pool.hpp"
#include "pool/sized.hpp"
#include "rng/rng.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::data {
namespace {

using rng::Rng;

struct Pushed {
  float value;
  float weight;
};

// Sketches the pairs in order with a limit from their count, as a column
// sketch does, and returns the cut values.
std::vector<float> cuts_of(const std::vector<Pushed>& pairs, std::uint64_t max_cuts,
                           bool unit_hint = true) {
  SketchRadixBuffers radix;
  WeightedSketch sketch(max_cuts, sketch_limit(pairs.size(), max_cuts), unit_hint, radix);
  for (const Pushed& p : pairs) sketch.push(p.value, p.weight);
  std::vector<float> out;
  sketch.finish(out);
  sketch.into_scratch(radix);
  return out;
}

std::vector<Pushed> unit(std::initializer_list<float> values) {
  std::vector<Pushed> out;
  for (float v : values) out.push_back({v, 1.0f});
  return out;
}

std::vector<std::uint32_t> bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> out;
  for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
  return out;
}

TEST(Sketch, LimitTable) {
  struct Case {
    std::uint64_t n, max_bin, limit;
  };
  const Case cases[] = {
      {0, 256, 1},       {10, 256, 10},          {257, 256, 257},
      {1000, 256, 513},  {1'000'000, 256, 4097}, {100, 49, 100},  // 98.00000000000001 rounds up
      {10, 4, 9},        {1, 2, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sketch_limit(c.n, c.max_bin), c.limit) << c.n << ", " << c.max_bin;
  }
  // Enormous inputs stay finite and within n.
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  EXPECT_LE(sketch_limit(big, big), big);
  EXPECT_GE(sketch_limit(big, 256), 1u);
}

TEST(Sketch, WorkedExamples) {
  struct Case {
    const char* name;
    std::vector<Pushed> pairs;
    std::uint64_t max_cuts;
    std::vector<float> cuts;
  };
  const float f = 1e-5f;
  const Case cases[] = {
      {"one to ten, four cuts", unit({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 4,
       {3.0f, 6.0f, 8.0f, 20.000009536743164f}},
      {"nothing pushed", {}, 256, {1e-5f}},
      {"only zero weights", {{1.0f, 0.0f}, {2.0f, -0.0f}}, 256, {1e-5f}},
      {"single value 0", unit({0, 0, 0}), 256, {1e-5f}},
      {"single value -2", unit({-2}), 256, {1.0013580322265625e-5f}},
      {"every distinct value but the smallest", unit({5, 1, 3, 1}), 256,
       {3.0f, 5.0f, 10.000009536743164f}},
      {"one cut only", unit({1, 2, 3}), 1, {(3.0f + f) + 3.0f}},
      {"-0 and +0 are one value", unit({-0.0f, 0.0f, 1.0f}), 256, {1.0f, 2.0000100135803223f}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bits(cuts_of(c.pairs, c.max_cuts)), bits(c.cuts)) << c.name;
  }
}

TEST(Sketch, SortPathsAgree) {
  // The key-only path (unit hint, unit weights), the pair path (unit hint,
  // other weights) and the comparison path (no hint) sort alike: the same
  // values with the same weights give the same cuts, across several flushes.
  Rng rng = Rng::seed_from_u64(7);
  std::vector<Pushed> pairs;
  for (int i = 0; i < 20'000; ++i) {
    pairs.push_back({static_cast<float>(rng.below(3000)) - 1500.0f, 1.0f});
  }
  const auto key_only = cuts_of(pairs, 64, true);
  EXPECT_EQ(bits(key_only), bits(cuts_of(pairs, 64, false)));
  // Doubling every weight keeps the quantiles; pair path versus comparison path.
  for (auto& p : pairs) p.weight = 2.0f;
  EXPECT_EQ(bits(cuts_of(pairs, 64, true)), bits(cuts_of(pairs, 64, false)));
  EXPECT_EQ(bits(cuts_of(pairs, 64, true)), bits(key_only));
}

TEST(Sketch, PushRule) {
  SketchRadixBuffers radix;
  WeightedSketch s(256, 8, false, radix);
  s.push(4.0f, 2.0f);
  s.push(4.0f, 3.0f);
  ASSERT_EQ(s.buffer().size(), 1u);
  EXPECT_EQ(s.buffer()[0].weight, 5.0f);
  EXPECT_EQ(s.n_pushed(), 2u);
  s.push(5.0f, -0.0f);  // dropped
  EXPECT_EQ(s.n_pushed(), 2u);
  EXPECT_EQ(s.buffer().size(), 1u);
  s.push(6.0f, std::numeric_limits<float>::quiet_NaN());  // kept
  EXPECT_EQ(s.n_pushed(), 3u);
  EXPECT_EQ(s.buffer().size(), 2u);
  // The buffer holds 2 * limit pairs; the next distinct value flushes it.
  for (int i = 0; i < 14; ++i) s.push(static_cast<float>(10 + i), 1.0f);
  EXPECT_EQ(s.buffer().size(), 16u);
  EXPECT_TRUE(s.levels().empty());
  s.push(100.0f, 1.0f);
  EXPECT_EQ(s.buffer().size(), 1u);
  ASSERT_EQ(s.levels().size(), 1u);
  EXPECT_LE(s.levels()[0].size(), 8u);
  s.into_scratch(radix);
}

TEST(Sketch, PruneKeepsEvenlySpacedRanks) {
  // 1..10 with unit weights pruned to 9 entries drops the value 2.
  SketchSummary s;
  for (int i = 1; i <= 10; ++i) {
    s.entries.push_back({float(i - 1), float(i), 1.0f, float(i)});
  }
  s.prune(9);
  std::vector<float> values;
  for (const auto& e : s.entries) values.push_back(e.value);
  EXPECT_EQ(values, (std::vector<float>{1, 3, 4, 5, 6, 7, 8, 9, 10}));
  s.prune(1);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s.entries[0].value, 1.0f);
  s.prune(0);
  EXPECT_TRUE(s.empty());
}

TEST(Sketch, SortedBatch) {
  struct Case {
    const char* name;
    std::vector<ValueWeight> pairs;
    std::uint64_t max_cuts;
    std::uint64_t n_pushed;
    std::vector<float> cuts;
  };
  std::vector<ValueWeight> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back({float(i), 1.0f});
  const Case cases[] = {
      // Greedy by rank: entries 1, 3, 5, 8, 10 reach the summary.
      {"greedy", ten, 4, 10, {3.0f, 5.0f, 8.0f, 20.000009536743164f}},
      {"one entry per run", ten, 256, 10,
       {2, 3, 4, 5, 6, 7, 8, 9, 10, 20.000009536743164f}},
      // A value with weight 0 is summarised (and here becomes a cut) but not counted.
      {"zero weight stays", {{1, 1}, {2, 1}, {3, 0}}, 256, 2, {3.0f, (3.0f + 1e-5f) + 3.0f}},
      {"runs of equal values", {{1, 1}, {1, 1}, {2, 0.5f}, {2, 0.5f}}, 256, 4,
       {2.0f, (2.0f + 1e-5f) + 2.0f}},
  };
  for (const Case& c : cases) {
    SketchRadixBuffers radix;
    WeightedSketch s(c.max_cuts, sketch_limit(c.pairs.size(), c.max_cuts), false, radix);
    s.push_sorted_batch(c.pairs);
    EXPECT_EQ(s.n_pushed(), c.n_pushed) << c.name;
    std::vector<float> out;
    s.finish(out);
    EXPECT_EQ(bits(out), bits(c.cuts)) << c.name;
    s.into_scratch(radix);
  }
}

TEST(Sketch, HessianWeighting) {
  const std::vector<GradientPair> g = {{0.5f, 2.0f}, {0.1f, 0.0f}, {0.1f, -0.0f}, {0.0f, 3.0f}};
  const std::vector<float> w = {0.5f, 1.0f, 1.0f, 2.0f};
  // Streaming drops both zero hessians; the weight is hessian x row weight.
  SketchRadixBuffers radix;
  WeightedSketch s(256, 16, false, radix);
  for (std::uint64_t r = 0; r < 4; ++r) push_hessian_weighted(s, float(r), r, g, w);
  EXPECT_EQ(s.n_pushed(), 2u);
  ASSERT_EQ(s.buffer().size(), 2u);
  EXPECT_EQ(s.buffer()[0].weight, 1.0f);
  EXPECT_EQ(s.buffer()[1].weight, 6.0f);
  s.into_scratch(radix);
  // Batch keeps every pair, zero hessians included; without weights h alone.
  std::vector<ValueWeight> pairs;
  for (std::uint64_t r = 0; r < 4; ++r) collect_hessian_weighted_pair(pairs, float(r), r, g, {});
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[1].weight, 0.0f);
  EXPECT_EQ(pairs[3].weight, 3.0f);
  // A row beyond the gradients is an index assertion.
  EXPECT_THROW(collect_hessian_weighted_pair(pairs, 1.0f, 4, g, {}), error::InternalError);
  EXPECT_THROW(collect_hessian_weighted_pair(pairs, 1.0f, 3, g, std::span<const float>(w).first(2)),
               error::InternalError);
}

// ---- sorting ----

TEST(Sketch, OrderKeyIsTotalOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> ascending = {-nan, -inf, -1e30f, -1.0f, -1e-45f, -0.0f,
                                        0.0f, 1e-45f, 1.0f,   1e30f, inf,     nan};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(order_key(ascending[i]), order_key(ascending[i + 1])) << i;
  }
  for (float v : ascending) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(key_value(order_key(v))), std::bit_cast<std::uint32_t>(v));
  }
}

TEST(Sketch, SortsMatchTheReference) {
  // Every size class of sort_values (insertion, comparison, radix) and the
  // radix pair sort give the stable key order, with edge values and repeats.
  Rng rng = Rng::seed_from_u64(11);
  const float edge_values[] = {-0.0f, 0.0f, std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 1.0f, -1.0f};
  for (std::size_t n : {0u, 1u, 2u, 20u, 21u, 500u, 2047u, 2048u, 5000u}) {
    std::vector<float> values(n);
    for (auto& v : values) {
      const auto k = rng.below(4);
      v = k == 0 ? edge_values[rng.below(6)]
                 : k == 1 ? static_cast<float>(rng.below(10))
                          : std::bit_cast<float>(static_cast<std::uint32_t>(rng.next_u64()) & 0xFF7FFFFFu);
    }
    std::vector<float> ref = values;
    std::stable_sort(ref.begin(), ref.end(),
                     [](float a, float b) { return order_key(a) < order_key(b); });
    std::vector<float> got = values;
    std::vector<float> copy;
    std::vector<std::uint32_t> counts;
    sort_values(got, copy, counts);
    EXPECT_EQ(bits(got), bits(ref)) << n;

    std::vector<ValueWeight> pairs;
    for (std::size_t i = 0; i < n; ++i) pairs.push_back({values[i], float(i)});
    std::vector<ValueWeight> ref_pairs = pairs;
    std::stable_sort(ref_pairs.begin(), ref_pairs.end(), [](const ValueWeight& a, const ValueWeight& b) {
      return order_key(a.value) < order_key(b.value);
    });
    std::vector<ValueWeight> radix = pairs;
    std::vector<ValueWeight> pair_copy;
    radix_sort_pairs(radix, pair_copy, counts);
    std::vector<ValueWeight> cmp = pairs;
    comparison_sort_pairs(cmp);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(radix[i].weight, ref_pairs[i].weight) << n << " at " << i;
      EXPECT_EQ(cmp[i].weight, ref_pairs[i].weight) << n << " at " << i;
    }
  }
  // A digit shared by every key is skipped and the result is still sorted.
  std::vector<std::uint32_t> keys = {0x00100003u, 0x00100001u, 0x00100002u};
  std::vector<std::uint32_t> copy, counts;
  sort_keys(keys, copy, counts);
  EXPECT_EQ(keys, (std::vector<std::uint32_t>{0x00100001u, 0x00100002u, 0x00100003u}));
}

// The u32 radix sort over every digit layout its key width gives (one to
// three passes, narrow and full digits), serial and per chunk on the pool.
TEST(Sketch, KeySortWithNarrowDigitsMatchesTheReference) {
  Rng rng = Rng::seed_from_u64(17);
  for (const unsigned width : {1u, 5u, 11u, 12u, 22u, 23u, 27u, 32u}) {
    for (const std::size_t n : {2u, 1000u, 100'000u}) {
      std::vector<std::uint32_t> keys(n);
      const std::uint64_t range = std::uint64_t{1} << width;
      // Few distinct keys for some widths, so passes are skipped as well.
      for (auto& k : keys) k = static_cast<std::uint32_t>(rng.below(width % 2 ? range : std::min<std::uint64_t>(range, 7)));
      std::vector<std::uint32_t> want = keys;
      std::sort(want.begin(), want.end());
      const auto got = testing::expect_same_at_1_and_8([&] {
        std::vector<std::uint32_t> a = keys, b(n);
        const std::uint32_t* sorted = radix_sort_u32(a.data(), b.data(), n, width, pool::current_num_threads() > 1);
        return std::vector<std::uint32_t>(sorted, sorted + n);
      });
      EXPECT_EQ(got, want) << "width " << width << ", " << n << " keys";
    }
  }
}

// ---- merge ----

// A random summary as the sketch makes them: compressed sorted runs, pruned.
std::vector<SketchEntry> random_summary(Rng& rng, std::size_t n, std::uint64_t range) {
  std::vector<float> values;
  for (std::size_t i = 0; i < n; ++i) values.push_back(static_cast<float>(rng.below(range)));
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  std::vector<SketchEntry> out;
  float s = 0.0f;
  for (float v : values) {
    const float w = 0.25f + static_cast<float>(rng.below(8));
    out.push_back({s, s + w, w, v});
    s = s + w;
  }
  if (out.size() > 4 && rng.below(2) == 0) {
    SketchSummary p;
    p.entries = out;
    p.prune(out.size() / 2 + 1);
    out = p.entries;
  }
  return out;
}

std::string entry_bytes(const std::vector<SketchEntry>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(SketchEntry));
}

TEST(Sketch, SplitMergeEqualsSequentialMerge) {
  // The boundary example: entries of the first half left over after the
  // other half ran out are bounded by the other side's next entry.
  const std::vector<SketchEntry> a = {{0, 1, 1, 1}, {4, 5, 1, 5}};
  const std::vector<SketchEntry> b = {{0, 1, 1, 2}, {3, 4, 1, 6}};
  std::vector<SketchEntry> seq, split;
  merge_sequential(a, b, seq);
  merge_split(a, b, split, false);
  ASSERT_EQ(seq.size(), 4u);
  EXPECT_EQ(seq[1].value, 2.0f);
  EXPECT_EQ(seq[1].rmax, 5.0f);
  EXPECT_EQ(entry_bytes(split), entry_bytes(seq));

  Rng rng = Rng::seed_from_u64(2024);
  for (int trial = 0; trial < 400; ++trial) {
    // Value ranges shifted against each other make every boundary case
    // happen: k = 0, k = |B|, equal values at the split, one side running out.
    const std::uint64_t range = 4 + rng.below(3000);
    auto x = random_summary(rng, 2 + rng.below(700), range);
    auto y = random_summary(rng, 1 + rng.below(700), range);
    const float shift = static_cast<float>(static_cast<int>(rng.below(3)) - 1) * float(range) * 0.75f;
    for (auto& e : y) e.value += shift;
    if (x.size() < 2 || y.empty()) continue;
    merge_sequential(x, y, seq);
    merge_split(x, y, split, false);
    ASSERT_EQ(entry_bytes(split), entry_bytes(seq)) << "trial " << trial;
  }
}

// The merge as a walk over both lists followed by a separate repair pass,
// written out plainly: what merge_sequential (repair fused into the walk) and
// merge_split must give, bit for bit, also for bounds that need repairing.
std::vector<SketchEntry> reference_merge(const std::vector<SketchEntry>& a, const std::vector<SketchEntry>& b) {
  std::vector<SketchEntry> out;
  std::size_t i = 0;
  std::size_t j = 0;
  float a_prev = 0.0f;
  float b_prev = 0.0f;
  while (i < a.size() && j < b.size()) {
    const SketchEntry& x = a[i];
    const SketchEntry& y = b[j];
    if (x.value == y.value) {
      out.push_back({x.rmin + y.rmin, x.rmax + y.rmax, x.wmin + y.wmin, x.value});
      a_prev = x.rmin + x.wmin;
      b_prev = y.rmin + y.wmin;
      ++i;
      ++j;
    } else if (x.value < y.value) {
      out.push_back({x.rmin + b_prev, x.rmax + (y.rmax - y.wmin), x.wmin, x.value});
      a_prev = x.rmin + x.wmin;
      ++i;
    } else {
      out.push_back({y.rmin + a_prev, y.rmax + (x.rmax - x.wmin), y.wmin, y.value});
      b_prev = y.rmin + y.wmin;
      ++j;
    }
  }
  for (; i < a.size(); ++i) out.push_back({a[i].rmin + b_prev, a[i].rmax + (b.empty() ? 0.0f : b.back().rmax), a[i].wmin, a[i].value});
  for (; j < b.size(); ++j) out.push_back({b[j].rmin + a_prev, b[j].rmax + (a.empty() ? 0.0f : a.back().rmax), b[j].wmin, b[j].value});
  float prev_rmin = 0.0f;
  float prev_rmax = 0.0f;
  for (SketchEntry& x : out) {
    if (x.rmin < prev_rmin) {
      x.rmin = prev_rmin;
    } else {
      prev_rmin = x.rmin;
    }
    if (x.rmax < prev_rmax) x.rmax = prev_rmax;
    if (x.rmax < x.rmin + x.wmin) x.rmax = x.rmin + x.wmin;
    prev_rmax = x.rmax;
  }
  return out;
}

TEST(Sketch, MergeRepairsBoundsAsASeparatePassWould) {
  // Bounds out of order, negative, signed zeros, infinities and NaN, so that
  // every branch of the repair is taken (and a NaN bound is carried the way
  // the plain pass carries it), on lists with ties and one side running out.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float odd[] = {nan, inf, -inf, -0.0f, 0.0f, -1.0f, 1e30f, 3.5f};
  Rng rng = Rng::seed_from_u64(77);
  auto rough = [&](std::size_t n, std::uint64_t range, int oddness) {
    std::vector<SketchEntry> s = random_summary(rng, n, range);
    for (SketchEntry& e : s) {
      if (rng.below(4) == 0) e.rmin = e.rmin * 0.5f - float(rng.below(5));
      if (rng.below(4) == 0) e.rmax = e.rmax * 0.75f - float(rng.below(3));
      if (rng.below(6) == 0) e.wmin = -e.wmin;
      if (oddness > 0 && rng.below(40) == 0) {
        float* field[] = {&e.rmin, &e.rmax, &e.wmin};
        *field[rng.below(3)] = odd[rng.below(std::size(odd) - (oddness == 1 ? 1 : 0)) + (oddness == 1 ? 1 : 0)];
      }
    }
    return s;
  };
  std::vector<SketchEntry> seq;
  std::vector<SketchEntry> split;
  for (int trial = 0; trial < 600; ++trial) {
    const int oddness = trial % 3;  // none, odd values but no NaN, NaN too
    const std::uint64_t range = 4 + rng.below(2000);
    const auto x = rough(1 + rng.below(600), range, oddness);
    const auto y = rough(1 + rng.below(600), range, oddness);
    const std::string want = entry_bytes(reference_merge(x, y));
    merge_sequential(x, y, seq);
    ASSERT_EQ(entry_bytes(seq), want) << "trial " << trial;
    if (x.size() >= 2) {
      merge_split(x, y, split, false);
      ASSERT_EQ(entry_bytes(split), want) << "trial " << trial;
    }
  }
}

TEST(Sketch, MergeDoesNotDependOnTheWorkerCount) {
  Rng rng = Rng::seed_from_u64(99);
  const auto a = random_summary(rng, 3000, 100'000);
  const auto b = random_summary(rng, 3000, 100'000);
  ASSERT_GE(a.size(), kMergeSplitMin);
  ASSERT_GE(b.size(), kMergeSplitMin);
  std::vector<SketchEntry> seq;
  merge_sequential(a, b, seq);
  for (const bool may_split : {true, false}) {
    const std::string merged = testing::expect_same_at_1_and_8([&] {
      SketchSummary s;
      s.entries = a;
      SketchSummary o;
      o.entries = b;
      std::vector<SketchEntry> scratch;
      s.merge(o, scratch, may_split);
      return entry_bytes(s.entries);
    });
    EXPECT_EQ(merged, entry_bytes(seq)) << "may_split " << may_split;
  }
  // Merge invariants: ascending values, bounds ordered and consistent.
  for (std::size_t i = 0; i < seq.size(); ++i) {
    EXPECT_GE(seq[i].rmax, seq[i].rmin + seq[i].wmin);
    if (i > 0) {
      EXPECT_LT(seq[i - 1].value, seq[i].value);
      EXPECT_LE(seq[i - 1].rmin, seq[i].rmin);
      EXPECT_LE(seq[i - 1].rmax, seq[i].rmax);
    }
  }
}

// The bits of every entry of every level.
std::vector<std::uint32_t> level_bits(const WeightedSketch& sketch) {
  std::vector<std::uint32_t> out;
  for (const SketchSummary& level : sketch.levels()) {
    out.push_back(0xFFFFFFFFu);  // level boundary
    for (const SketchEntry& e : level.entries) {
      for (float x : {e.rmin, e.rmax, e.wmin, e.value}) out.push_back(std::bit_cast<std::uint32_t>(x));
    }
  }
  return out;
}

TEST(Sketch, UnitColumnEqualsPushingEachValue) {
  // push_unit_column against push(v, 1) value by value: the same levels after
  // the last buffer is closed and the same cuts, over columns built to hit
  // ties at buffer edges, -0 next to +0, markers and very few distinct
  // values. The limit is the one sketch_column uses.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> column;
    float missing;
    bool all_present;
  };
  Rng rng = Rng::seed_from_u64(11);
  auto make = [&](std::size_t n, auto&& value) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = value(i);
    return v;
  };
  auto normal = [&](std::size_t) {
    return static_cast<float>(std::sqrt(-2.0 * std::log(1.0 - rng.next_f64())) *
                              std::cos(6.283185307179586 * rng.next_f64()));
  };
  std::vector<Case> cases;
  cases.push_back({"distinct values, many buffers", make(60'000, normal), nan, false});
  cases.push_back({"distinct values with NaN", make(30'000, [&](std::size_t i) { return i % 7 == 3 ? nan : normal(i); }),
                   nan, false});
  cases.push_back({"few distinct values", make(50'000, [&](std::size_t) { return float(rng.below(5)); }), nan, false});
  cases.push_back({"two values", make(20'000, [&](std::size_t) { return rng.below(2) ? 1.5f : -3.0f; }), nan, false});
  cases.push_back({"constant", make(20'000, [](std::size_t) { return 4.25f; }), nan, false});
  cases.push_back({"signed zeros in runs", make(40'000, [&](std::size_t i) {
                     const std::uint64_t u = rng.below(6);
                     return u == 0 ? -0.0f : u == 1 ? 0.0f : (i / 3) % 2 ? -0.0f : float(rng.below(1000)) * 0.5f;
                   }), nan, false});
  // -0 only right after +0 (the entry keeps +0), and one lone -0 and +0 per
  // few hundred distinct values (one entry of weight 2 when they share a
  // buffer).
  cases.push_back({"+0 then -0", make(40'000, [&](std::size_t i) {
                     return i % 10 == 3 ? 0.0f : i % 10 == 4 ? -0.0f : normal(i);
                   }), nan, false});
  cases.push_back({"lone zeros among distinct values", make(40'000, [&](std::size_t i) {
                     return i % 600 == 17 ? -0.0f : i % 600 == 300 ? 0.0f : normal(i);
                   }), nan, false});
  cases.push_back({"adjacent repeats", make(60'000, [&](std::size_t i) { return float((i / 3) % 9000) + 0.25f; }), nan, false});
  cases.push_back({"a few ties among distinct values", make(60'000, [&](std::size_t i) {
                     return i % 1000 == 0 ? 0.5f : normal(i);
                   }), nan, false});
  cases.push_back({"ascending", make(40'000, [](std::size_t i) { return float(i) * 0.01f; }), nan, false});
  cases.push_back({"descending with a marker", make(40'000, [](std::size_t i) {
                     return i % 5 == 0 ? -1.0f : float(40'000 - i);
                   }), -1.0f, false});
  cases.push_back({"zero marker drops both zeros", make(30'000, [&](std::size_t i) {
                     return i % 3 == 0 ? (i % 2 ? -0.0f : 0.0f) : normal(i);
                   }), 0.0f, false});
  cases.push_back({"index values", make(30'000, normal), nan, true});
  cases.push_back({"short column", make(300, normal), nan, false});
  cases.push_back({"empty", {}, nan, false});
  cases.push_back({"only missing", make(100, [&](std::size_t) { return nan; }), nan, false});
  for (const std::uint64_t max_cuts : {256u, 16u, 2u}) {
    for (const Case& c : cases) {
      std::vector<float> present;
      for (const float v : c.column) {
        if (c.all_present || (std::isnan(c.missing) ? !std::isnan(v) : !(v == c.missing))) present.push_back(v);
      }
      // A buffer length of the column's own size, and one that flushes often.
      for (const std::uint64_t limit : {sketch_limit(present.size(), max_cuts), std::uint64_t{700}}) {
        SketchRadixBuffers ra;
        SketchRadixBuffers rb;
        WeightedSketch a(max_cuts, limit, true, ra);
        WeightedSketch b(max_cuts, limit, true, rb);
        for (const float v : present) a.push(v, 1.0f);
        a.sort_and_compress();
        b.push_unit_column(c.column.data(), c.column.size(), c.missing, c.all_present);
        const std::string what = std::string(c.name) + ", max_cuts " + std::to_string(max_cuts) +
                                 ", limit " + std::to_string(limit);
        EXPECT_EQ(a.n_pushed(), b.n_pushed()) << what;
        EXPECT_EQ(level_bits(a), level_bits(b)) << what;
        std::vector<float> ca;
        std::vector<float> cb;
        a.finish(ca);
        b.finish(cb);
        EXPECT_EQ(bits(ca), bits(cb)) << what;
      }
    }
  }
}

TEST(Sketch, LongColumnsStayBoundedAndOrdered) {
  // A column far longer than the buffer goes through many levels; the cuts
  // stay strictly increasing, at most max_cuts, the last above every value.
  Rng rng = Rng::seed_from_u64(5);
  std::vector<Pushed> pairs;
  float top = -std::numeric_limits<float>::infinity();
  for (int i = 0; i < 300'000; ++i) {
    const float v = static_cast<float>(rng.next_f64() * 1000.0 - 300.0);
    top = std::max(top, v);
    pairs.push_back({v, 1.0f});
  }
  const auto cuts = cuts_of(pairs, 256);
  ASSERT_FALSE(cuts.empty());
  EXPECT_LE(cuts.size(), 256u);
  EXPECT_GT(cuts.size(), 200u);
  EXPECT_GT(cuts.back(), top);
  for (std::size_t i = 1; i < cuts.size(); ++i) EXPECT_LT(cuts[i - 1], cuts[i]);
  // Roughly even quantiles: the median cut lies near the middle of the range.
  EXPECT_NEAR(cuts[cuts.size() / 2], 200.0f, 25.0f);
}

}  // namespace
}  // namespace tarnvelde::data

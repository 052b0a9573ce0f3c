/*
 * Checks the pieces of one boulevard round separately from the training loop: the state with its
 * random stream, the offsets computed from stored rounds or from other chains, and the fitting of
 * trees against those offsets. Expected values are recomputed here in the same floating-point
 * order as the code under test, so most comparisons are exact. Random use is checked by replaying
 * a generator from the same seed and comparing the next draw, which catches a draw too many or too
 * few. The fitting tests go through `RoundFixture`, which owns the data, parameters, objective and
 * updater that a round refers to.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "objective/factory.hpp"
#include "pool/sized.hpp"
#include "training/boulevard/round.hpp"
#include "training/boulevard/state.hpp"
#include "training/train_support.hpp"

namespace tarnvelde::training::boulevard {
namespace {

using testing::params_of;
using testing::regression_set;

// A state of `m` stored rounds over `rows` rows with distinct values, whose
// chain sum S_0 is deliberately not the sum of the stored rounds, so that
// which set an offset re-sums shows in the result.
BoulevardState state_of(std::uint64_t m, std::uint64_t rows, double dropout, std::optional<double> truncation) {
  // One chain, seed 42, and the factor 0.5 that the expected offsets below carry as 0.5 / m.
  BoulevardState s = BoulevardState::create(truncation, dropout, 0.5, 1, 42, kTrainingStream, rows);
  for (std::uint64_t r = 0; r < m; ++r) {
    std::vector<float> v(rows);
    // Row 2 of round 1, for example, is 2 * 0.25 + 0.002 = 0.502, so no two cells of the small
    // states used here agree.
    for (std::uint64_t i = 0; i < rows; ++i) v[i] = static_cast<float>((r + 1) * 0.25 + i * 0.001);
    s.stored_rounds.push_back(v);
  }
  for (std::uint64_t i = 0; i < rows; ++i) s.chain_sums[0][i] = 100.0 + static_cast<double>(i);
  // The count must match the number of stored rounds, since offsets are divided by it.
  s.rounds = m;
  return s;
}

// Both generators are taken by value, so comparing their next draw does not advance the caller's.
bool same_stream(rng::Rng a, rng::Rng b) { return a.next_u64() == b.next_u64(); }

// A round's stream depends on the round number and the seed alone: the number times a constant,
// xored with the seed and a second constant. Each chain also starts with its own zeroed sum.
TEST(BoulevardState, RoundStreamSeed) {
  BoulevardState s = BoulevardState::create(std::nullopt, 0.0, 1.0, 2, 7, kTrainingStream, 3);
  EXPECT_EQ(s.chain_sums.size(), 2u);
  EXPECT_EQ(s.chain_sums[1], (std::vector<double>{0, 0, 0}));
  s.rounds = 5;
  EXPECT_TRUE(same_stream(s.round_rng(), rng::Rng::seed_from_u64((5 * 0x9E3779B9ull) ^ 7 ^ 0xB007E7)));
  s.rounds = 0x200000000ull;  // the product wraps in 64 bits
  EXPECT_TRUE(
      same_stream(s.round_rng(), rng::Rng::seed_from_u64((0x200000000ull * 0x9E3779B9ull) ^ 7 ^ 0xB007E7)));
}

// Round 0 and zero dropout must leave the generator untouched, because any draw here would shift
// all later sampling.
TEST(BoulevardDropout, OffsetsWithoutDraws) {
  const rng::Rng fresh = rng::Rng::seed_from_u64(9);
  // Round 0: zeros.
  BoulevardState s0 = state_of(0, 4, 0.3, std::nullopt);
  // Dropout is 0.3 here, yet with no stored round there is nothing to draw for.
  rng::Rng g = fresh;
  EXPECT_EQ(apply_boulevard_dropout(s0, g), (std::vector<double>(4, 0.0)));
  EXPECT_TRUE(same_stream(g, fresh));
  // No dropout: clamp(S_0 * lambda / m), truncated to [-T, T].
  BoulevardState s = state_of(4, 4, 0.0, 100.5 * 0.5 / 4);
  // Start again from the fresh stream so that this case is judged by itself.
  g = fresh;
  const std::vector<double> off = apply_boulevard_dropout(s, g);
  EXPECT_TRUE(same_stream(g, fresh));
  // The factor is 0.5 / 4 = 0.125 and the limit 100.5 * 0.125 = 12.5625. Row 0 gives 12.5 and
  // passes unchanged; row 1 gives 12.625 and is cut to the limit.
  EXPECT_EQ(off[0], 100.0 * (0.5 / 4));
  EXPECT_EQ(off[1], 100.5 * 0.5 / 4);  // 101 * 0.125 clamped
  EXPECT_EQ(off[3], 100.5 * 0.5 / 4);
}

// The offset sums whichever of the kept and dropped sets is smaller, and gets the other side by
// subtracting from S_0. The test replays the draws and recomputes both routes.
TEST(BoulevardDropout, DrawsSelectTheSmallerSet) {
  // Every draw first (exactly m of them), each round kept when u >= dropout.
  bool saw_tie = false, saw_kept = false, saw_dropped = false;
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    // Cycles m through 2, 3 and 4; only the even counts can produce a tie.
    const std::uint64_t m = 2 + seed % 3;
    const BoulevardState s = state_of(m, 5, 0.5, std::nullopt);
    const rng::Rng start = rng::Rng::seed_from_u64(seed);
    rng::Rng g = start;
    const std::vector<double> off = apply_boulevard_dropout(s, g);
    rng::Rng replay = start;
    std::vector<bool> kept;
    std::uint64_t k = 0;
    for (std::uint64_t r = 0; r < m; ++r) {
      kept.push_back(replay.next_f64() >= 0.5);
      k += kept.back();
    }
    EXPECT_TRUE(same_stream(g, replay)) << seed;
    // A tie goes to the kept set. With m = 4, two kept rounds are summed directly; with three
    // kept, the one dropped round is summed and taken from S_0.
    const bool sum_kept = m - k >= k;
    saw_tie |= m - k == k;
    (sum_kept ? saw_kept : saw_dropped) = true;
    for (std::size_t i = 0; i < 5; ++i) {
      // Starting from -0.0 keeps the sign of an empty sum, since adding any value to -0.0 gives
      // that value unchanged.
      double h = -0.0;
      for (std::uint64_t r = 0; r < m; ++r) {
        if (kept[r] == sum_kept) h += static_cast<double>(s.stored_rounds[r][i]);
      }
      if (!sum_kept) h = s.chain_sums[0][i] - h;
      EXPECT_EQ(off[i], h * (0.5 / static_cast<double>(m))) << seed << " row " << i;
    }
  }
  // Makes sure the 40 seeds reached both routes and the tie, so the loop cannot pass by testing
  // only one of them.
  EXPECT_TRUE(saw_tie && saw_kept && saw_dropped);

  // All kept: the empty dropped set, so S_0 itself; all dropped: -0.0.
  const BoulevardState keep_all = state_of(3, 2, 1e-300, std::nullopt);
  rng::Rng g = rng::Rng::seed_from_u64(1);
  // Nothing is dropped, so row 1 is S_0 = 101 minus an empty sum, times 0.5 / 3.
  EXPECT_EQ(apply_boulevard_dropout(keep_all, g)[1], 101.0 * (0.5 / 3));
  const BoulevardState drop_all = state_of(3, 2, 1.0 - 1e-12, std::nullopt);
  g = rng::Rng::seed_from_u64(1);
  const std::vector<double> zero = apply_boulevard_dropout(drop_all, g);
  // 0.0 == -0.0 holds, so only the sign bit shows that the empty kept set was summed from -0.0.
  EXPECT_TRUE(zero[0] == 0.0 && std::signbit(zero[0]));
}

// Each chain's offset is the scaled sum of all chains but its own, computed in parallel chunks.
// The second half covers the pass over stored rounds.
TEST(BoulevardRows, ChainAveragesAndClampAcrossChunks) {
  const std::size_t rows = 9000;  // three chunks of 4,096 rows
  std::vector<std::vector<double>> sums(3, std::vector<double>(rows));
  for (std::size_t i = 0; i < rows; ++i) {
    sums[0][i] = static_cast<double>(i);
    sums[1][i] = -2.0 * static_cast<double>(i);
    sums[2][i] = 0.5;
  }
  // `own` is the chain left out of the sum; the scale is fixed at 0.25.
  const auto run = [&](std::size_t nthread, std::size_t own, std::optional<double> t) {
    std::vector<double> out(rows);
    auto r = pool::run_with_nthread(nthread, [&]() -> Result<int> {
      update_boulevard_rows(out, sums, own, t, 0.25);
      return 0;
    });
    EXPECT_TRUE(r.has_value());
    return out;
  };
  const std::vector<double> two = run(8, 2, std::nullopt);
  EXPECT_EQ(two, run(1, 2, std::nullopt));
  // Rows 4095 and 4096 lie on either side of the first chunk border, and 8999 is the last row of
  // the short third chunk.
  for (std::size_t i : {0u, 4095u, 4096u, 8999u}) EXPECT_EQ(two[i], (0.0 + sums[0][i] + sums[1][i]) * 0.25);
  const std::vector<double> clamped = run(8, 1, 100.0);
  // Clamping comes after scaling: (8999 + 0.5) * 0.25 is about 2249.9 and is cut to 100. Clamping
  // first would give 25.
  EXPECT_EQ(clamped[8999], 100.0);
  EXPECT_EQ(clamped[10], (0.0 + 10.0 + 0.5) * 0.25);
  // Two chains: each sees only the other.
  std::vector<double> out(rows);
  update_boulevard_rows(out, std::span(sums).first(2), 0, std::nullopt, 1.0);
  EXPECT_EQ(out[7], sums[1][7]);
  update_boulevard_rows(out, std::span(sums).first(2), 1, std::nullopt, 1.0);
  EXPECT_EQ(out[7], sums[0][7]);

  // The stored-round pass: selection order from -0.0, or S_0 minus it.
  const std::vector<float> a{1.0f, 2.0f}, b{0.5f, -4.0f};
  // Pointers into `a` and `b`, so selecting rounds copies no rows.
  const std::vector<const std::vector<float>*> sel{&a, &b};
  std::vector<double> o(2);
  clamp_boulevard_rows(o, sel, false, {}, 1.0, 2.0);
  // The sums are 1.5 and -2, doubled to 3 and -4, then cut to the limit of 1.
  EXPECT_EQ(o, (std::vector<double>{1.0, -1.0}));
  const std::vector<double> s0{10.0, 10.0};
  clamp_boulevard_rows(o, sel, true, s0, std::nullopt, 2.0);
  // Subtracting from S_0 gives (10 - 1.5) * 2 = 17 and (10 + 2) * 2 = 24.
  EXPECT_EQ(o, (std::vector<double>{17.0, 24.0}));
}

// A round fitted directly: the gradients at f32(offset + intercept), the
// stream consumed as row samples then column seeds, raw Newton leaves.
struct RoundFixture {
  data::DMatrix d = regression_set(300, 3, 5);
  data::DMatrix holdout = regression_set(50, 3, 6);
  config::TrainingParams params = params_of({{"booster", "boulevard"},
                                             {"max_depth", 2},
                                             {"subsample", 0.7},
                                             {"colsample_bytree", 0.67},
                                             {"eta", 0.5},
                                             {"lambda", 1.0}});
  objective::ObjectivePtr objective =
      *objective::build_objective(params.objective, objective::settings_from_params(params, 1));
  // Members are initialized in declaration order, and this one is built from `params`, `d` and
  // `objective`, so it has to stay below them.
  tree::builder::TreeUpdater updater = *tree::builder::TreeUpdater::create(params, d, *objective);

  struct Out {
    model::BoostedModel model;
    std::vector<std::vector<float>> outputs;
    std::vector<double> eval_sum;
    // Handed back so that a test can see how far the round advanced it.
    rng::Rng stream;
  };
  Out fit(std::size_t nthread, const std::vector<std::vector<double>>& offsets) {
    // The intercept 0.75 here must equal the one in the context below. The evaluation sum starts
    // at 1.0 rather than 0 to show that the round adds to it.
    Out o{model::BoostedModel::for_training(params, *objective, 1, 3, {0.75f}), {}, std::vector<double>(50, 1.0),
          rng::Rng::seed_from_u64(3)};
    // The round updates these sums in place, one vector per evaluation set; the result is copied
    // back after the pool has finished.
    std::vector<std::vector<double>> sums{o.eval_sum};
    const std::vector<EvalSet> sets{EvalSet{&holdout, "holdout"}};
    const BoulevardRoundContext ctx{0.75f, params, d, d.info_view(), *objective, *d.labels(), 0, updater,
                                    nullptr, sums, sets, o.model};
    auto r = pool::run_with_nthread(nthread, [&]() -> Result<int> {
      o.outputs = fit_boulevard_round(ctx, {offsets, o.stream, 0, 0});
      return 0;
    });
    EXPECT_TRUE(r.has_value());
    o.eval_sum = sums[0];
    return o;
  }
};

TEST(BoulevardRound, FitsEachTreeAgainstItsOffsets) {
  RoundFixture f;
  std::vector<std::vector<double>> offsets(2, std::vector<double>(300));
  for (std::size_t i = 0; i < 300; ++i) {
    offsets[0][i] = 0.0;
    offsets[1][i] = 0.001 * static_cast<double>(i);
  }
  RoundFixture::Out serial = f.fit(1, offsets);
  RoundFixture::Out parallel = f.fit(8, offsets);
  EXPECT_EQ(testing::model_bytes(serial.model), testing::model_bytes(parallel.model));
  ASSERT_EQ(serial.model.trees().size(), 2u);
  EXPECT_EQ(*serial.model.tree_weights, (std::vector<float>{1.0f, 1.0f}));

  // Stream: 300 uniform draws per tree, then one seed per tree.
  rng::Rng replay = rng::Rng::seed_from_u64(3);
  // 2 * 300 row draws plus 2 column seeds make 602 draws. The count covers every row, whether or
  // not the row was sampled.
  for (int i = 0; i < 2 * 300 + 2; ++i) replay.next_u64();
  EXPECT_TRUE(same_stream(serial.stream, replay));

  for (std::size_t t = 0; t < 2; ++t) {
    const tree::RegTree& tree = serial.model.trees()[t];
    // The outputs must cover all 300 rows, including those that subsampling left out of the fit.
    EXPECT_EQ(serial.outputs[t], tree.predict_rows(f.d));
  }
  // Different offsets give different trees.
  EXPECT_NE(serial.model.trees()[0].nodes[1].leaf_value, serial.model.trees()[1].nodes[1].leaf_value);
  // Evaluation sums: start plus each tree's raw output on the set.
  const std::vector<float> a = serial.model.trees()[0].predict_rows(f.holdout);
  const std::vector<float> b = serial.model.trees()[1].predict_rows(f.holdout);
  // Exact equality relies on adding in tree order, in double, from the start value 1.0.
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(serial.eval_sum[i], 1.0 + a[i] + b[i]);
}

TEST(BoulevardRound, RawLeavesAreNewtonStepsOfTheOffsetResiduals) {
  // All rows, all columns, one split: each leaf is -G / (H + lambda) over
  // its rows, with G the residuals at f32(offset + intercept).
  RoundFixture f;
  f.params = params_of({{"booster", "boulevard"}, {"max_depth", 1}, {"lambda", 2.0}});
  // The updater was built from the fixture's earlier parameters, so it must be rebuilt after they
  // change.
  f.updater = *tree::builder::TreeUpdater::create(f.params, f.d, *f.objective);
  std::vector<std::vector<double>> offsets(1, std::vector<double>(300));
  for (std::size_t i = 0; i < 300; ++i) offsets[0][i] = 0.01 * static_cast<double>(i % 7);
  RoundFixture::Out o = f.fit(1, offsets);
  const tree::RegTree& tree = o.model.trees()[0];
  // One split gives a root and two leaves; the loop below reads nodes 1 and 2 and needs both to
  // exist.
  ASSERT_EQ(tree.nodes.size(), 3u);
  const auto labels = *f.d.labels();
  for (std::uint32_t leaf : {1u, 2u}) {
    double g = 0.0, n = 0.0;
    for (std::size_t i = 0; i < 300; ++i) {
      if (tree.leaf_of(f.d, i) != leaf) continue;
      // Add in double and round once to float, as the round does; rounding the offset first could
      // change the last bit.
      const float margin = static_cast<float>(offsets[0][i] + 0.75);
      g += static_cast<double>(margin - labels[i]);
      n += 1.0;
    }
    // Each row has hessian 1 under squared error, so H is the row count and the denominator is n +
    // 2 with lambda 2.
    EXPECT_NEAR(tree.nodes[leaf].leaf_value, -g / (n + 2.0), 1e-5) << leaf;
    EXPECT_EQ(tree.nodes[leaf].sum_hess, n);
  }
}

}  // namespace
}  // namespace tarnvelde::training::boulevard

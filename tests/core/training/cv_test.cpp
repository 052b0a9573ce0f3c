// Fold makers (worked examples, refusals, the size cap) and cross-validation
// (request checks, fold means and standard deviations, early stopping on the
// fold means, the refit's round count).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "metric/metric.hpp"
#include "objective/factory.hpp"
#include "rng/rng.hpp"
#include "training/cv/cross_validation.hpp"
#include "training/cv/fold.hpp"
#include "training/train_support.hpp"

namespace tarnvelde::training::cv {
namespace {

using testing::error_of;
using testing::params_of;
using testing::regression_set;
using Rows = std::vector<std::uint64_t>;

}  // namespace

// Readable fold output in failure messages.
void PrintTo(const Fold& f, std::ostream* os) {
  *os << "{train " << ::testing::PrintToString(f.train) << ", test " << ::testing::PrintToString(f.test) << "}";
}

namespace {

// Half-open, as every expected fold below relies on: range(4, 6) is {4, 5}, and lo == hi gives an
// empty list. Both ends are unsigned, so hi below lo would wrap to a huge size instead of failing
// cleanly.
Rows range(std::uint64_t lo, std::uint64_t hi) {
  Rows r(hi - lo);
  std::iota(r.begin(), r.end(), lo);
  return r;
}

// ---- k-fold ----

TEST(FoldMakersKFold, DealsTheShuffledRowsRoundRobin) {
  auto folds = k_fold(10, 3, 42);
  ASSERT_TRUE(folds.has_value()) << error_of(folds);
  ASSERT_EQ(folds->size(), 3u);

  // The same deal done by hand from the seeded shuffle.
  Rows order = range(0, 10);
  rng::Rng g = rng::Rng::seed_from_u64(42);
  g.shuffle(std::span<std::uint64_t>(order));
  std::vector<Rows> buckets(3);
  // Position p of the shuffled order goes to bucket p % 3, so bucket 0 takes positions 0, 3, 6 and
  // 9 and the other two take three each. That is where the sizes 4, 3, 3 checked below come from.
  for (std::size_t p = 0; p < order.size(); ++p) buckets[p % 3].push_back(order[p]);

  std::set<std::uint64_t> seen;
  for (std::size_t f = 0; f < 3; ++f) {
    // Vector equality is order-sensitive, so this pins the shuffled order inside each test list as
    // well as its members.
    EXPECT_EQ((*folds)[f].test, buckets[f]) << "fold " << f;
    Rows train;
    // Training rows are the other buckets joined in bucket order, not sorted by row. For fold 1
    // that means bucket 0 followed by bucket 2.
    for (std::size_t g2 = 0; g2 < 3; ++g2)
      if (g2 != f) train.insert(train.end(), buckets[g2].begin(), buckets[g2].end());
    EXPECT_EQ((*folds)[f].train, train) << "fold " << f;
    // insert().second is false for a row already seen, so a row tested in two folds fails here;
    // the size check after the loop then shows that no row was left out.
    for (auto r : (*folds)[f].test) EXPECT_TRUE(seen.insert(r).second) << "row " << r << " twice";
  }
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ((*folds)[0].test.size(), 4u);
  EXPECT_EQ((*folds)[1].test.size(), 3u);
  EXPECT_EQ((*folds)[2].test.size(), 3u);

  // The folds are a function of the arguments alone: the same seed repeats them exactly, and the
  // next line shows that the seed really enters the deal.
  EXPECT_EQ(*k_fold(10, 3, 42), *folds);
  EXPECT_NE(*k_fold(10, 3, 43), *folds);
}

// Each entry stores a finished result, so the fold maker runs while the table is being built and
// the loop only inspects what came back.
struct MakerRefusal {
  const char* what;
  Result<FoldList> got;
  std::string message;
};

TEST(FoldMakersRefusals, CountsAndCap) {
  // The expected counts can be worked out by hand. In k-fold each row appears once per fold, so
  // 10^12 rows in 2 folds need 2 * 10^12 indices, and the overflow case needs (2^64 - 1)^2, which
  // must be printed in full rather than wrapped. In forward chaining with blocks of one row, the
  // folds hold 2, 3, ... 1000000 indices, which sum to 500000499999. These requests have to be
  // refused before any memory is reserved for them.
  const MakerRefusal cases[] = {
      {"one fold", k_fold(5, 1, 0), "invalid parameter `nfold`: must be >= 2"},
      {"more folds than rows", k_fold(2, 3, 0), "invalid parameter `nfold`: more folds than rows"},
      {"k_fold over the cap", k_fold(1'000'000'000'000ULL, 2, 0),
       "cannot allocate the folds of `n_rows`: they would hold 2000000000000 row indices, more than the "
       "4294967295 this function builds"},
      {"k_fold product overflows 64 bits", k_fold(~0ULL, ~0ULL, 0),
       "cannot allocate the folds of `n_rows`: they would hold "
       "340282366920938463426481119284349108225 row indices, more than the 4294967295 this "
       "function builds"},
      {"no splits", forward_chaining(10, 0, 0), "invalid parameter `n_splits`: must be >= 1"},
      {"splits fill no blocks", forward_chaining(4, 4, 0),
       "invalid parameter `n_splits`: 4 rows do not fill 4 + 1 blocks"},
      {"gap swallows the first block", forward_chaining(10, 3, 4),
       "invalid parameter `gap`: a gap of 4 rows leaves the first fold no training rows"},
      {"forward_chaining over the cap", forward_chaining(1'000'000, 999'999, 0),
       "cannot allocate the folds of `n_splits`: they would hold 500000499999 row indices, more than "
       "the 4294967295 this function builds"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.what;
    // The error kind follows from the message: size-cap refusals are reported as Io, bad arguments
    // as InvalidParameter. A new case needs no extra field as long as its message keeps this
    // prefix.
    const bool over_cap = c.message.starts_with("cannot allocate");
    EXPECT_EQ(c.got.error().kind(), over_cap ? Error::Kind::Io : Error::Kind::InvalidParameter) << c.what;
    EXPECT_EQ(c.got.error().to_string(), c.message) << c.what;
  }
}

TEST(FoldMakersKFold, JustUnderTheCapIsNotRefused) {
  // 3 x 100000 indices is far below the cap and builds normally.
  auto folds = k_fold(100'000, 3, 7);
  ASSERT_TRUE(folds.has_value()) << error_of(folds);
  std::size_t total = 0;
  for (const auto& f : *folds) total += f.train.size() + f.test.size();
  // Every fold holds each row once, in either its training or its test list, so the total is rows
  // times folds.
  EXPECT_EQ(total, 300'000u);
}

// ---- forward chaining ----

TEST(FoldMakersForwardChaining, WorkedExamples) {
  struct Case {
    std::uint64_t n_rows, n_splits, gap;
    std::vector<Fold> want;
  };
  // The block size is n_rows / (n_splits + 1) rounded down, and the first training block takes
  // what the test blocks leave. For 10 rows and 3 splits the block is 2 and the first block is 10
  // - 3 * 2 = 4, so testing starts at rows 4, 6 and 8. The gap trims the end of training only:
  // with gap 1 the first fold trains on rows 0 to 2 and still tests 4 and 5.
  const Case cases[] = {
      {10, 3, 0, {{range(0, 4), range(4, 6)}, {range(0, 6), range(6, 8)}, {range(0, 8), range(8, 10)}}},
      {10, 3, 1, {{range(0, 3), range(4, 6)}, {range(0, 5), range(6, 8)}, {range(0, 7), range(8, 10)}}},
      // 11 rows: the first block takes the remainder (first = 5).
      {11, 3, 2, {{range(0, 3), range(5, 7)}, {range(0, 5), range(7, 9)}, {range(0, 7), range(9, 11)}}},
      {2, 1, 0, {{range(0, 1), range(1, 2)}}},
  };
  for (const auto& c : cases) {
    auto got = forward_chaining(c.n_rows, c.n_splits, c.gap);
    ASSERT_TRUE(got.has_value()) << error_of(got);
    EXPECT_EQ(*got, c.want) << c.n_rows << " rows, " << c.n_splits << " splits, gap " << c.gap;
  }
}

// ---- purged forward ----

std::vector<std::int64_t> times_plus(std::int64_t n, std::int64_t shift) {
  std::vector<std::int64_t> v(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i + shift;
  return v;
}

TEST(FoldMakersPurgedForward, WorkedExamples) {
  const auto d = times_plus(10, 0);
  const auto same = times_plus(10, 0);
  // Row i is decided at time i and its label is known at i + 2, so the two rows just before a test
  // start have labels that reach past it.
  const auto plus2 = times_plus(10, 2);
  struct Case {
    const char* what;
    std::vector<std::int64_t> decision, label_end;
    double fraction;
    std::uint64_t blocks, min_train;
    std::vector<Fold> want;
  };
  // A fraction of 0.3 puts times 7, 8 and 9 in the test tail. A row trains only if it is decided
  // before its block starts and its label ends no later than that start. With three blocks the
  // starts are 7, 8 and 9, and since labels end two later the last training rows are 5, 6 and 7. A
  // min_train of 8 cannot be met at start 7, which has seven earlier rows, so the start moves to 8
  // and the test block shrinks to two rows.
  const Case cases[] = {
      {"labels known at decision", d, same, 0.3, 1, 0, {{range(0, 7), {7, 8, 9}}}},
      // Row 6 ends at 8, after the start 7, and is purged; row 5 ends at 7 and is kept.
      {"labels two later", d, plus2, 0.3, 1, 0, {{range(0, 6), {7, 8, 9}}}},
      {"three blocks", d, plus2, 0.3, 3, 0,
       {{range(0, 6), {7}}, {range(0, 7), {8}}, {range(0, 8), {9}}}},
      {"min_train moves the start", d, same, 0.3, 1, 8, {{range(0, 8), {8, 9}}}},
      // Equal decision times share a block; rows given out of time order.
      {"ties and order", {3, 1, 3, 2, 0, 1}, {3, 1, 3, 2, 0, 1}, 0.25, 1, 0, {{{1, 3, 4, 5}, {0, 2}}}},
  };
  for (const auto& c : cases) {
    auto got = purged_forward(c.decision, c.label_end, c.fraction, c.blocks, c.min_train);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << error_of(got);
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(FoldMakersPurgedForward, Refusals) {
  const auto d = times_plus(10, 0);
  std::vector<std::int64_t> bad = d;
  // Rows 4 and 6 both get a label end one before their decision time; the expected message names
  // row 4, so the first offender is the one reported.
  bad[4] = 3;
  bad[6] = 5;
  const std::vector<std::int64_t> empty;
  const std::vector<std::int64_t> one{5};
  // NaN compares false with everything, so a range check phrased as "too small or too large" would
  // let it through. The case below needs the fraction to be refused and printed as NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Result<FoldList> got;
    std::string message;
  };
  const std::string p = "invalid parameter `purged folds`: ";
  // The last three cases pass the argument checks and fail on the data. Ten rows can never supply
  // 100 training rows; a fraction of 0.1 leaves one time in the tail, too few for two blocks; and
  // when both rows share time 4, no row is decided before the test start, so training would be
  // empty.
  const Case cases[] = {
      {"empty", purged_forward(empty, empty, 0.3, 1, 0),
       p + "need one decision time and one label end per row, got 0 and 0"},
      {"lengths", purged_forward(d, one, 0.3, 1, 0),
       p + "need one decision time and one label end per row, got 10 and 1"},
      {"fraction 1", purged_forward(d, d, 1.0, 1, 0),
       p + "need a validation fraction in (0, 1) and at least one block, got 1 and 1"},
      {"fraction 0", purged_forward(d, d, 0.0, 2, 0),
       p + "need a validation fraction in (0, 1) and at least one block, got 0 and 2"},
      {"fraction NaN", purged_forward(d, d, nan, 1, 0),
       p + "need a validation fraction in (0, 1) and at least one block, got NaN and 1"},
      {"no blocks", purged_forward(d, d, 0.25, 0, 0),
       p + "need a validation fraction in (0, 1) and at least one block, got 0.25 and 0"},
      {"label before decision", purged_forward(d, bad, 0.3, 1, 0),
       p + "row 4's label ends before its decision"},
      {"min_train unreachable", purged_forward(d, d, 0.3, 1, 100),
       p + "no test start leaves 100 purged training rows and 1 test decision times"},
      {"tail too short", purged_forward(d, d, 0.1, 2, 0),
       p + "2 test blocks need 2 distinct decision times; the tail has 1"},
      {"one distinct time", purged_forward(std::vector<std::int64_t>{4, 4}, std::vector<std::int64_t>{4, 4}, 0.5, 1, 0),
       p + "test block 0 leaves no training or test rows"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.what;
    EXPECT_EQ(c.got.error().to_string(), c.message) << c.what;
  }
}

// ---- cross-validation ----

struct CvData {
  // Held by shared pointer to const, so all settings built from one CvData refer to the same
  // parameters and matrix, and no case can change them for the next.
  std::shared_ptr<const config::TrainingParams> params;
  std::shared_ptr<const data::DMatrix> dtrain;
};

// The generator arguments other than the row count are fixed, so calls with equal row counts ask
// for the same data. The thread-count test relies on the default of 90, because it passes 90 to
// k_fold as a literal.
CvData cv_data(std::vector<config::ParamPair> pairs, std::size_t rows = 90) {
  return {std::make_shared<const config::TrainingParams>(params_of(std::move(pairs))),
          std::make_shared<const data::DMatrix>(regression_set(rows, 4, 11))};
}

// The folds are taken by value, so a caller can reuse its own list after the call. Leaving esr at
// 0 means no early stopping.
CvSettings settings_of(const CvData& d, std::uint64_t rounds, FoldList folds, std::uint64_t esr = 0) {
  CvSettings s;
  s.params = d.params;
  s.dtrain = d.dtrain;
  s.num_boost_round = rounds;
  s.folds = std::move(folds);
  s.early_stopping_rounds = esr;
  return s;
}

TEST(CrossValidationChecks, RefusalsBeforeTraining) {
  const CvData d = cv_data({{"max_depth", 2}}, 20);
  // A valid starting point for 20 rows. The cases copy it and then break the copy, so the refusal
  // comes from the change made there and not from the base folds.
  const FoldList good = *k_fold(20, 2, 0);
  struct Case {
    const char* what;
    CvSettings settings;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"no folds", settings_of(d, 2, {}), "invalid parameter `folds`: no folds"});
  {
    FoldList f = good;
    f[0].train.clear();
    cases.push_back({"empty training", settings_of(d, 2, f), "invalid parameter `folds`: fold 0 has no training rows"});
  }
  {
    FoldList f = good;
    // Valid rows are 0 to 19, so 20 is the smallest index out of bounds and catches an off-by-one
    // in the check. 25 is also invalid, but the message must name the one that comes first.
    f[1].test.push_back(20);
    f[1].test.push_back(25);
    cases.push_back({"test index at the row count", settings_of(d, 2, f),
                     "invalid parameter `folds`: fold 1: test row 20 is out of bounds for 20 rows"});
  }
  {
    CvSettings s = settings_of(d, 2, good);
    // The label has the right length of 20, which leaves the missing target_stats as the only
    // thing to refuse.
    s.target_stats_label.emplace(20, 1.0f);
    cases.push_back({"label without target_stats", std::move(s),
                     "invalid parameter `target_stats_label`: needs target_stats: it is the target the "
                     "encoder is fitted on"});
  }
  {
    FoldList f = good;
    f[0].train.clear();  // the label checks come before the fold checks
    CvSettings s = settings_of(d, 2, f);
    s.target_stats = CvTargetStats{{}, {0}};
    s.target_stats_label.emplace(19, 1.0f);
    cases.push_back({"label of the wrong length", std::move(s),
                     Error::dimension_mismatch("target_stats_label length (one per row)", 20, 19).to_string()});
  }
  {
    CvSettings s = settings_of(d, 2, good);
    s.target_stats = CvTargetStats{{}, {0}};
    // Continuing needs a real model, so one round is trained here on the same data. The result is
    // dereferenced without a check, so this training has to succeed for the table to be built at
    // all.
    s.init_model = std::make_shared<const model::BoostedModel>(
        Trainer::train(testing::trainer_of(*d.params, *d.dtrain, 1))->model);
    cases.push_back({"target_stats with init_model", std::move(s),
                     "invalid parameter `target_stats`: cannot be refitted per fold when continuing "
                     "init_model, which was trained on its own encoding of those columns"});
  }
  {
    // This case needs its own CvData because the booster is chosen in the parameters.
    // early_stopping_rounds stays 0, so the refusal is caused by the booster's own stopping
    // parameter alone.
    const CvData ebm = cv_data({{"booster", "ebm"}, {"ebm_bag_fraction", 0.5}, {"ebm_early_stopping_rounds", 5}}, 20);
    cases.push_back({"ebm's own early stopping", settings_of(ebm, 2, good),
                     "invalid parameter `ebm_early_stopping_rounds`: cross-validation averages the folds "
                     "round by round, but stopping each fold's bags on its own held-out rows ends the "
                     "folds' stages at different rounds; stop on the fold means with "
                     "early_stopping_rounds instead"});
  }
  for (auto& c : cases) {
    auto got = cross_validate(c.settings);
    // Must be an ASSERT: reading error() from a result that holds a value is not valid, so the
    // test has to stop here if the settings were accepted.
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().to_string(), c.message) << c.what;
  }
}

TEST(CrossValidationChecks, FoldThatSplitsAQueryGroup) {
  const CvData base = cv_data({{"max_depth", 2}}, 20);
  // Four groups of five rows, with boundaries at 0, 5, 10, 15 and 20.
  const std::uint64_t sizes[] = {5, 5, 5, 5};
  auto grouped = data::DMatrix::set_group_sizes(*base.dtrain, sizes);
  ASSERT_TRUE(grouped.has_value()) << error_of(grouped);
  const CvData d{base.params, std::make_shared<const data::DMatrix>(std::move(*grouped))};

  // Whole groups in any group order pass the check (and train).
  FoldList whole{{range(10, 20), range(0, 10)}};
  EXPECT_TRUE(cross_validate(settings_of(d, 1, whole)).has_value());

  // The cut at row 12 falls inside group 2: rows 10 and 11 would train while 12 to 14 are tested.
  // Groups 0, 1 and 3 stay whole, so the message has only one group to name.
  FoldList cut{{range(0, 12), range(12, 20)}};
  auto got = cross_validate(settings_of(d, 1, cut));
  ASSERT_FALSE(got.has_value());
  const std::string text = got.error().to_string();
  // rfind with position 0 can match only at the start of the text, which makes this a prefix test;
  // whatever the message says after the row range is left open.
  EXPECT_EQ(text.rfind("invalid parameter `folds`: fold 0: its training rows split query group 2 (rows 10..15)", 0), 0u) << text;
}

TEST(CrossValidationSummary, MeanAndPopulationStd) {
  auto objective = objective::build_objective_from_params(params_of({}), 1);
  ASSERT_TRUE(objective.has_value());
  // No metric is requested, so the objective supplies its default, which the name check below
  // expects to be rmse.
  auto metrics = metric::build_metrics({}, **objective);
  ASSERT_TRUE(metrics.has_value());
  // Nested as metric, then round, then fold: one metric, a first round scored by three folds and a
  // second round scored by one.
  const FoldScores scores{{{1.0, 2.0, 3.0}, {4.0}}};
  const CvHistory h = fold_summary(*metrics, scores);
  ASSERT_EQ(h.series.size(), 1u);
  EXPECT_EQ(h.series[0].name, "rmse");
  ASSERT_EQ(h.series[0].rounds.size(), 2u);
  EXPECT_DOUBLE_EQ(h.series[0].rounds[0].first, 2.0);
  // The squared deviations are 1, 0 and 1, divided by the 3 folds. Dividing by n - 1 would give
  // 1.0 here, and would divide by zero for the single-fold round checked next.
  EXPECT_DOUBLE_EQ(h.series[0].rounds[0].second, std::sqrt(2.0 / 3.0));
  EXPECT_EQ(h.series[0].rounds[1], (std::pair<double, double>{4.0, 0.0}));
}

// Only the last series carries the given means; the first is a constant zero. Early stopping must
// judge by the last series, since the flat one never improves and would cut every case with a
// patience to one round.
CvHistory history_of(std::vector<double> means) {
  CvHistory h;
  h.series.push_back({"first", {}});
  h.series.push_back({"last", {}});
  for (double m : means) {
    h.series[0].rounds.emplace_back(0.0, 0.0);
    h.series[1].rounds.emplace_back(m, 0.0);
  }
  return h;
}

TEST(CrossValidationEarlyStopping, CutsAfterTheBestMean) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> means;
    std::uint64_t patience;
    bool higher;
    std::size_t kept;
  };
  // With patience 2 the best mean so far is 0.4 at round 1; rounds 2 and 3 fail to beat it, so the
  // scan ends before it reaches the 0.3 at round 4 and two rounds are kept. With patience 10 that
  // 0.3 is reached and all five stay. The last case never runs out of patience, yet is still
  // trimmed to its best round, index 2, so three rounds remain.
  const Case cases[] = {
      {{0.5, 0.4, 0.45, 0.41, 0.3}, 2, false, 2},
      {{0.5, 0.4, 0.45, 0.41, 0.3}, 10, false, 5},
      {{0.5, 0.4, 0.45, 0.41, 0.3}, 0, false, 5},    // no early stopping
      {{0.5, 0.4, 0.45, 0.41, 0.3}, 3, true, 1},     // higher is better: round 0 is best
      {{0.5, 0.5, 0.5}, 5, false, 1},                // ties are not better
      {{nan, nan, nan}, 5, false, 1},                // nothing beats infinity: one round kept
      {{nan, 0.3, 0.2, nan}, 5, false, 3},
  };
  for (const auto& c : cases) {
    CvHistory h = history_of(c.means);
    cut_at_best_round(h, c.patience, c.higher);
    // Both series must be cut to the same length, including the one that had no say in choosing
    // the round.
    EXPECT_EQ(h.series[0].rounds.size(), c.kept);
    EXPECT_EQ(h.series[1].rounds.size(), c.kept);
  }
}

// The fold scores recomputed by training each fold by hand.
TEST(CrossValidationRun, HistoryIsTheFoldMeansOfEachRound) {
  const CvData d = cv_data({{"max_depth", 3}, {"eta", 0.3}});
  const FoldList folds = *k_fold(d.dtrain->n_rows(), 3, 5);
  auto got = cross_validate(settings_of(d, 6, folds));
  ASSERT_TRUE(got.has_value()) << error_of(got);
  ASSERT_EQ(got->series.size(), 1u);
  EXPECT_EQ(got->series[0].name, "rmse");
  ASSERT_EQ(got->series[0].rounds.size(), 6u);

  std::vector<std::vector<double>> per_fold;
  for (const Fold& f : folds) {
    auto train = d.dtrain->select_rows(f.train);
    auto test = d.dtrain->select_rows(f.test);
    ASSERT_TRUE(train && test);
    Trainer t = testing::trainer_of(*d.params, *train, 6);
    // The trainer keeps a pointer to the test matrix, so that matrix must outlive the training
    // call; both live in the same loop pass.
    t.evals.push_back({&*test, "test"});
    auto run = Trainer::train(std::move(t));
    ASSERT_TRUE(run.has_value()) << error_of(run);
    // One evaluation set and one metric give one score per round, so per_fold is indexed by fold
    // and then by round.
    per_fold.push_back(run->history.scores);
  }
  for (std::size_t r = 0; r < 6; ++r) {
    const double a = per_fold[0][r], b = per_fold[1][r], c = per_fold[2][r];
    const double mean = (a + b + c) / 3.0;
    const double var = ((a - mean) * (a - mean) + (b - mean) * (b - mean) + (c - mean) * (c - mean)) / 3.0;
    // Compared exactly, not within a tolerance. The sums above add the folds in fold order, and
    // regrouping them could change the last bit and fail the test.
    EXPECT_EQ(got->series[0].rounds[r].first, mean) << "round " << r;
    EXPECT_EQ(got->series[0].rounds[r].second, std::sqrt(var)) << "round " << r;
  }
  // The scores fall as the model fits.
  EXPECT_LT(got->series[0].rounds[5].first, got->series[0].rounds[0].first);
}

TEST(CrossValidationRun, EarlyStoppingAcrossFoldsAndRefitRounds) {
  // A deep, fast-learning model on few noisy rows overfits, so the fold
  // means turn up after a while.
  const CvData d = cv_data({{"max_depth", 6}, {"eta", 1.0}, {"min_child_weight", 0.0}}, 40);
  const FoldList folds = *k_fold(40, 4, 3);
  auto full = cross_validate(settings_of(d, 30, folds));
  ASSERT_TRUE(full.has_value()) << error_of(full);
  ASSERT_EQ(full->series[0].rounds.size(), 30u);

  auto stopped = cv_refit(settings_of(d, 30, folds, 3));
  ASSERT_TRUE(stopped.has_value()) << error_of(stopped);
  // The expected history is the full 30-round run cut afterwards with the same patience, and lower
  // is better for rmse. Stopping during cross-validation must give the same rounds as trimming a
  // complete history.
  CvHistory expected = *full;
  cut_at_best_round(expected, 3, false);
  const auto& kept = stopped->history.series[0].rounds;
  EXPECT_EQ(kept, expected.series[0].rounds);
  // Guards the comparison above: if nothing were trimmed, equal histories would say nothing about
  // early stopping.
  EXPECT_LT(kept.size(), 30u) << "the run should overfit and stop early";
  EXPECT_EQ(stopped->rounds, kept.size());
  EXPECT_EQ(stopped->train.model.rounds(), stopped->rounds);
  EXPECT_FALSE(stopped->fitted.has_value());

  struct Case {
    std::uint64_t rounds;
    std::uint64_t want;
  };
  // Without early stopping the refit uses exactly the requested rounds. Zero is allowed and gives
  // a model with no rounds and a history whose series exists but is empty, which the series[0]
  // access below depends on.
  for (const Case c : {Case{0, 0}, Case{4, 4}}) {
    auto r = cv_refit(settings_of(d, c.rounds, folds));
    ASSERT_TRUE(r.has_value()) << error_of(r);
    EXPECT_EQ(r->rounds, c.want);
    EXPECT_EQ(r->train.model.rounds(), c.want);
    EXPECT_EQ(r->history.series[0].rounds.size(), c.want);
  }
}

TEST(CrossValidationRun, GblinearIsRefusedForItsEvaluationSet) {
  // Folds always train with the evaluation set "test", which gblinear
  // refuses; cross-validation of gblinear fails with that refusal.
  const CvData d = cv_data({{"booster", "gblinear"}}, 20);
  // Early stopping is left off in these settings, so the evaluation set alone has to bring about
  // the refusal.
  auto got = cross_validate(settings_of(d, 2, *k_fold(20, 2, 0)));
  EXPECT_EQ(error_of(got),
            "invalid parameter `booster`: gblinear does not yet support evaluation sets or early "
            "stopping");
}

TEST(CrossValidationRun, SameHistoryForAnyThreadCount) {
  std::vector<CvHistory> runs;
  for (const std::int64_t threads : {1, 4}) {
    // A subsample of 0.8 brings random row draws into training, so the histories match only if
    // those draws and the sums built on them do not depend on the thread count. The thread count
    // is itself a parameter, hence new data for each pass.
    const CvData d = cv_data({{"max_depth", 4}, {"subsample", 0.8}, {"nthread", threads}});
    // With patience 2 the history returned is already cut, so the final comparison also requires
    // both runs to stop at the same round.
    auto got = cv_refit(settings_of(d, 8, *k_fold(90, 3, 9), 2));
    ASSERT_TRUE(got.has_value()) << error_of(got);
    runs.push_back(std::move(got->history));
  }
  ASSERT_EQ(runs[0].series.size(), runs[1].series.size());
  EXPECT_EQ(runs[0].series[0].rounds, runs[1].series[0].rounds);
}

}  // namespace
}  // namespace tarnvelde::training::cv

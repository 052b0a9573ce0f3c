// The stop signal of a training run: set before the run or part way through
// its only round (the sketch and binning of the data, a tree, a level of a
// tree), the run ends with the stopped error; polled but never set, it
// changes no bit.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "data/dmatrix.hpp"
#include "support/stop_after.hpp"
#include "training/api.hpp"
#include "training/train_support.hpp"

namespace tarnvelde::training {
namespace {

using config::ParamPair;
using tarnvelde::testing::kNeverStop;
using tarnvelde::testing::StopAfter;
using tarnvelde::testing::stopped_text;
using testing::error_of;
using testing::model_bytes;
using testing::params_of;
using testing::regression_set;

// The growth of every tree builder, and both roads of a round with several
// output groups.
struct StopRunCase {
  const char* name;
  std::vector<ParamPair> params;
  std::size_t targets = 1;
};

std::vector<StopRunCase> stop_run_cases() {
  return {
      {"hist, depth-wise", {{"tree_method", "hist"}, {"max_depth", 6}}},
      {"hist, loss-guided", {{"tree_method", "hist"}, {"grow_policy", "lossguide"}, {"max_leaves", 24}}},
      {"hist, symmetric", {{"tree_method", "hist"}, {"grow_policy", "symmetric"}, {"max_depth", 5}}},
      {"approx", {{"tree_method", "approx"}, {"max_depth", 5}}},
      {"exact", {{"tree_method", "exact"}, {"max_depth", 5}}},
      {"one tree per output", {{"tree_method", "hist"}, {"max_depth", 5}}, 3},
      {"vector leaves", {{"tree_method", "hist"}, {"max_depth", 5}, {"multi_strategy", "multi_output_tree"}}, 3},
  };
}

// Rows enough for the parallel sketch and binning, with `targets` label
// columns (shifted copies of the first).
data::DMatrix stop_run_rows(std::size_t targets) {
  data::DMatrix d = regression_set(6000, 12, 5);
  if (targets == 1) return d;
  const auto first = *d.labels();
  std::vector<float> labels(first.size() * targets);
  for (std::size_t r = 0; r < first.size(); ++r)
    for (std::size_t k = 0; k < targets; ++k) labels[r * targets + k] = first[r] + static_cast<float>(k);
  auto labelled = data::DMatrix::set_labels(std::move(d), labels, targets);
  EXPECT_TRUE(labelled.has_value()) << error_of(labelled);
  return std::move(*labelled);
}

// One round on 8 workers: the model's bytes, or the error's text.
std::string one_stopped_round(const StopRunCase& c, const data::DMatrix& d, const util::StopSignal& stop) {
  std::vector<ParamPair> pairs = c.params;
  pairs.emplace_back("nthread", json::Value(std::uint64_t{8}));
  const config::TrainingParams params = params_of(std::move(pairs));
  Trainer t = testing::trainer_of(params, d, 1);
  t.stop = stop;
  auto r = Trainer::train(std::move(t));
  return r ? model_bytes(r->model) : "error: " + r.error().to_string();
}

TEST(TrainerStop, SetBeforeOrDuringTheRoundEndsTheRunStopped) {
  for (const StopRunCase& c : stop_run_cases()) {
    const data::DMatrix d = stop_run_rows(c.targets);
    // From the first poll, and from polls that come inside the round.
    for (const std::uint64_t k : {0, 2, 6}) {
      StopAfter stop(k);
      EXPECT_EQ(one_stopped_round(c, d, stop.signal()), "error: " + stopped_text()) << c.name << ", set from poll " << k;
      EXPECT_GT(stop.polls(), k) << c.name;
    }
  }
}

TEST(TrainerStop, PolledButNeverSetChangesNoBit) {
  for (const StopRunCase& c : stop_run_cases()) {
    const data::DMatrix d = stop_run_rows(c.targets);
    const std::string plain = one_stopped_round(c, d, util::StopSignal{});
    ASSERT_EQ(plain.rfind("error: ", 0), std::string::npos) << c.name << ": " << plain;
    StopAfter never(kNeverStop);
    EXPECT_EQ(one_stopped_round(c, d, never.signal()), plain) << c.name;
    // Polled inside the one round, not only around it.
    EXPECT_GT(never.polls(), 8u) << c.name;
  }
}

}  // namespace
}  // namespace tarnvelde::training

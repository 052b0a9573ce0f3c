/*
 * Pins the rules that prepare boosted trees as tasks: which tasks keep their leaf rows, when tasks
 * may run in parallel, how gradients are laid out per output group, and which objectives are
 * refused. The first tests call one helper each with hand-made inputs. The serial tests go
 * further: they build a real updater, pull trees from a SerialTreeTasks until it is empty, and
 * work out from the state of the shared random stream how many draws the trees took.
 */
#include "training/tasks.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "objective/factory.hpp"
#include "support/named_objective.hpp"
#include "training/train_support.hpp"

namespace tarnvelde::training {
namespace {

using objective::GradientPair;
using testing::params_of;
using testing::regression_set;

TEST(TreeTasksFlags, TableOfUpdatersAndConditions) {
  // Only the lengths matter, as every entry is zero: set_task_flags is told there are 10 rows, so
  // 10 entries count as all rows and 7 as a sample.
  const std::vector<std::uint32_t> all(10), some(7);
  struct Case {
    const char* name;
    // Filled by position; fields a case leaves out take their defaults.
    TaskFlagInputs in;
    bool all_rows;
    bool keep;
    bool update;
    bool margins_only;  // nothing but the margins' update reads the leaf rows
  };
  // In this table an update from leaf rows goes with both a full row set and kept leaf rows.
  // Keeping them does not need a full set: "row sample with sglb" and "hist linear sampled" keep
  // the rows but do not update from them.
  const Case cases[] = {
      {"hist plain", {UpdaterKind::Hist}, true, true, true, true},
      {"hist with sglb", {UpdaterKind::Hist, false, true, false, false, true}, true, true, true, false},
      {"exact plain", {UpdaterKind::Exact}, true, true, true, false},
      {"approx never", {UpdaterKind::Approx, false, true, false, false, true}, true, false, false, false},
      {"row sample", {UpdaterKind::Hist}, false, false, false, false},
      {"row sample with sglb", {UpdaterKind::Hist, false, true, false, false, true}, false, true, false, false},
      {"dropped", {UpdaterKind::Hist, false, true, true}, true, false, false, false},
      {"gradient sampling", {UpdaterKind::Hist, false, true, false, true}, true, false, false, false},
      {"hist linear", {UpdaterKind::Hist, true, true}, true, true, true, false},
      {"hist linear sampled", {UpdaterKind::Hist, true, true}, false, true, false, false},
      {"hist linear zero weight", {UpdaterKind::Hist, true, false}, true, false, false, false},
      {"exact linear", {UpdaterKind::Exact, true, true}, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeTask task;
    task.rows = c.all_rows ? std::span<const std::uint32_t>(all) : std::span<const std::uint32_t>(some);
    // The rows have to be set first, since their number is compared with the 10 passed here.
    set_task_flags(task, c.in, 10);
    EXPECT_EQ(task.keep_leaf_rows, c.keep);
    EXPECT_EQ(task.update_from_leaf_rows, c.update);
    EXPECT_EQ(task.leaf_rows_to_margins, c.margins_only);
  }
}

TEST(TreeTasksRoad, ParallelOnlyWhenEveryConditionHolds) {
  using config::Device;
  // The smallest accepted case, two tasks on two threads. Each line below breaks one condition and
  // satisfies the others, so a refusal has one possible cause.
  EXPECT_TRUE(use_parallel_road(2, false, false, Device::Cpu, 2));
  EXPECT_FALSE(use_parallel_road(1, false, false, Device::Cpu, 8));  // one task
  EXPECT_FALSE(use_parallel_road(4, true, false, Device::Cpu, 8));   // reuse state
  EXPECT_FALSE(use_parallel_road(4, false, true, Device::Cpu, 8));   // gradient sampling
  EXPECT_FALSE(use_parallel_road(4, false, false, Device::Gpu, 8));  // not the cpu
  EXPECT_FALSE(use_parallel_road(4, false, false, Device::Cpu, 1));  // one thread
}

TEST(TreeTasksGradients, TransposeToGroupMajor) {
  // Unequal sizes, so that swapping rows and groups in the index arithmetic gives a wrong result.
  const std::size_t rows = 5, g = 3;
  std::vector<GradientPair> source(rows * g);
  // Each pair holds its own index, which makes a misplaced element visible.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = {static_cast<float>(i), -static_cast<float>(i)};
  std::vector<GradientPair> out(rows * g);
  transpose_group_gradients(source, rows, g, out);
  // Row 1 of group 2 is read from source[1 * 3 + 2], entry 5, and has to land in out[2 * 5 + 1],
  // entry 11.
  for (std::size_t k = 0; k < g; ++k)
    for (std::size_t r = 0; r < rows; ++r) EXPECT_EQ(out[k * rows + r], source[r * g + k]);
}

// Objective that offers a split gradient from round 1 on. Its other overrides do no work;
// gradient() leaves the output as it was.
class SplitObjective final : public objective::Objective {
 public:
  std::string_view name() const override { return "split"; }
  void gradient(std::span<const float>, std::span<const float>, std::optional<std::span<const float>>,
                std::span<GradientPair>) const override {}
  void gradient_info(std::span<const float>, const objective::InfoView&, std::span<GradientPair>) const override {}
  std::vector<float> initial_margins(const objective::InfoView&) const override { return {0.0f}; }
  metric::MetricKind default_metric() const override { return metric::MetricKind::plain(metric::MetricId::Rmse); }
  std::optional<objective::SplitGradient> split_gradient(std::uint64_t round,
                                                         std::span<const GradientPair> g) const override {
    // The round number picks the branch, so one object serves both the accepted and the refused
    // call.
    if (round == 0) return std::nullopt;
    return objective::SplitGradient{std::vector<GradientPair>(g.begin(), g.end()), 1};
  }
};

TEST(TreeTasksGradients, SplitGradientsAreRefused) {
  const SplitObjective objective;
  const std::vector<GradientPair> pairs(4, GradientPair{1.0f, 1.0f});
  EXPECT_TRUE(reject_split_gradients(objective, 0, pairs).has_value());
  EXPECT_EQ(testing::error_of(reject_split_gradients(objective, 1, pairs)),
            Error::invalid_parameter("objective",
                                     "reduced split gradients require `multi_strategy=multi_output_tree` with "
                                     "more than one output")
                .to_string());
  // Same round and same pairs with another objective: the refusal comes from the split gradient,
  // not from the round number.
  EXPECT_TRUE(reject_split_gradients(tarnvelde::testing::NamedObjective("plain"), 1, pairs).has_value());
}

// How many draws the serial road takes from the round stream for three
// parallel trees of one output group.
std::size_t serial_draws(std::vector<config::ParamPair> pairs) {
  const data::DMatrix d = regression_set(400, 3, 12);
  const config::TrainingParams params = params_of(std::move(pairs));
  auto objective = objective::build_objective_from_params(params, 1);
  EXPECT_TRUE(objective.has_value());
  auto updater = tree::builder::TreeUpdater::create(params, d, **objective);
  EXPECT_TRUE(updater.has_value());
  const TrainContext context{params,  d,  d.info_view(), *objective, *d.labels(), 0, std::nullopt,
                             std::nullopt, {}, std::nullopt, nullptr, 1, std::nullopt};
  std::vector<GradientPair> gradients(d.n_rows());
  // Varied values give the trees something to split on, with hessians from 1 to 3. Row 8 gets
  // gradient 1 - 3 = -2 and hessian 1 + 2 = 3.
  for (std::size_t r = 0; r < gradients.size(); ++r)
    gradients[r] = {static_cast<float>(r % 7) - 3.0f, 1.0f + static_cast<float>(r % 3)};
  std::vector<std::uint32_t> all(d.n_rows());
  for (std::size_t r = 0; r < all.size(); ++r) all[r] = static_cast<std::uint32_t>(r);
  std::vector<TreeTask> tasks(3);
  for (std::size_t p = 0; p < 3; ++p) {
    // All three tasks view the one row list, which has to outlive the loop that grows the trees.
    tasks[p].rows = all;
    tasks[p].parallel_index = p;
  }
  const RoundContext round{context, *updater, gradients, gradients, {}, 1, 0};
  rng::Rng stream = rng::Rng::seed_from_u64(99);
  SerialTreeTasks state;
  state.tasks = tasks;
  state.round = &round;
  // The state works on this very stream through the pointer, so the draws can be measured on it
  // afterwards.
  state.stream = &stream;
  std::size_t trees = 0;
  while (auto next = next_tree_task(state)) {
    EXPECT_GT(next->tree.nodes.size(), 0u);
    ++trees;
  }
  // The loop also ends on a failure, so the error and the tree count are checked before the draws
  // are trusted.
  EXPECT_FALSE(state.error.has_value());
  EXPECT_EQ(trees, 3u);
  const std::uint64_t after = stream.next_u64();
  rng::Rng reference = rng::Rng::seed_from_u64(99);
  for (std::size_t k = 0; k < 16; ++k) {
    // A generator with the same seed is stepped until it yields the value that followed the trees'
    // draws. After three draws that is the fourth value, found at k = 3.
    if (reference.next_u64() == after) return k;
  }
  // No match within 16 steps; the result differs from every count the tests expect.
  return 999;
}

TEST(TreeTasksSerial, DrawsPerTree) {
  // One column-sampler seed per tree.
  EXPECT_EQ(serial_draws({{"tree_method", "hist"}, {"num_parallel_tree", 3}}), 3u);
  // Quantized gradients add a quantization seed per tree.
  EXPECT_EQ(serial_draws({{"tree_method", "hist"}, {"num_parallel_tree", 3}, {"use_quantized_grad", true}}), 6u);
  // Gradient sampling: a sample per tree with hist, one shared per group
  // with approx.
  const std::vector<config::ParamPair> sampled{{"num_parallel_tree", 3},
                                               {"sampling_method", "gradient_based"},
                                               {"subsample", 0.5}};
  // Adds the method to a copy, so both calls start from the same sampling settings.
  auto with = [&](const char* method) {
    auto p = sampled;
    p.emplace_back("tree_method", method);
    return p;
  };
  // Three column-sampler seeds plus three samples.
  EXPECT_EQ(serial_draws(with("hist")), 6u);
  // Three column-sampler seeds plus the one shared sample.
  EXPECT_EQ(serial_draws(with("approx")), 4u);
}

}  // namespace
}  // namespace tarnvelde::training

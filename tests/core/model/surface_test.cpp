// Feature importance, virtual ensembles and their uncertainty, and the
// distribution prediction's output-count guard.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/distributions.hpp"
#include "model/importance.hpp"
#include "model/model.hpp"
#include "model/virtual_ensemble.hpp"
#include "support/matrices.hpp"
#include "support/record_models.hpp"

namespace tarnvelde {
namespace {

using model::BoostedModel;
using objective::ObjectiveId;
using objective::ObjectiveSpec;

// Builds an inner node. `l` and `r` are indexes into the tree's `nodes` vector, so the caller must
// list the nodes in matching order; `leaf_value` keeps its default.
tree::Node split(std::uint32_t f, float cond, std::int32_t l, std::int32_t r, float gain, float hess) {
  tree::Node n;
  n.split_feature = f;
  n.split_cond = cond;
  n.left = l;
  n.right = r;
  n.split_gain = gain;
  n.sum_hess = hess;
  return n;
}

// Sets no child or split field, so it relies on the `Node` defaults to mark the node as a leaf.
// The hessian of 1 must stay out of the cover scores.
tree::Node leaf(float value) {
  tree::Node n;
  n.leaf_value = value;
  n.sum_hess = 1.0f;
  return n;
}

// A model of `rounds` one-leaf trees; round r's leaf is r + 1.
BoostedModel rounds_model(ObjectiveSpec spec, std::uint64_t rounds, std::uint64_t outputs = 1) {
  BoostedModel m = testing::model_with(std::move(spec), 0.0, outputs, 1);
  for (std::uint64_t r = 0; r < rounds; ++r) {
    // One tree per output is pushed before the next round starts, so a round is `outputs`
    // consecutive trees.
    for (std::uint64_t k = 0; k < outputs; ++k) {
      tree::RegTree t;
      // Output 0 grows by 0.01 per round and each other output falls by 0.02: the third round adds
      // 0.03 and -0.06. No leaf is zero, so ensembles that stop at different rounds get different
      // margins.
      t.nodes = {leaf(static_cast<float>(r + 1) * (k == 0 ? 0.01f : -0.02f))};
      m.push_tree(std::move(t), 1.0f);
    }
  }
  return m;
}

TEST(SurfaceImportance, ScoresOfOneTree) {
  BoostedModel m = testing::model_with(ObjectiveSpec::plain(ObjectiveId::SquaredLogError), 0.0, 1, 5);
  tree::RegTree t;
  // Node order puts the second split on feature 3 after a leaf, and a split
  // on feature 1 first, so that the dict's order is checked too.
  t.nodes = {split(3, 0.5f, 1, 2, 2.0f, 10.0f), split(1, 0.0f, 3, 4, 1.0f, 4.0f), split(3, 1.5f, 5, 6, 4.0f, 6.0f),
             leaf(1), leaf(2), leaf(3), leaf(4)};
  m.push_tree(std::move(t), 1.0f);
  // Feature 3 splits twice, with gains 2 and 4 and hessians 10 and 6: total gain 6, total cover
  // 16, and half of each for the averages. The leaves' hessians are not counted.
  const struct {
    model::ImportanceType type;
    double f3;
  } cases[] = {{model::ImportanceType::Weight, 2.0},     {model::ImportanceType::TotalGain, 6.0},
               {model::ImportanceType::Gain, 3.0},       {model::ImportanceType::TotalCover, 16.0},
               {model::ImportanceType::Cover, 8.0}};
  for (const auto& c : cases) {
    const auto scores = model::feature_importance(m, c.type);
    // Only features that split get an entry, here 1 and 3 out of five. The size check is fatal
    // because the next line dereferences `begin()`.
    ASSERT_EQ(scores.size(), 2u);
    EXPECT_EQ(scores.begin()->first, 1u);
    EXPECT_EQ(scores.at(3), c.f3);
  }
}

TEST(SurfaceVirtualEnsemble, MemberEndsAndMargins) {
  const auto x = testing::dense_matrix({0.0f, 1.0f}, 1, NAN);
  // The ends follow e - step * (4 - i) with step = e / (2 * 5) rounded down. For 21 rounds the
  // step is 2, which gives 13, 15, 17, 19, 21, so the last member always uses every round.
  for (const auto& [rounds, ends] : std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>>{
           {20, {12, 14, 16, 18, 20}}, {21, {13, 15, 17, 19, 21}}}) {
    const BoostedModel m = rounds_model(ObjectiveSpec::plain(ObjectiveId::SquaredLogError), rounds);
    auto ve = model::predict_virtual_ensembles(m, x, 5);
    ASSERT_TRUE(ve) << ve.error().to_string();
    EXPECT_EQ(ve->rounds, ends);
    ASSERT_EQ(ve->margins.size(), 10u);
    // Member i's margin equals the full prediction over its rounds.
    for (std::size_t i = 0; i < 5; ++i) {
      // The range starts at round 0 and excludes its end. Members are therefore nested prefixes of
      // one model, not disjoint slices of it.
      auto full = m.predict_margins(data::RowSource::of(x), model::IterationRange::rounds(0, ends[i]));
      ASSERT_TRUE(full);
      // Margins are stored member by member, then row by row: row r of member i is at 2 * i + r.
      // The comparison is exact, so a member that summed its trees in another order could fail by
      // a rounding error.
      EXPECT_EQ(ve->margins[2 * i], full->values[0]);
      EXPECT_EQ(ve->margins[2 * i + 1], full->values[1]);
    }
  }
  // best_iteration 9 of 30 rounds: e = 10, so count 5 ends at 6, 7, 8, 9, 10.
  BoostedModel best = rounds_model(ObjectiveSpec::plain(ObjectiveId::SquaredLogError), 30);
  // `best_iteration` is a zero-based index, so 9 keeps ten rounds and the later twenty must not
  // influence any member.
  best.best_iteration = 9;
  auto ve = model::predict_virtual_ensembles(best, x, 5);
  ASSERT_TRUE(ve);
  EXPECT_EQ(ve->rounds, (std::vector<std::uint64_t>{6, 7, 8, 9, 10}));
  auto one = model::predict_virtual_ensembles(best, x, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->rounds, (std::vector<std::uint64_t>{10}));
}

TEST(SurfaceVirtualEnsemble, Refusals) {
  const auto x = testing::dense_matrix({0.0f}, 1, NAN);
  // Nine rounds is one short of the two per member that five members need; below that the step
  // between ends would round down to 0.
  const BoostedModel nine = rounds_model(ObjectiveSpec::plain(ObjectiveId::SquaredLogError), 9);
  EXPECT_EQ(model::predict_virtual_ensembles(nine, x, 5).error().to_string(),
            "incompatible model for `virtual_ensembles_count`: 5 virtual ensembles need a model of at least 10 "
            "iterations, this one has 9");
  // A zero count is reported as a bad parameter, not as an incompatible model, although this model
  // is also small.
  EXPECT_EQ(model::predict_virtual_ensembles(nine, x, 0).error().to_string(),
            "invalid parameter `virtual_ensembles_count`: must be at least 1");
  for (const auto& [spec, name] : std::vector<std::pair<ObjectiveSpec, std::string>>{
           {ObjectiveSpec::plain(ObjectiveId::BinaryHinge), "binary:hinge"},
           {ObjectiveSpec::ranking(ObjectiveId::RankNdcg, 8), "rank:ndcg"}}) {
    // Ten rounds are plenty for two members, so the refusal can only come from the objective.
    const BoostedModel m = rounds_model(spec, 10);
    EXPECT_EQ(model::predict_uncertainty(m, x, 2).error().to_string(),
              "incompatible model for `objective`: uncertainty is defined for regression, `dist:*`, and "
              "probabilistic classification objectives, not `" +
                  name + "`");
  }
}

TEST(SurfaceUncertainty, WidthsByFamily) {
  const auto x = testing::dense_matrix({0.0f, 1.0f, 2.0f}, 1, NAN);
  const struct {
    ObjectiveSpec spec;
    std::uint64_t outputs;
    // `mean_w` is the width of the mean and `other_w` that of the knowledge part. Multiclass keeps
    // one mean per class but a single uncertainty per row, while the normal family folds its two
    // outputs into one mean.
    std::size_t mean_w, other_w;
    bool has_data;
  } cases[] = {
      {ObjectiveSpec::plain(ObjectiveId::SquaredLogError), 1, 1, 1, false},
      {ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogistic, 1.0), 1, 1, 1, true},
      {ObjectiveSpec::multiclass(ObjectiveId::MultiSoftprob, 3), 3, 3, 1, true},
      {ObjectiveSpec::multiclass(ObjectiveId::MultiSoftmax, 3), 3, 3, 1, true},
      {ObjectiveSpec::distributional(objective::DistFamily::Normal, config::DistGradient::Fisher, std::nullopt), 2, 1,
       1, true},
  };
  for (const auto& c : cases) {
    BoostedModel m = rounds_model(c.spec, 10, c.outputs);
    // `rounds_model` sets only the output count, so the class count is added here. Only the
    // multiclass cases have three outputs.
    if (c.outputs == 3) m.num_class = 3;
    auto u = model::predict_uncertainty(m, x, 3);
    ASSERT_TRUE(u) << u.error().to_string();
    EXPECT_EQ(u->mean.width, c.mean_w);
    EXPECT_EQ(u->mean.n_rows, 3u);
    EXPECT_EQ(u->knowledge.width, c.other_w);
    EXPECT_EQ(u->data.has_value(), c.has_data);
    EXPECT_EQ(u->total.has_value(), c.has_data);
    // The small negative bound leaves room for rounding around zero.
    for (double v : u->knowledge.values) EXPECT_GE(v, -1e-12);
    if (c.has_data) {
      for (std::size_t i = 0; i < u->total->values.size(); ++i) {
        // Total uncertainty splits into the knowledge and data parts value by value, so all three
        // need the same layout.
        EXPECT_NEAR(u->total->values[i], u->knowledge.values[i] + u->data->values[i], 1e-12);
      }
    }
  }
}

TEST(SurfaceUncertainty, IdenticalMembersHaveNoKnowledgeAndClampedSigma) {
  // Every tree after round 0 has a zero leaf: all members agree.
  BoostedModel m = testing::model_with(
      ObjectiveSpec::distributional(objective::DistFamily::Normal, config::DistGradient::Fisher, std::nullopt), 0.0, 2,
      1);
  // One base score per output: the mean is 1 and the log of sigma is 100. As the leaves add
  // nothing, these are the final margins.
  m.base_score = {1.0f, 100.0f};
  // Two outputs make these 20 trees ten rounds, enough for the four members requested below. The
  // first round's leaves are zero as well.
  for (int t = 0; t < 20; ++t) {
    tree::RegTree tr;
    tr.nodes = {leaf(0.0f)};
    m.push_tree(std::move(tr), 1.0f);
  }
  const auto x = testing::dense_matrix({0.0f}, 1, NAN);
  auto u = model::predict_uncertainty(m, x, 4);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->mean.values[0], 1.0);
  EXPECT_EQ(u->knowledge.values[0], 0.0);
  // The data part is the variance, sigma squared. It is written as a product because `exp(60.0)`
  // could differ in the last bits and the comparison is exact.
  EXPECT_EQ(u->data->values[0], std::exp(30.0) * std::exp(30.0));  // sigma = exp(30), not exp(100)
}

TEST(SurfaceDistributions, OutputCountMustMatchTheFamily) {
  // A dist:normal model with 3 outputs: validation refuses it, and the
  // distribution prediction does not read it 2 margins at a time either.
  BoostedModel m = rounds_model(
      ObjectiveSpec::distributional(objective::DistFamily::Normal, config::DistGradient::Fisher, std::nullopt), 2, 3);
  // The prediction below runs on the model even though validation failed, so it has to check the
  // output count itself.
  EXPECT_FALSE(m.validate());
  const auto x = testing::dense_matrix({0.0f, 1.0f}, 1, NAN);
  auto d = model::predict_distributions(m, x, std::nullopt);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), Error::Kind::IncompatibleModel);
  // The same model with two outputs passes, which ties the refusal above to the output count
  // alone.
  BoostedModel ok = rounds_model(
      ObjectiveSpec::distributional(objective::DistFamily::Normal, config::DistGradient::Fisher, std::nullopt), 2, 2);
  ASSERT_TRUE(ok.validate());
  auto good = model::predict_distributions(ok, x, std::nullopt);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->size(), 2u);
}

}  // namespace
}  // namespace tarnvelde

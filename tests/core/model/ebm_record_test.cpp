/*
 * Pins down which EBM records validation accepts and the exact text it answers for the others. Two
 * fixtures each build a valid model, one without Boulevard settings and one with them; a table row
 * then edits a fresh copy and the resulting message is compared. A row that aims at a late check
 * has to keep the earlier ones satisfied, or another message comes back. The last two tests call
 * the layout check directly on bare term lists, with no trees built, and compare the stages it
 * returns or the reason it refuses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ebm/record.hpp"
#include "model/model_fixtures.hpp"

namespace tarnvelde::ebm {
namespace {

using model::BoostedModel;
using testing::categorical_stump;
using testing::stump;

// Folds both outcomes into text, so one EXPECT_EQ covers acceptance and refusal. The model must
// hold an EBM record, since m.ebm is dereferenced here.
std::string validate_text(const BoostedModel& m) {
  auto r = m.ebm->validate(m);
  return r ? std::string("<ok>") : r.error().to_string();
}

std::string invalid(const std::string& why) { return "model format error: invalid EBM record: " + why; }

// Three features; terms {0}, {1}, {0, 2}; trees on 0, 1, then 0 and 2.
BoostedModel ebm_model() {
  BoostedModel m(testing::squared_error(), 0.0);
  m.n_features = 3;
  m.base_score = {0.5f};
  tree::RegTree pair = stump(3.0f, 0);
  // Splitting node 1 of the feature 0 stump on feature 2 makes this tree use both features of term
  // {0, 2}. A later row relies on it: narrowing the term to {0, 1} leaves the second split
  // outside.
  pair.expand_node(1, tree::SplitRule::numeric(2, 0.5f, true), 1.0f, 1.0f, 2.0f, 1.0f);
  m.set_trees({stump(1.0f, 0), stump(2.0f, 1), std::move(pair)});
  // The lists are the terms, the term index of each tree, and one mean per term. Tree 2 names term
  // 2, so three trees and three terms agree with both list lengths. The closing nullopt means
  // there are no Boulevard settings.
  m.ebm = EbmInfo{{{0}, {1}, {0, 2}}, {0, 1, 2}, {0.25, -0.5, 0.0}, std::nullopt};
  return m;
}

// One table row: the label printed on failure, the change made to a valid model, and the complete
// text expected afterwards.
struct Edit {
  const char* what;
  std::function<void(BoostedModel&)> apply;
  std::string want;
};

TEST(EbmRecord, ValidateInOrder) {
  const std::string plain = invalid("only single-output scalar tree ensembles are EBMs");
  const std::string terms_of_2 = invalid("term 2 must name one or two ascending features below 3");
  const Edit edits[] = {
      {"valid", [](BoostedModel&) {}, "<ok>"},
      {"two outputs", [](BoostedModel& m) { m.n_outputs = 2; }, plain},
      {"npt 3", [](BoostedModel& m) { m.num_parallel_tree = 3; }, plain},
      {"NaN weight", [](BoostedModel& m) { m.tree_weights = std::vector<float>{1.0f, std::nanf(""), 1.0f}; }, plain},
      {"weights of 1.0", [](BoostedModel& m) { m.tree_weights = std::vector<float>{1.0f, 1.0f, 1.0f}; }, "<ok>"},
      {"vector leaves", [](BoostedModel& m) { m.trees_mut()[0] = testing::vector_leaf(2); }, plain},
      {"linear leaves",
       [](BoostedModel& m) {
         // A stump has three nodes, so three intercepts and 3 + 1 = 4 offsets give a well-sized
         // record without coefficients. The refusal then comes from having linear leaves, not from
         // their dimensions.
         tree::LinearLeaves leaves;
         leaves.offsets = {0, 0, 0, 0};
         leaves.intercepts = {0.0, 0.0, 0.0};
         m.trees_mut()[1].linear = leaves;
       },
       plain},
      // Wrong lengths of both lists and a NaN mean: the tree terms come first.
      {"tree terms, then means",
       [](BoostedModel& m) {
         m.ebm->tree_terms.pop_back();
         m.ebm->term_means = {std::nan("")};
       },
       invalid("2 tree terms for 3 trees")},
      {"term means", [](BoostedModel& m) { m.ebm->term_means.pop_back(); }, invalid("2 term means for 3 terms")},
      {"infinite mean", [](BoostedModel& m) { m.ebm->term_means[1] = -HUGE_VAL; }, invalid("term means must be finite")},
      {"descending pair", [](BoostedModel& m) { m.ebm->terms[2] = {2, 0}; }, terms_of_2},
      {"repeated feature", [](BoostedModel& m) { m.ebm->terms[2] = {0, 0}; }, terms_of_2},
      {"three features", [](BoostedModel& m) { m.ebm->terms[2] = {0, 1, 2}; }, terms_of_2},
      {"no feature", [](BoostedModel& m) { m.ebm->terms[2] = {}; }, terms_of_2},
      {"feature past n_features", [](BoostedModel& m) { m.ebm->terms[1] = {3}; },
       invalid("term 1 must name one or two ascending features below 3")},
      {"unknown term", [](BoostedModel& m) { m.ebm->tree_terms[1] = 7; }, invalid("tree 1 names term 7 of 3")},
      {"split outside the term", [](BoostedModel& m) { m.ebm->tree_terms[0] = 1; },
       invalid("tree 0 splits outside its term's features")},
      {"second split of the pair outside", [](BoostedModel& m) { m.ebm->terms[2] = {0, 1}; },
       invalid("tree 2 splits outside its term's features")},
      {"a feature split both ways",
       [](BoostedModel& m) {
         // The added stump shares term 0 with tree 0, which splits feature 0 numerically. Its tree
         // term has to be pushed as well: 4 trees with 3 tree terms would stop at the count check.
         m.trees_mut().push_back(categorical_stump(0));
         m.ebm->tree_terms.push_back(0);
       },
       invalid("term 0 splits feature 0 both numerically and categorically")},
      // The same feature in another term is another table entry.
      {"categorical in another term",
       [](BoostedModel& m) {
         // The new term gets index 3, which the added tree then names. Its mean is pushed too, so
         // 4 means still match 4 terms.
         m.ebm->terms.push_back({0});
         m.ebm->term_means.push_back(0.0);
         m.trees_mut().push_back(categorical_stump(0));
         m.ebm->tree_terms.push_back(3);
       },
       "<ok>"},
  };
  const BoostedModel base = ebm_model();
  for (const Edit& e : edits) {
    // Each row edits its own copy, so changes do not pile up from row to row.
    BoostedModel m = base;
    e.apply(m);
    EXPECT_EQ(validate_text(m), e.want) << e.what;
  }
}

// Terms {0}, {1}, {0, 1}: two main rounds, then two pair rounds.
BoostedModel boulevard_ebm() {
  BoostedModel m(testing::squared_error(), 0.0);
  m.n_features = 2;
  m.base_score = {0.0f};
  std::vector<tree::RegTree> trees;
  // The last two trees split features 0 and 1 and both belong to the pair term {0, 1}; a tree need
  // not use both features of its term.
  for (std::uint32_t f : {0u, 1u, 0u, 1u, 0u, 1u}) trees.push_back(stump(1.0f, f));
  m.set_trees(std::move(trees));
  // Trees 0 to 3 are two rounds over main terms 0 and 1, and trees 4 and 5 are two rounds over the
  // single pair term 2.
  m.ebm = EbmInfo{{{0}, {1}, {0, 1}}, {0, 1, 0, 1, 2, 2}, {0.0, 0.0, 0.0}, EbmBoulevard{0.5, 1.0, 0.0}};
  return m;
}

// The learning rate and subsample ranges exclude 0 and include 1, and NaN has to be refused
// explicitly by the outcome. For reg_lambda, -0.0 passes because it compares equal to 0, and the
// smallest subnormal passes as well.
TEST(EbmRecord, BoulevardSettingsAndObjective) {
  const Edit edits[] = {
      {"valid", [](BoostedModel&) {}, "<ok>"},
      {"rate 0", [](BoostedModel& m) { m.ebm->boulevard->learning_rate = 0.0; },
       invalid("learning_rate must be in (0, 1]")},
      {"rate NaN", [](BoostedModel& m) { m.ebm->boulevard->learning_rate = std::nan(""); },
       invalid("learning_rate must be in (0, 1]")},
      {"subsample above 1", [](BoostedModel& m) { m.ebm->boulevard->subsample = 1.5; },
       invalid("subsample must be in (0, 1]")},
      {"reg_lambda -0.0", [](BoostedModel& m) { m.ebm->boulevard->reg_lambda = -0.0; }, "<ok>"},
      {"reg_lambda subnormal",
       [](BoostedModel& m) { m.ebm->boulevard->reg_lambda = std::numeric_limits<double>::denorm_min(); }, "<ok>"},
      {"reg_lambda NaN", [](BoostedModel& m) { m.ebm->boulevard->reg_lambda = std::nan(""); },
       invalid("reg_lambda must be finite and >= 0")},
      {"reg_lambda negative", [](BoostedModel& m) { m.ebm->boulevard->reg_lambda = -1.0; },
       invalid("reg_lambda must be finite and >= 0")},
      {"logistic objective",
       [](BoostedModel& m) {
         m.set_objective(objective::ObjectiveSpec::with_scale_pos_weight(objective::ObjectiveId::BinaryLogistic, 1.0),
                         0.0);
       },
       invalid("a Boulevard EBM is a reg:squarederror model")},
      {"scale_pos_weight 2",
       [](BoostedModel& m) {
         // The objective is still squared error here, yet a scale of 2.0 gets the same refusal as
         // another objective would, so comparing the objective id alone is not enough.
         m.set_objective(objective::ObjectiveSpec::with_scale_pos_weight(objective::ObjectiveId::SquaredError, 2.0),
                         0.0);
       },
       invalid("a Boulevard EBM is a reg:squarederror model")},
      {"layout error passes through",
       [](BoostedModel& m) {
         // Trees 0 to 2 name terms 0, 1, 0: three trees for two main terms, so the second round is
         // cut short. Tree 3 splits feature 1, which its new term {0, 1} contains, so the split
         // check still passes.
         m.ebm->tree_terms = {0, 1, 0, 2, 2, 2};
       },
       invalid("a Boulevard EBM stage must hold whole rounds of its 2 terms in term order")},
      {"classic EBM skips the layout",
       [](BoostedModel& m) {
         m.ebm->tree_terms = {0, 1, 0, 2, 2, 2};
         m.ebm->boulevard.reset();
       },
       "<ok>"},
  };
  const BoostedModel base = boulevard_ebm();
  for (const Edit& e : edits) {
    BoostedModel m = base;
    e.apply(m);
    EXPECT_EQ(validate_text(m), e.want) << e.what;
  }
}

std::string layout_text(std::vector<std::vector<std::uint32_t>> terms, std::vector<std::uint32_t> tree_terms,
                        std::vector<EbmStage>* stages = nullptr) {
  // Fills just the two lists the layout check is tested on. The stages are copied out on success
  // and left untouched on refusal, and a caller that wants the text alone passes no pointer.
  EbmInfo info;
  info.terms = std::move(terms);
  info.tree_terms = std::move(tree_terms);
  auto r = info.check_boulevard_layout();
  if (!r) return r.error().to_string();
  if (stages) *stages = *r;
  return "<ok>";
}

TEST(EbmRecord, BoulevardLayoutAccepted) {
  struct Case {
    std::vector<std::vector<std::uint32_t>> terms;
    std::vector<std::uint32_t> tree_terms;
    // Read each stage as term begin, term end, tree begin, tree end, pair flag and rounds, with
    // the ends exclusive. {2, 3, 4, 6, 1, 2} is term 2 over trees 4 and 5, a pair stage of (6 - 4)
    // / (3 - 2) = 2 rounds.
    std::vector<EbmStage> stages;
  };
  const Case cases[] = {
      {{{0}, {1}, {0, 1}}, {0, 1, 0, 1, 2, 2}, {{0, 2, 0, 4, 0, 2}, {2, 3, 4, 6, 1, 2}}},
      {{{0}, {1}, {0, 1}, {0, 2}}, {0, 1, 2, 3}, {{0, 2, 0, 2, 0, 1}, {2, 4, 2, 4, 1, 1}}},
      // A stage with terms but no trees has zero rounds.
      {{{0}, {1}, {0, 1}}, {2, 2, 2}, {{0, 2, 0, 0, 0, 0}, {2, 3, 0, 3, 1, 3}}},
      {{{0}, {1}, {0, 1}}, {}, {{0, 2, 0, 0, 0, 0}, {2, 3, 0, 0, 1, 0}}},
      // A stage without terms emits nothing.
      {{{0, 1}}, {0, 0}, {{0, 1, 0, 2, 1, 2}}},
      {{{0}}, {0, 0, 0}, {{0, 1, 0, 3, 0, 3}}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<EbmStage> stages;
    ASSERT_EQ(layout_text(c.terms, c.tree_terms, &stages), "<ok>");
    EXPECT_EQ(stages, c.stages);
  }
}

// The round message covers both a wrong order, such as trees 1, 0, and a partial round, such as 0,
// 1, 0. A main tree after a pair tree gets the stage message, and so does an index with no term,
// such as 5 of 3.
TEST(EbmRecord, BoulevardLayoutRefused) {
  const std::string order = invalid("a Boulevard EBM lists its main terms before its pairs");
  const std::string rounds2 = invalid("a Boulevard EBM stage must hold whole rounds of its 2 terms in term order");
  const std::string stages = invalid("a Boulevard EBM's trees must be its main stage, then its pair stage");
  struct Case {
    std::vector<std::vector<std::uint32_t>> terms;
    std::vector<std::uint32_t> tree_terms;
    std::string want;
  };
  const Case cases[] = {
      {{{0}, {0, 1}, {1}}, {0, 1, 2}, order},
      {{{0}, {1}, {0, 1}}, {1, 0, 2}, rounds2},
      {{{0}, {1}, {0, 1}}, {0, 1, 0, 2}, rounds2},
      {{{0}, {1}, {0, 1}, {0, 2}}, {0, 1, 2, 3, 2}, rounds2},
      {{{0}, {1}, {0, 1}, {0, 2}}, {0, 1, 3, 2}, rounds2},
      {{{0}, {1}, {0, 1}}, {0, 1, 2, 0, 1}, stages},
      {{{0}, {1}, {0, 1}}, {0, 1, 5}, stages},
      {{{0}, {1}}, {0, 1, 2}, stages},
  };
  for (const Case& c : cases) EXPECT_EQ(layout_text(c.terms, c.tree_terms), c.want);
}

}  // namespace
}  // namespace tarnvelde::ebm

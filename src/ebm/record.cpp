/*
 * Checks an EBM record against the model that carries it. validate returns the first failure it
 * meets, going from the ensemble's form through the record's lengths, its terms and each split to
 * the grid sizes and the Boulevard settings. The order matters, because later steps index with
 * values that earlier ones have bounded. check_boulevard_layout reads only terms and tree_terms;
 * validate uses it as a pass or fail test and drops the stages it returns.
 */
#include "ebm/record.hpp"

#include <cmath>
#include <string>

#include "data/alloc.hpp"
#include "model/model.hpp"
#include "text/cat.hpp"

namespace tarnvelde::ebm {

namespace {

Error invalid(std::string why) { return Error::model_format(text::cat("invalid EBM record: ", why)); }

// Kind of a term feature as its splits use it.
enum class SplitKind : std::uint8_t { Unseen, Numeric, Categorical };

}  // namespace

Status EbmInfo::validate(const model::BoostedModel& model) const {
  const std::vector<tree::RegTree>& trees = model.trees();

  // 1. A single-output ensemble of plain scalar trees.
  bool plain = model.n_outputs == 1 && model.num_parallel_tree == 1 &&
               (trees.empty() || trees.front().size_leaf_vector <= 1) &&
               !model.any_linear_leaves(0, trees.size());
  // Stored weights are accepted as long as each is exactly 1, so they change no tree's
  // contribution.
  if (plain && model.tree_weights) {
    for (float w : *model.tree_weights) plain = plain && w == 1.0f;  // NaN fails
  }
  if (!plain) return fail(invalid("only single-output scalar tree ensembles are EBMs"));

  // 2-4. Lengths and means.
  if (tree_terms.size() != trees.size())
    return fail(invalid(text::cat(tree_terms.size(), " tree terms for ", trees.size(), " trees")));
  if (term_means.size() != terms.size())
    return fail(invalid(text::cat(term_means.size(), " term means for ", terms.size(), " terms")));
  for (double m : term_means) {
    if (!std::isfinite(m)) return fail(invalid("term means must be finite"));
  }

  // 5. Terms: one or two strictly ascending features below n_features.
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const std::vector<std::uint32_t>& f = terms[t];
    // The size test comes first, so f[1] is read only when it exists. The strict < also refuses a
    // pair that names one feature twice: {3, 3} fails, while {3, 5} passes if n_features is above
    // 5.
    bool ok = (f.size() == 1 || f.size() == 2) && (f.size() == 1 || f[0] < f[1]);
    for (std::uint32_t x : f) ok = ok && x < model.n_features;
    if (!ok) {
      return fail(invalid(
          text::cat("term ", t, " must name one or two ascending features below ", model.n_features)));
    }
  }

  // 6. Every split of a tree on its term's features, each feature split one
  // way only across the term's trees.
  std::vector<SplitKind> kinds =
      data::detail::alloc_vector(data::detail::alloc_product(terms.size(), 2), SplitKind::Unseen);
  for (std::size_t i = 0; i < trees.size(); ++i) {
    const std::uint32_t t = tree_terms[i];
    // Must come before terms[t] and the kinds slot are read. The grid step below also relies on it
    // when it indexes own by tree_terms[i].
    if (t >= terms.size())
      return fail(invalid(text::cat("tree ", i, " names term ", t, " of ", terms.size())));
    const std::vector<std::uint32_t>& f = terms[t];
    for (const tree::Node& nd : trees[i].nodes) {
      if (nd.is_leaf()) continue;
      std::size_t p = 0;
      while (p < f.size() && f[p] != nd.split_feature) ++p;
      if (p == f.size()) return fail(invalid(text::cat("tree ", i, " splits outside its term's features")));
      const SplitKind kind = nd.is_categorical ? SplitKind::Categorical : SplitKind::Numeric;
      // Position p of term t has slot 2 * t + p, so the second feature of term 3 is slot 7; a
      // one-feature term leaves its second slot Unseen. The slots outlive the tree loop's body, so
      // a clash between two trees of one term is found too.
      SplitKind& seen = kinds[2 * static_cast<std::size_t>(t) + p];
      if (seen == SplitKind::Unseen) {
        seen = kind;
      } else if (seen != kind) {
        return fail(invalid(
            text::cat("term ", t, " splits feature ", nd.split_feature, " both numerically and categorically")));
      }
    }
  }

  // Every term's grid within kMaxTermCells, so the grids, their difference
  // tables and the tables built on them can be allocated.
  {
    // Groups the trees by term in one pass instead of scanning all trees once per term. The
    // pointers refer into model.trees() and are dropped at the end of this block.
    std::vector<std::vector<const tree::RegTree*>> own(terms.size());
    for (std::size_t i = 0; i < trees.size(); ++i) own[tree_terms[i]].push_back(&trees[i]);
    for (std::size_t t = 0; t < terms.size(); ++t) {
      if (auto oversized = oversized_grid(term_axes(own[t], terms[t])))
        return fail(invalid(text::cat("term ", t, " ", *oversized)));
    }
  }

  // 7. The Boulevard settings and stage layout.
  if (boulevard) {
    // The negated form also refuses NaN, which fails both comparisons. The subsample test works
    // the same way.
    if (!(boulevard->learning_rate > 0.0 && boulevard->learning_rate <= 1.0))
      return fail(invalid("learning_rate must be in (0, 1]"));
    if (!(boulevard->subsample > 0.0 && boulevard->subsample <= 1.0))
      return fail(invalid("subsample must be in (0, 1]"));
    // Infinity would pass >= 0, hence the separate finiteness test. Zero is allowed.
    if (!(std::isfinite(boulevard->reg_lambda) && boulevard->reg_lambda >= 0.0))
      return fail(invalid("reg_lambda must be finite and >= 0"));
    const objective::ObjectiveSpec& spec = model.objective();
    if (spec.id() != objective::ObjectiveId::SquaredError || spec.scale_pos_weight() != 1.0)
      return fail(invalid("a Boulevard EBM is a reg:squarederror model"));
    if (auto stages = check_boulevard_layout(); !stages) return fail(std::move(stages.error()));
  }
  return {};
}

// Cuts the tree order into a main run and a pair run and checks that each holds whole rounds. With
// terms {0}, {1}, {0, 1} and tree_terms 0 1 0 1 2 2, stage 0 gets trees [0, 4) in 2 rounds and
// stage 1 gets trees [4, 6) in 2 rounds.
Result<std::vector<EbmStage>> EbmInfo::check_boulevard_layout() const {
  const std::size_t n_terms = terms.size();
  std::size_t n_main = 0;
  while (n_main < n_terms && terms[n_main].size() == 1) ++n_main;
  for (std::size_t t = n_main; t < n_terms; ++t) {
    if (terms[t].size() == 1) return fail(invalid("a Boulevard EBM lists its main terms before its pairs"));
  }

  struct StageTerms {
    std::size_t begin;
    std::size_t end;
    std::uint64_t stage;
  };
  const StageTerms stage_terms[] = {{0, n_main, 0}, {n_main, n_terms, 1}};

  std::vector<EbmStage> stages;
  std::size_t p = 0;
  for (const StageTerms& s : stage_terms) {
    // Skipping a stage without terms also keeps w from being 0 in the remainder and the division
    // below.
    if (s.begin == s.end) continue;
    const std::size_t w = s.end - s.begin;
    // The longest run from p whose terms belong to this stage. A tree of another stage or of an
    // unknown term ends the run.
    std::size_t len = 0;
    while (p + len < tree_terms.size() && tree_terms[p + len] >= s.begin && tree_terms[p + len] < s.end) ++len;
    // Tree k of the run must name term begin + k % w. For w = 2 and begin = 0, the order 0 1 0 1
    // passes, 0 1 0 fails on its length and 0 0 1 1 fails at k = 1. An empty run passes.
    bool whole = len % w == 0;
    for (std::size_t k = 0; whole && k < len; ++k) whole = tree_terms[p + k] == s.begin + k % w;
    if (!whole) {
      return fail(invalid(
          text::cat("a Boulevard EBM stage must hold whole rounds of its ", w, " terms in term order")));
    }
    // A stage with terms but no trees is still recorded, with 0 rounds and an empty tree range.
    stages.push_back(EbmStage{s.begin, s.end, p, p + len, s.stage, len / w});
    p += len;
  }
  // Trees remain when the stages are mixed: with main term 0 and pair term 1, the order 0 1 0
  // leaves the third tree unclaimed.
  if (p != tree_terms.size())
    return fail(invalid("a Boulevard EBM's trees must be its main stage, then its pair stage"));
  return stages;
}

}  // namespace tarnvelde::ebm

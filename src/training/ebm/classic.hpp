#pragma once
// Classic EBM rounds: outer bags, each a separately boosted copy of the model
// on its own row sample, cycling through a stage's terms with one small tree
// per term step; stored trees carry eta / bags so the model is the bags'
// average. Optional per-bag early stopping scores each bag's held-out rows
// after every term step and rolls the bag back to its best point.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "data/meta.hpp"
#include "error/error.hpp"
#include "objective/gradient.hpp"
#include "objective/objective.hpp"
#include "training/ebm/records.hpp"
#include "training/ebm/term_pass.hpp"
#include "training/ebm/term_outputs.hpp"
#include "tree/builder/records.hpp"
#include "tree/builder/tree_updater.hpp"
#include "tree/hist/mod.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::training::ebm {

// What the classic operations read of the run.
struct ClassicContext {
  const config::TrainingParams& params;
  const data::DMatrix& dtrain;
  data::InfoView info;
  const objective::Objective& objective;
  std::span<const float> labels;
  std::uint64_t positive_labels = 0;  // labels exactly 1.0, for class bagging
  const tree::builder::TreeUpdater& updater;
  // Term tree outputs on the training rows from the binned data (null: every
  // tree is walked by value).
  const TermOutputs* outputs = nullptr;
};

struct EbmBag;

// The early-stopping state of one bag in one stage.
struct EbmBagStop {
  std::deque<double> window;
  std::uint64_t window_len = 0;
  // The window's least score kept as it slides: the scores no later one
  // undercuts, with their places among all scores recorded, in order.
  std::deque<std::pair<std::uint64_t, double>> window_least;
  std::uint64_t recorded = 0;  // scores pushed into the window
  double tolerance = 0.0;
  double best_seen = 0.0;
  double reference = 0.0;
  double best = 0.0;
  std::uint64_t best_trees = 0;
  // The bag's margins at its best point, when they are kept: while
  // `best_is_current` they are the bag's margins themselves, and the next
  // term step writes its sums into the other buffer, so the best point
  // costs no copy.
  bool keep_margins = true;
  bool best_is_current = false;
  std::vector<float> best_margins;
  bool stopped = false;

  // A fresh state at the bag's current point; a NaN start score counts as
  // +inf, like every later score. Without `keep_margins` the roll-back keeps
  // only the trees and drops the margins.
  static EbmBagStop start(const EbmBag& bag, std::uint64_t n_terms, std::uint64_t rounds, double tolerance,
                          double start_score, bool keep_margins = true);
  // Records score j after a term step of `bag`.
  void record(const EbmBag& bag, double j);
  // The same for a step after which the bag held `trees` trees.
  void record(std::uint64_t trees, double j);
  // Before a term step changes the bag's `margins`: while they are the best
  // point they become best_margins, and `margins` gets room of the same
  // length that the step must fill in full. Returns the margins the step
  // adds to (`margins` itself otherwise).
  std::span<const float> step_base(std::vector<float>& margins);
};

struct EbmHoldout {
  std::vector<std::uint32_t> rows;  // ascending (bag-local ids under a layout)
  data::DMatrix matrix;
};

// A bag's own layout of the training rows: its rows first, then its
// held-out rows, each part in row order. Every per-row array of the bag
// (margins, gradients, the binned view its trees grow on) follows it, so
// that a step's sample is a leading range and the held-out rows the last
// ones; the sums keep their order, each part keeping the rows' order.
struct EbmBagLayout {
  std::vector<std::uint32_t> rows;  // per bag-local row, its training row
  data::BinnedIndex binned;         // under the run's cuts, in this order
  TermOutputs outputs;              // over `binned`
  // The run's per-row metadata in this order (those the run has).
  std::vector<float> labels;
  std::vector<float> weights;
  std::vector<float> lower;
  std::vector<float> upper;
  std::vector<float> class_labels;  // ClassicContext::labels
  ClassicContext ctx;               // the run's, over this layout

  // The layout `order` of the run's rows, `b` the run's binned rows in it.
  EbmBagLayout(const ClassicContext& run, std::vector<std::uint32_t> order, data::BinnedIndex b);
  EbmBagLayout(const EbmBagLayout&) = delete;
  EbmBagLayout& operator=(const EbmBagLayout&) = delete;
};

struct EbmBag {
  // The bag's rows, ascending (bag-local ids under a layout).
  std::vector<std::uint32_t> rows;
  std::vector<std::uint32_t> row_groups;
  // The bag's own output on every training row (in the layout's order
  // under one; see row_order_margins).
  std::vector<float> margins;
  // The bag's row layout, when it keeps one (see EbmBagLayout).
  std::unique_ptr<EbmBagLayout> layout;
  std::vector<TermTree> trees;
  std::optional<EbmHoldout> holdout;
  std::optional<EbmBagStop> stop;
  std::uint64_t index = 0;
  std::uint64_t groups = 0;
  std::uint64_t steps = 0;
  // Buffers of the bag's term steps, kept from step to step.
  std::vector<objective::GradientPair> gradients;
  std::vector<std::uint32_t> sample;
  // The bag's own spare histograms: bags grow their trees at once.
  std::shared_ptr<tree::builder::HistogramPool> hist_pool = std::make_shared<tree::builder::HistogramPool>();
  // The next step's root as the last row pass formed it (see term_pass).
  tree::hist::Histogram root;
  std::vector<std::uint32_t> root_features;
  tree::hist::HistogramBin root_totals;
  // Per global bin of the hist method's index, how many of the bag's rows
  // lie in it (empty until a step samples the bag's rows themselves).
  std::vector<std::uint32_t> row_counts;
  TermPassScratch root_scratch;
  // The round a root formed by the last step of the round before is for:
  // the last row pass of a round, on rows every step samples alike, also
  // forms the first step's gradients and root of the next round.
  struct CarriedRoot {
    std::uint64_t stage = 0;
    std::uint64_t round = 0;
    std::uint64_t steps = 0;  // the bag's step count that round starts at
  };
  std::optional<CarriedRoot> carried;
  std::vector<float> held_margins;  // the held-out rows' margins after a pass
  // A step's held-out margins while their score is formed beside the next
  // step, and the margins that next step forms aside from the bag's (when
  // the last step's may still become the best point).
  std::vector<float> held_scored;
  std::vector<float> spare_margins;
};

// Bag b with its rows (and held-out rows under early stopping). With
// `layout`, a bag whose rows are not every row keeps its own layout when
// the run's steps take fused row passes (see EbmBagLayout).
Result<EbmBag> train_classic_ebm(const ClassicContext& ctx, double intercept, std::uint64_t b, bool layout = true);

// The bag's margins by training row.
std::vector<float> row_order_margins(const EbmBag& bag);

// One stage: rounds of every bag over `terms` until the budget, a stop of
// the evaluator, or every bag stopped; then each stopped bag rolled back.
// `keep_margins`: whether the bags' margins are read after the stage (the
// margins of a stopped bag are then rolled back too).
void run_classic_ebm_terms(const ClassicContext& ctx, std::span<EbmBag> bags, std::span<const StageTerm> terms,
                           std::uint64_t stage, std::uint64_t rounds, const EbmEarlyStop* rule,
                           RoundEvaluator& evaluator, bool keep_margins = true);

// Round r of stage s in one bag; its trees carry round number k.
void classic_ebm_round(const ClassicContext& ctx, EbmBag& bag, std::span<const StageTerm> terms, std::uint64_t s,
                       std::uint64_t r, std::uint64_t k, const EbmEarlyStop* rule);

// One gradient pair per training row at `margins`, round argument t.
std::vector<objective::GradientPair> term_gradients(const ClassicContext& ctx, std::span<const float> margins,
                                                    std::uint64_t t);
// The same into `out`, whose storage is reused.
void term_gradients_into(const ClassicContext& ctx, std::span<const float> margins, std::uint64_t t,
                         std::vector<objective::GradientPair>& out);

// What a term tree may take from its caller beside its inputs: spare
// histogram buffers of its own, and a root histogram the caller formed (see
// tree::builder::TreeInputs).
struct TermTreeExtras {
  std::shared_ptr<tree::builder::HistogramPool> hist_pool;
  tree::hist::Histogram* root_hist = nullptr;
  std::span<const std::uint32_t> root_features;
  tree::hist::HistogramBin root_totals;
  std::span<const std::uint32_t> root_counts;  // per global bin, the rows' count in it
  const data::BinnedIndex* bins = nullptr;       // the rows' own binned view (TreeInputs::bins)
};

// One tree on `rows` splitting only on `features` (raw leaves).
tree::RegTree fit_term_tree(const config::TrainingParams& params, const data::DMatrix& dtrain,
                            const tree::builder::TreeUpdater& updater,
                            std::span<const objective::GradientPair> gradients, std::span<const std::uint32_t> rows,
                            std::span<const std::uint32_t> features, std::uint64_t seed,
                            const TermTreeExtras& extras = {});

// The bag rows whose query group is kept, in bag order.
std::vector<std::uint32_t> select_rows_in_groups(std::span<const std::uint32_t> rows,
                                                 std::span<const std::uint32_t> row_groups,
                                                 std::span<const std::uint8_t> keep);

// The bag's held-out score, lower is better (0 without held-out rows).
double bag_holdout_score(const EbmBag& bag, const objective::Objective& objective, const EbmEarlyStop& rule);

// Truncates the bag to its best point and drops its state; the bag's
// margins become those of its best point, or are dropped when the state
// did not keep them.
void finish_bag_stop(EbmBag& bag);

// Every bag's trees, bag 0's first; the bags are emptied.
std::vector<TermTree> collect_bag_trees(std::span<EbmBag> bags);

}  // namespace tarnvelde::training::ebm

#include "training/ebm/classic.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "rng/rng.hpp"
#include "text/cat.hpp"
#include "training/ebm/term_pass.hpp"
#include "training/tasks.hpp"
#include "tree/builder/side_rows.hpp"
#include "tree/sampler.hpp"

namespace tarnvelde::training::ebm {

namespace {

using objective::GradientPair;

constexpr std::uint64_t kPhi = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kBagRowsStream = 0xEBBA6;
constexpr std::uint64_t kRoundStream = 0xEB0C7C;
constexpr double kInf = std::numeric_limits<double>::infinity();
// Evaluation sets of at least this many rows are updated in parallel pieces.
constexpr std::size_t kEvalParallelRows = 4096;
constexpr std::size_t kEvalPieceRows = 1024;

rng::Rng round_stream(std::uint64_t bag, std::uint64_t stage, std::uint64_t round, std::uint64_t seed) {
  const std::uint64_t inner = rng::splitmix64(round * kPhi ^ bag);
  return rng::Rng::seed_from_u64(rng::splitmix64(inner ^ stage * kPhi ^ seed ^ kRoundStream));
}

// Room for a Bernoulli sample of n rows at fraction f.
std::size_t sample_room(std::size_t n, double f) {
  const double nf = static_cast<double>(n) * std::clamp(f, 0.0, 1.0);
  return static_cast<std::size_t>(nf + 4.0 * std::sqrt(nf) + 16.0);
}

// Bernoulli draws over the bag rows with per-row fraction p(row) into
// `out`; an empty result becomes one bounded draw.
template <class Fraction>
void bernoulli_rows(std::span<const std::uint32_t> rows, rng::Rng& rng, double expect, Fraction&& p,
                    std::vector<std::uint32_t>& out) {
  out.clear();
  out.reserve(sample_room(rows.size(), expect));
  for (const std::uint32_t r : rows)
    if (p(r) > rng.next_f64()) out.push_back(r);
  if (out.empty() && !rows.empty()) out.push_back(rows[static_cast<std::size_t>(rng.below(rows.size()))]);
}

// Whether every term step samples the bag's rows themselves, drawing
// nothing from the round's stream.
bool steps_take_bag_rows(const config::TrainingParams& params) noexcept {
  return !params.bagging_by_query && !params.balanced_bagging && params.subsample >= 1.0;
}

// The term step's row sample within the bag: the bag's rows themselves, or
// a sample drawn into the bag's sample buffer.

std::span<const std::uint32_t> step_sample(const ClassicContext& ctx, EbmBag& bag, rng::Rng& rng) {
  const config::TrainingParams& params = ctx.params;
  if (params.bagging_by_query) {
    const double fraction = *params.bagging_by_query;
    std::vector<std::uint8_t> keep(bag.groups, 0);
    for (std::uint64_t g = 0; g < bag.groups; ++g) keep[g] = fraction > rng.next_f64() ? 1 : 0;
    bag.sample = select_rows_in_groups(bag.rows, bag.row_groups, keep);
    if (bag.sample.empty() && !bag.rows.empty() && !bag.row_groups.empty()) {
      const std::size_t j = static_cast<std::size_t>(rng.below(bag.rows.size()));
      keep[bag.row_groups[std::min(j, bag.row_groups.size() - 1)]] = 1;
      bag.sample = select_rows_in_groups(bag.rows, bag.row_groups, keep);
    }
    return bag.sample;
  }
  if (params.balanced_bagging) {
    const double pos = params.balanced_bagging->pos_bagging_fraction;
    const double neg = params.balanced_bagging->neg_bagging_fraction;
    TARNVELDE_ASSERT(ctx.labels.size() >= ctx.dtrain.n_rows(), "class bagging without labels");
    bernoulli_rows(bag.rows, rng, std::max(pos, neg),
                   [&](std::uint32_t r) { return ctx.labels[r] == 1.0f ? pos : neg; }, bag.sample);
    return bag.sample;
  }
  if (steps_take_bag_rows(params)) return bag.rows;
  const double f = params.subsample;
  bernoulli_rows(bag.rows, rng, f, [f](std::uint32_t) { return f; }, bag.sample);
  return bag.sample;
}

double nan_as_inf(double x) noexcept { return std::isnan(x) ? kInf : x; }

// min(a, b) keeping a when the result would be NaN.
double min_keep(double a, double b) noexcept {
  const double m = std::min(a, b);
  return std::isnan(m) ? a : m;
}

// The binned training data a row pass between term steps reads, or null
// when the run's steps keep their own passes: the hist method's index with
// its feature-major copy, tree outputs from the bins, and an objective with
// gradients per row range that writes every pair.
const data::BinnedIndex* term_pass_bins(const ClassicContext& ctx) {
  const auto* h = std::get_if<tree::builder::TreeUpdater::Hist>(&ctx.updater.variant());
  if (h == nullptr || ctx.outputs == nullptr || !ctx.objective.has_gradient_rows() ||
      !ctx.objective.fills_every_pair() || ctx.objective.n_outputs() != 1 || !h->binned.columns ||
      h->binned.n_rows != ctx.dtrain.n_rows())
    return nullptr;
  return &h->binned;
}

// The rows `order` of `values`, `stride` values a row.
std::vector<float> rows_in_order(std::span<const float> values, std::span<const std::uint32_t> order,
                                 std::size_t stride) {
  std::vector<float> out(order.size() * stride);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::size_t r = order[i];
    error::check_index(r * stride + stride - 1, values.size());
    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(r * stride), stride,
                out.begin() + static_cast<std::ptrdiff_t>(i * stride));
  }
  return out;
}

}  // namespace

EbmBagLayout::EbmBagLayout(const ClassicContext& run, std::vector<std::uint32_t> order, data::BinnedIndex b)
    : rows(std::move(order)),
      binned(std::move(b)),
      outputs(run.outputs->reordered(&binned)),
      ctx{run.params, run.dtrain, {}, run.objective, {}, run.positive_labels, run.updater, &outputs} {
  const std::size_t n = rows.size();
  TARNVELDE_ASSERT(run.info.n_rows == n && !run.info.group_ptr, "a bag layout of other rows, or of query groups");
  ctx.info.n_rows = n;
  ctx.info.n_targets = run.info.n_targets;
  if (run.info.labels) {
    labels = rows_in_order(*run.info.labels, rows, run.info.n_targets);
    ctx.info.labels = std::span<const float>(labels);
  }
  if (run.info.weights) {
    weights = rows_in_order(*run.info.weights, rows, 1);
    ctx.info.weights = std::span<const float>(weights);
  }
  if (run.info.label_bounds) {
    lower = rows_in_order(run.info.label_bounds->lower, rows, 1);
    upper = rows_in_order(run.info.label_bounds->upper, rows, 1);
    ctx.info.label_bounds = data::LabelBoundsInfo{lower, upper};
  }
  if (!run.labels.empty()) {
    TARNVELDE_ASSERT(run.labels.size() == n, "a bag layout beside labels of other rows");
    class_labels = rows_in_order(run.labels, rows, 1);
    ctx.labels = class_labels;
  }
}

Result<EbmBag> train_classic_ebm(const ClassicContext& ctx, double intercept, std::uint64_t b, bool layout) {
  const config::TrainingParams& params = ctx.params;
  const config::EbmSettings* settings = params.booster.ebm_settings();
  const std::size_t n = ctx.dtrain.n_rows();
  EbmBag bag;
  bag.index = b;
  if (settings != nullptr && settings->ebm_bag_fraction < 1.0) {
    rng::Rng rng = rng::Rng::seed_from_u64(rng::splitmix64(b * kPhi ^ params.seed ^ kBagRowsStream));
    const double f = settings->ebm_bag_fraction;
    bag.rows.reserve(sample_room(n, f));
    for (std::size_t i = 0; i < n; ++i)
      if (f > rng.next_f64()) bag.rows.push_back(static_cast<std::uint32_t>(i));
    if (bag.rows.empty() && n > 0) bag.rows.push_back(static_cast<std::uint32_t>(rng.below(n)));
  } else {
    bag.rows.resize(n);
    for (std::size_t i = 0; i < n; ++i) bag.rows[i] = static_cast<std::uint32_t>(i);
  }
  if (settings != nullptr && settings->ebm_early_stopping) {
    std::vector<std::uint32_t> held;
    std::vector<std::uint64_t> held64;
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (k < bag.rows.size() && bag.rows[k] == i) {
        ++k;
        continue;
      }
      held.push_back(static_cast<std::uint32_t>(i));
      held64.push_back(i);
    }
    if (held.empty())
      return fail(Error::invalid_parameter(
          "ebm_early_stopping_rounds",
          text::cat("outer bag ", b, " holds out no rows to stop on; lower `ebm_bag_fraction`")));
    auto matrix = ctx.dtrain.select_rows(held64);
    if (!matrix) return fail(std::move(matrix.error()));
    bag.holdout.emplace(EbmHoldout{std::move(held), std::move(*matrix)});
  }
  const auto groups = ctx.dtrain.group_ptr();
  if (groups && params.bagging_by_query) {
    const std::span<const std::uint64_t> offsets = *groups;
    bag.groups = offsets.size() < 2 ? 0 : offsets.size() - 1;
    std::size_t g = 0;
    bag.row_groups.reserve(bag.rows.size());
    for (const std::uint32_t r : bag.rows) {
      while (g + 1 < bag.groups && offsets[g + 1] <= r) ++g;
      bag.row_groups.push_back(static_cast<std::uint32_t>(g));
    }
  }
  bag.margins.assign(n, static_cast<float>(intercept));
  // The bag's own layout, for fused passes over a bag that leaves rows out.
  const data::BinnedIndex* bins = term_pass_bins(ctx);
  // (Its rows are copied from the run's index of global ids.)
  if (layout && bins != nullptr && !groups && !ctx.info.group_ptr && ctx.info.n_rows == n &&
      (ctx.labels.empty() || ctx.labels.size() == n) && !bins->local_rows && !bins->local_cells &&
      bag.rows.size() < n) {
    // The bag's rows (ascending), then the others in order.
    const std::size_t m = bag.rows.size();
    std::vector<std::uint32_t> order(bag.rows.begin(), bag.rows.end());
    order.reserve(n);
    for (std::size_t i = 0, k = 0; i < n; ++i) {
      if (k < m && bag.rows[k] == i)
        ++k;
      else
        order.push_back(static_cast<std::uint32_t>(i));
    }
    data::BinnedIndex local = data::BinnedIndex::with_leading_rows(*bins, order, ctx.dtrain);
    bag.layout = std::make_unique<EbmBagLayout>(ctx, std::move(order), std::move(local));
    for (std::size_t i = 0; i < m; ++i) bag.rows[i] = static_cast<std::uint32_t>(i);
    if (bag.holdout)
      for (std::size_t h = 0; h < bag.holdout->rows.size(); ++h)
        bag.holdout->rows[h] = static_cast<std::uint32_t>(m + h);
  }
  return bag;
}

std::vector<float> row_order_margins(const EbmBag& bag) {
  if (!bag.layout) return bag.margins;
  const std::span<const std::uint32_t> rows = bag.layout->rows;
  std::vector<float> out(bag.margins.size());
  TARNVELDE_ASSERT(rows.size() == out.size(), "a bag's margins beside a layout of other rows");
  for (std::size_t i = 0; i < rows.size(); ++i) out[rows[i]] = bag.margins[i];
  return out;
}

std::vector<GradientPair> term_gradients(const ClassicContext& ctx, std::span<const float> margins,
                                         std::uint64_t t) {
  std::vector<GradientPair> out;
  term_gradients_into(ctx, margins, t, out);
  return out;
}

void term_gradients_into(const ClassicContext& ctx, std::span<const float> margins, std::uint64_t t,
                         std::vector<GradientPair>& out) {
  // A zero pair is all zero bits: one memset over a reused buffer, unless
  // the objective writes every pair itself.
  static_assert(std::is_trivially_copyable_v<GradientPair>);
  out.resize(margins.size());
  if (!out.empty() && !ctx.objective.fills_every_pair())
    std::memset(static_cast<void*>(out.data()), 0, out.size() * sizeof(GradientPair));
  ctx.objective.gradient_at_round(margins, ctx.info, out, t);
}

std::vector<std::uint32_t> select_rows_in_groups(std::span<const std::uint32_t> rows,
                                                 std::span<const std::uint32_t> row_groups,
                                                 std::span<const std::uint8_t> keep) {
  std::vector<std::uint32_t> out;
  const std::size_t n = std::min(rows.size(), row_groups.size());
  for (std::size_t i = 0; i < n; ++i)
    if (row_groups[i] < keep.size() && keep[row_groups[i]] != 0) out.push_back(rows[i]);
  return out;
}

tree::RegTree fit_term_tree(const config::TrainingParams& params, const data::DMatrix& dtrain,
                            const tree::builder::TreeUpdater& updater, std::span<const GradientPair> gradients,
                            std::span<const std::uint32_t> rows, std::span<const std::uint32_t> features,
                            std::uint64_t seed, const TermTreeExtras& extras) {
  tree::ColumnSampler sampler = tree::ColumnSampler::for_features(
      dtrain.n_cols(), std::vector<std::uint32_t>(features.begin(), features.end()), seed);
  tree::builder::TreeInputs inputs{gradients, rows, nullptr};
  inputs.hist_pool = extras.hist_pool;
  inputs.root_hist = extras.root_hist;
  inputs.root_features = extras.root_features;
  inputs.root_totals = extras.root_totals;
  inputs.root_counts = extras.root_counts;
  inputs.bins = extras.bins;
  return std::move(updater.grow(params, dtrain, inputs, sampler, nullptr, seed, false).first);
}

namespace {

// The held-out score from the held rows' margins in `p`, transformed there.
double holdout_score_of(std::vector<float>& p, const EbmBag& bag, const objective::Objective& objective,
                        const EbmEarlyStop& rule) {
  objective.eval_transform(p);
  const double v = rule.metric->evaluate_info(p, bag.holdout->matrix.info_view());
  return rule.sign * v;
}

}  // namespace

double bag_holdout_score(const EbmBag& bag, const objective::Objective& objective, const EbmEarlyStop& rule) {
  if (!bag.holdout || bag.holdout->rows.empty()) return 0.0;
  const std::span<const std::uint32_t> rows = bag.holdout->rows;
  std::vector<float> p(rows.size());
  for (std::size_t j = 0; j < rows.size(); ++j) p[j] = bag.margins[rows[j]];
  return holdout_score_of(p, bag, objective, rule);
}

EbmBagStop EbmBagStop::start(const EbmBag& bag, std::uint64_t n_terms, std::uint64_t rounds, double tolerance,
                             double start_score, bool keep_margins) {
  EbmBagStop s;
  std::uint64_t len = 0;
  if (__builtin_mul_overflow(rounds, n_terms, &len)) len = std::numeric_limits<std::uint64_t>::max();
  s.window_len = len;
  s.tolerance = tolerance;
  s.best_seen = kInf;
  s.reference = kInf;
  s.best = nan_as_inf(start_score);
  s.best_trees = bag.trees.size();
  s.keep_margins = keep_margins;
  s.best_is_current = keep_margins;
  return s;
}

void EbmBagStop::record(const EbmBag& bag, double score) { record(bag.trees.size(), score); }

void EbmBagStop::record(std::uint64_t trees, double score) {
  const double j = nan_as_inf(score);
  if (best > j) {
    best = j;
    best_trees = trees;
    best_is_current = keep_margins;
  }
  double m = std::min(std::fabs(best_seen), std::fabs(reference));
  if (std::isnan(m)) m = std::fabs(best_seen);
  double slack = tolerance * m;
  if (!std::isfinite(slack)) slack = 0.0;
  best_seen = min_keep(best_seen, j);
  if (window_len > 0 && window.size() >= window_len) {
    reference = min_keep(reference, window.front());
    window.pop_front();
    // The score that left was the one at place recorded - window_len.
    if (!window_least.empty() && window_least.front().first + window_len == recorded) window_least.pop_front();
  }
  window.push_back(j);
  // Scores are never NaN here: a score no later one undercuts stays.
  while (!window_least.empty() && window_least.back().second >= j) window_least.pop_back();
  window_least.emplace_back(recorded, j);
  ++recorded;
  if (window.size() == window_len) {
    // The least of the window (one of equal ones; they compare alike).
    const double least = window_least.front().second;
    if (least >= reference - slack) stopped = true;
  }
}

std::span<const float> EbmBagStop::step_base(std::vector<float>& margins) {
  if (!best_is_current) return margins;
  std::swap(margins, best_margins);
  margins.resize(best_margins.size());
  best_is_current = false;
  return best_margins;
}

void finish_bag_stop(EbmBag& bag) {
  if (!bag.stop) return;
  if (bag.trees.size() > bag.stop->best_trees) bag.trees.resize(bag.stop->best_trees);
  if (!bag.stop->keep_margins)
    bag.margins = std::vector<float>{};
  else if (!bag.stop->best_is_current)
    bag.margins = std::move(bag.stop->best_margins);
  bag.stop.reset();
}

void classic_ebm_round(const ClassicContext& run, EbmBag& bag, std::span<const StageTerm> terms, std::uint64_t s,
                       std::uint64_t r, std::uint64_t k, const EbmEarlyStop* rule) {
  // A bag with its own layout steps over it.
  const ClassicContext& ctx = bag.layout ? bag.layout->ctx : run;
  const config::TrainingParams& params = ctx.params;
  const config::EbmSettings* settings = params.booster.ebm_settings();
  const std::uint64_t n_bags = settings != nullptr ? settings->ebm_outer_bags : 1;
  const float eta = static_cast<float>(params.eta);
  rng::Rng rng = round_stream(bag.index, s, r, params.seed);
  const data::BinnedIndex* pass_bins = bag.layout ? &bag.layout->binned : term_pass_bins(ctx);
  const data::BinnedIndex* own_bins = bag.layout ? &bag.layout->binned : nullptr;
  const bool held = rule != nullptr && bag.holdout && !bag.holdout->rows.empty();
  // With workers to spare, a step's held-out score from its row pass is
  // left to another worker while the next step runs; the next step is
  // then undone if the score stops the bag (see EbmBag::held_scored).
  const bool overlap = held && bag.stop.has_value() && pass_bins != nullptr && pool::current_num_threads() >= 2;
  // The step's sample when the last step drew it, and whether the last
  // step's row pass also formed its gradients and root histogram.
  std::span<const std::uint32_t> sample;
  bool sample_drawn = false;
  bool root_formed = false;
  // A root the last round's final pass formed is this round's first step's
  // when nothing has changed the bag since.
  if (bag.carried) {
    const EbmBag::CarriedRoot c = *bag.carried;
    bag.carried.reset();
    if (c.stage == s && c.round == r && c.steps == bag.steps && pass_bins != nullptr)
      root_formed = true;
    else
      bag.hist_pool->give(std::move(bag.root));
  }
  // Whether the running step's pass formed the root for the next round.
  bool formed_for_next = false;
  const bool carry = pass_bins != nullptr && steps_take_bag_rows(params);
  // Whether the last step's score waits in held_scored, with the bag's tree
  // count after that step; and whether the running step writes its margins
  // into spare_margins, leaving the last step's margins as they are.
  bool pending = false;
  std::uint64_t pending_trees = 0;
  bool aside = false;
  auto held_score = [&](std::vector<float>& p) { return holdout_score_of(p, bag, ctx.objective, *rule); };
  for (std::size_t j = 0; j < terms.size(); ++j) {
    const StageTerm& term = terms[j];
    if (bag.stop && bag.stop->stopped) break;
    auto step = [&] {
      if (!root_formed) term_gradients_into(ctx, bag.margins, bag.steps, bag.gradients);
      const std::vector<GradientPair>& gradients = bag.gradients;
      ++bag.steps;
      if (!sample_drawn) sample = step_sample(ctx, bag, rng);
      if (approx_constant_hessian(ctx.updater)) {
        if (tree::builder::BinnedCell* cell = approx_shared_cell(ctx.updater); cell != nullptr && !cell->filled()) {
          cell->get_or_fill([&] {
            auto binned = data::BinnedIndex::from_dmatrix(params.max_bin, ctx.dtrain, gradients, true);
            TARNVELDE_ASSERT(binned.has_value(), "binning a training set that passed its checks failed");
            return std::move(*binned);
          });
        }
      }
      const std::uint64_t seed = rng.next_u64();
      TermTreeExtras extras{bag.hist_pool};
      extras.bins = own_bins;
      // A step on the bag's rows themselves: their bins' counts are the
      // same at every step.
      if (pass_bins != nullptr && sample.data() == bag.rows.data() && sample.size() == bag.rows.size()) {
        if (bag.row_counts.empty()) bag.row_counts = tree::builder::rows_per_bin(*pass_bins, bag.rows);
        extras.root_counts = bag.row_counts;
      }
      if (root_formed) {
        extras.root_hist = &bag.root;
        extras.root_features = bag.root_features;
        extras.root_totals = bag.root_totals;
      }
      tree::RegTree tree =
          fit_term_tree(params, ctx.dtrain, ctx.updater, gradients, sample, term.features, seed, extras);
      sample_drawn = false;
      root_formed = false;
      tree.scale_leaves(eta);
      std::span<const float> base = bag.margins;
      std::vector<float>& out = aside ? bag.spare_margins : bag.margins;
      if (aside)
        out.resize(bag.margins.size());
      else if (bag.stop)
        base = bag.stop->step_base(bag.margins);
      std::optional<TermTreeReader> reader;
      const bool last = j + 1 == terms.size();
      if (pass_bins != nullptr && (!last || carry) && bag.gradients.size() == out.size())
        reader = ctx.outputs->reader(tree);
      if (reader) {
        // The next step's sample is the stream's next draw either way; the
        // next round's first step takes the bag's rows without a draw.
        if (last) {
          sample = bag.rows;
        } else {
          sample = step_sample(ctx, bag, rng);
          sample_drawn = true;
        }
        const std::vector<std::uint32_t>& next = terms[last ? 0 : j + 1].features;
        bag.root_features.assign(next.begin(), next.end());
        std::sort(bag.root_features.begin(), bag.root_features.end());
        bag.root_features.erase(std::unique(bag.root_features.begin(), bag.root_features.end()),
                                bag.root_features.end());
        if (ctx.updater.takes_root_bins(params, bag.root_features, sample, own_bins)) {
          bag.root = bag.hist_pool->take(pass_bins->total_bins());
          PassRoot root{sample, bag.root_features, bag.root, {}};
          // The bag's rows ascend below the row count (train_classic_ebm
          // lists them in order), and every step sample is a subsequence of
          // them or one of them (step_sample).
          root.rows_ascending = true;
          // The bag's rows are every row when it takes them all.
          root.rows_are_all = sample.data() == bag.rows.data() && sample.size() == bag.rows.size() &&
                              bag.rows.size() == out.size();
          // The bag's rows stay as train_classic_ebm made them.
          root.rows_are_fixed = sample.data() == bag.rows.data() && sample.size() == bag.rows.size();
          // Under the bag's layout its rows are the leading ones.
          root.rows_are_leading = bag.layout && root.rows_are_fixed;
          const std::span<const std::uint32_t> held_rows =
              held ? std::span<const std::uint32_t>(bag.holdout->rows) : std::span<const std::uint32_t>{};
          bag.held_margins.resize(held_rows.size());
          TermPass pass{*reader,       base,       out,  ctx.objective, ctx.info,        bag.steps,
                        bag.gradients, *pass_bins, root, held_rows,     bag.held_margins};
          if (bag.layout) {
            // Every sample is of the bag's leading rows, and the held-out
            // rows are the last ones.
            pass.gradient_rows = bag.rows.size();
            pass.held_are_last = true;
          }
          run_term_pass(pass, bag.root_scratch);
          bag.root_totals = root.totals;
          root_formed = true;
          formed_for_next = last;
        }
      }
      if (!root_formed) {
        if (bag.layout)
          add_term_tree_outputs(ctx.outputs, tree, ctx.dtrain, bag.layout->rows, base, out);
        else
          add_term_tree_outputs(ctx.outputs, tree, ctx.dtrain, base, out);
      }
      reader.reset();
      if (n_bags >= 2) tree.scale_leaves(1.0f / static_cast<float>(n_bags));
      bag.trees.push_back(TermTree{std::move(tree), k, term.id});
    };
    if (pending) {
      // The last step's margins may become the best point: this step
      // writes its own aside while the last one's score is formed.
      aside = bag.stop->keep_margins;
      TARNVELDE_ASSERT(!bag.stop->best_is_current, "a term step's margins overwrite the best point");
      double score = 0.0;
      pool::join(step, [&] { score = held_score(bag.held_scored); });
      pending = false;
      bag.stop->record(pending_trees, score);
      if (bag.stop->stopped) {
        // The bag ends at the last step: this one never happened.
        bag.trees.pop_back();
        --bag.steps;
        break;
      }
      if (aside) {
        if (bag.stop->best_is_current) {
          std::swap(bag.stop->best_margins, bag.margins);
          bag.stop->best_is_current = false;
        }
        std::swap(bag.margins, bag.spare_margins);
        aside = false;
      }
    } else {
      step();
    }
    if (rule != nullptr) {
      if (overlap && root_formed) {
        std::swap(bag.held_margins, bag.held_scored);
        pending = true;
        pending_trees = bag.trees.size();
        continue;
      }
      const double score =
          root_formed && held ? held_score(bag.held_margins) : bag_holdout_score(bag, ctx.objective, *rule);
      if (bag.stop) bag.stop->record(bag, score);
    }
  }
  if (pending) bag.stop->record(pending_trees, held_score(bag.held_scored));
  if (root_formed && formed_for_next && !(bag.stop && bag.stop->stopped)) {
    bag.carried = EbmBag::CarriedRoot{s, r + 1, bag.steps};
    return;
  }
  // A root formed for a step that does not come goes back to the spares.
  if (root_formed) bag.hist_pool->give(std::move(bag.root));
}

namespace {

// Whether the term steps of `going` bags on `threads` workers run serially,
// each on its own bag's worker: while the bags keep every worker busy, a
// step is too small to share. Once bags have finished, the idle workers
// take parts of the others' steps (the row passes, the partitions), whose
// results do not depend on who computes them.
bool serial_steps(std::size_t going, std::size_t threads) noexcept { return going >= 2 && going >= threads; }

// The rounds of a stage without evaluation sets, whose round callback reads
// no margins: each bag runs its rounds without waiting for the others, on a
// task of its own when there is a worker per bag. Round r's callback runs
// once, in round order, as the first bag finishes round r; a bag starts
// round r + 1 only after that callback let it, so a stop at round r leaves
// every bag after round r, as the round-by-round loop does. The callbacks end where
// that loop's would: at the stop, the budget, or the last round any bag
// went on after.
void run_bags_apart(const ClassicContext& ctx, std::span<EbmBag> bags, std::span<const StageTerm> terms,
                    std::uint64_t stage, std::uint64_t rounds, const EbmEarlyStop* rule,
                    RoundEvaluator& evaluator) {
  const std::uint64_t first = evaluator.counter;
  const bool entry_stopped = evaluator.stopped;
  // A run that entered stopped makes one round.
  const std::uint64_t last = entry_stopped ? std::min<std::uint64_t>(rounds, 1) : rounds;
  std::mutex mutex;
  std::uint64_t reported = 0;  // rounds whose callback ran
  bool stop = false;
  std::uint64_t stop_round = 0;  // with `stop`: the round whose callback stopped
  std::atomic<bool> failed{false};
  std::atomic<std::size_t> going{bags.size()};
  // Runs the callbacks of rounds up to `r`; whether round r + 1 may start
  // (a bag behind the others still runs the rounds up to a stop).
  auto report = [&](std::uint64_t r) {
    const std::lock_guard<std::mutex> lock(mutex);
    while (!stop && reported <= r) {
      const bool s = evaluator.callback ? evaluator.callback(first + reported, evaluator.eval_margins) : false;
      stop_round = reported;
      ++reported;
      stop = s;
    }
    return !stop || r < stop_round;
  };
  const std::size_t threads = pool::current_num_threads();
  // Round r of `bag`; whether the bag goes on after it.
  auto one_round = [&](EbmBag& bag, std::uint64_t r) {
    if (serial_steps(going.load(std::memory_order_relaxed), threads)) {
      const pool::SerialScope serial;
      classic_ebm_round(ctx, bag, terms, stage, r, first + r, rule);
    } else {
      classic_ebm_round(ctx, bag, terms, stage, r, first + r, rule);
    }
    return report(r) && !(bag.stop && bag.stop->stopped);
  };
  if (threads >= bags.size()) {
    pool::for_each_index(0, bags.size(), [&](std::size_t b) {
      EbmBag& bag = bags[b];
      try {
        for (std::uint64_t r = 0; r < last && !failed.load(std::memory_order_relaxed); ++r)
          if (!one_round(bag, r)) break;
      } catch (...) {
        failed.store(true, std::memory_order_relaxed);
        going.fetch_sub(1, std::memory_order_relaxed);
        throw;
      }
      going.fetch_sub(1, std::memory_order_relaxed);
    });
  } else {
    // Fewer workers than bags: each worker runs one round at a time of the
    // free bag furthest behind (the first such bag), so that no worker
    // waits for the others at the end of a round.
    constexpr std::uint8_t kFree = 0, kRunning = 1, kDone = 2;
    std::vector<std::uint64_t> next(bags.size(), 0);  // each bag's next round
    std::vector<std::uint8_t> state(bags.size(), last > 0 ? kFree : kDone);
    if (last == 0) going.store(0, std::memory_order_relaxed);
    std::mutex picking;
    // Marks bag b's round as run; the bag is done unless it goes on.
    auto put_back = [&](std::size_t b, bool goes_on) {
      const std::lock_guard<std::mutex> lock(picking);
      ++next[b];
      if (goes_on && next[b] < last && !failed.load(std::memory_order_relaxed)) {
        state[b] = kFree;
      } else {
        state[b] = kDone;
        going.fetch_sub(1, std::memory_order_relaxed);
      }
    };
    pool::for_each_index(0, threads, [&](std::size_t) {
      for (;;) {
        std::size_t b = bags.size();
        {
          const std::lock_guard<std::mutex> lock(picking);
          for (std::size_t i = 0; i < bags.size(); ++i)
            if (state[i] == kFree && (b == bags.size() || next[i] < next[b])) b = i;
          if (b == bags.size()) return;
          state[b] = kRunning;
        }
        bool goes_on = false;
        try {
          goes_on = !failed.load(std::memory_order_relaxed) && one_round(bags[b], next[b]);
        } catch (...) {
          failed.store(true, std::memory_order_relaxed);
          put_back(b, false);
          throw;
        }
        put_back(b, goes_on);
      }
    });
  }
  evaluator.counter = first + reported;
  evaluator.stopped = stop || entry_stopped;
}

}  // namespace

void run_classic_ebm_terms(const ClassicContext& ctx, std::span<EbmBag> bags, std::span<const StageTerm> terms,
                           std::uint64_t stage, std::uint64_t rounds, const EbmEarlyStop* rule,
                           RoundEvaluator& evaluator, bool keep_margins) {
  const config::TrainingParams& params = ctx.params;
  const config::EbmSettings* settings = params.booster.ebm_settings();
  const bool stopping = rule != nullptr && settings != nullptr && settings->ebm_early_stopping.has_value();
  for (EbmBag& bag : bags) {
    bag.stop.reset();
    if (stopping) {
      const double start = bag_holdout_score(bag, ctx.objective, *rule);
      bag.stop = EbmBagStop::start(bag, terms.size(), settings->ebm_early_stopping->rounds,
                                   settings->ebm_early_stopping->tolerance, start, keep_margins);
    }
  }
  const bool entry_stopped = evaluator.stopped;
  const bool no_eval_sets = std::min(evaluator.eval_sets.size(), evaluator.eval_margins.size()) == 0;
  if (params.device == config::Device::Cpu && bags.size() >= 2 && pool::current_num_threads() >= 2 &&
      no_eval_sets) {
    run_bags_apart(ctx, bags, terms, stage, rounds, rule, evaluator);
    for (EbmBag& bag : bags) finish_bag_stop(bag);
    return;
  }
  for (std::uint64_t r = 0; r < rounds; ++r) {
    const std::uint64_t k = evaluator.counter;
    const std::size_t threads = pool::current_num_threads();
    if (params.device == config::Device::Cpu && bags.size() >= 2 && threads >= 2) {
      const std::size_t active = static_cast<std::size_t>(std::count_if(
          bags.begin(), bags.end(), [](const EbmBag& b) { return !(b.stop && b.stop->stopped); }));
      const bool serial_round = serial_steps(active, threads);
      pool::for_each_index(0, bags.size(), [&](std::size_t b) {
        if (serial_round) {
          const pool::SerialScope serial;
          classic_ebm_round(ctx, bags[b], terms, stage, r, k, rule);
        } else {
          classic_ebm_round(ctx, bags[b], terms, stage, r, k, rule);
        }
      });
    } else {
      for (EbmBag& bag : bags) classic_ebm_round(ctx, bag, terms, stage, r, k, rule);
    }
    // This round's trees into the evaluation margins, bag by bag.
    const std::size_t n_sets = std::min(evaluator.eval_sets.size(), evaluator.eval_margins.size());
    for (const EbmBag& bag : bags) {
      auto first = std::lower_bound(bag.trees.begin(), bag.trees.end(), k,
                                    [](const TermTree& t, std::uint64_t v) { return t.round < v; });
      for (auto it = first; it != bag.trees.end() && it->round == k; ++it) {
        for (std::size_t l = 0; l < n_sets; ++l) {
          const data::DMatrix& m = *evaluator.eval_sets[l].matrix;
          std::vector<float>& margins = evaluator.eval_margins[l];
          const std::size_t n = std::min<std::size_t>(m.n_rows(), margins.size());
          auto body = [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) margins[i] += it->tree.predict_row(m, i);
          };
          if (n >= kEvalParallelRows && pool::current_num_threads() >= 2)
            pool::for_each_chunk(0, n, kEvalPieceRows, body);
          else
            body(0, n);
        }
      }
    }
    const bool stop = evaluator.callback ? evaluator.callback(evaluator.counter, evaluator.eval_margins) : false;
    evaluator.stopped = stop || (r == 0 && entry_stopped);
    ++evaluator.counter;
    if (evaluator.stopped) break;
    if (stopping && std::all_of(bags.begin(), bags.end(), [](const EbmBag& b) { return b.stop && b.stop->stopped; }))
      break;
  }
  for (EbmBag& bag : bags) finish_bag_stop(bag);
}

std::vector<TermTree> collect_bag_trees(std::span<EbmBag> bags) {
  std::vector<TermTree> out;
  std::size_t total = 0;
  for (const EbmBag& b : bags) total += b.trees.size();
  out.reserve(total);
  for (EbmBag& b : bags) {
    for (TermTree& t : b.trees) out.push_back(std::move(t));
    b = EbmBag{};
  }
  return out;
}

}  // namespace tarnvelde::training::ebm

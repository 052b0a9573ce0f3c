/*
 * Turns a parsed XGBoost gbtree document into a BoostedModel, returning an error at the first step
 * that fails. from_xgboost drives the steps: the class and target counts and the objective fix the
 * output count, and the tree layout, the trees and the intercepts are then read against it. The
 * layout is a permutation of document indices, and both the trees and the DART weights are pulled
 * through it, so a tree keeps its own weight. The finished model is validated last.
 */
#include "model/xgboost/reader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "json/writer.hpp"
#include "model/model.hpp"
#include "model/xgboost/fields.hpp"
#include "model/xgboost/objective_block.hpp"
#include "model/xgboost/tree_reader.hpp"
#include "objective/distribution.hpp"
#include "text/cat.hpp"

namespace tarnvelde::model {

namespace xgboost {

namespace {

// Above this many outputs a single base_score entry is not repeated.
constexpr std::uint64_t kMaxRepeatedBaseScore = 65536;

// 2^64, exact as a double. The largest u64 is not: it rounds up to this value, so the upper bound
// has to be tested with a strict less-than against 2^64.
constexpr double kU64Range = 18446744073709551616.0;

Error model_error(std::string message) { return Error::model_format(std::move(message)); }

Error missing(std::string_view key) { return model_error(text::cat("missing `", key, "`")); }

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_space(std::string_view s) noexcept {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// gbtree_model_param.num_parallel_tree as declared: 1 when not given.
Result<std::uint64_t> declared_num_parallel_tree(const json::Value& model) {
  const json::Value* param = model.find("gbtree_model_param");
  const json::Value* v = param == nullptr ? nullptr : param->find("num_parallel_tree");
  if (v == nullptr) return std::uint64_t{1};
  const Error invalid = model_error("invalid `num_parallel_tree`");
  // An integer entry is taken as it is, because a detour through double would round large values:
  // 2^53 + 1 would come back as 2^53.
  if (v->is_u64()) {
    if (v->as_u64() == 0) return fail(invalid);
    return v->as_u64();
  }
  if (!(v->is_number() || v->is_bool() || v->is_string())) return fail(invalid);
  // The comparisons below are written as negations so that NaN is refused too. 0.5 fails the lower
  // bound and 2.5 the trunc test, which leaves whole numbers from 1 to below 2^64, where the cast
  // is exact.
  const std::optional<double> d = value_as_number(*v);
  // Values of 2^64 and above have no u64 form.
  if (!d || !(*d >= 1.0) || std::trunc(*d) != *d || !(*d < kU64Range)) return fail(invalid);
  return static_cast<std::uint64_t>(*d);
}

}  // namespace

// A stored `iteration_indptr` wins, and then num_parallel_tree and groups are not looked at.
// Otherwise the boundaries are multiples of their product: 12 trees with 2 parallel trees and 3
// groups give 0, 6, 12.
Result<std::vector<std::uint64_t>> check_iteration_indptr(const json::Value& model, std::uint64_t n_trees,
                                                          std::uint64_t num_parallel_tree, std::uint64_t groups) {
  if (model.find("iteration_indptr") != nullptr) {
    auto bounds = read_count_array(model, "iteration_indptr");
    if (!bounds) return fail(std::move(bounds.error()));
    // The test for empty has to come first, as front() and back() need an element. Equal
    // neighbours pass here, so [0, 0, 3] is accepted for 3 trees; read_gbtree_model refuses it
    // later because its iterations differ in width.
    const bool ok = !bounds->empty() && bounds->front() == 0 && bounds->back() == n_trees &&
                    std::is_sorted(bounds->begin(), bounds->end());
    if (!ok) return fail(model_error("`iteration_indptr` must run monotonically from 0 to the number of trees"));
    return std::move(*bounds);
  }
  std::uint64_t per_iteration = 0;
  // A wrapped product could divide n_trees by chance and yield wrong boundaries.
  if (__builtin_mul_overflow(num_parallel_tree, groups, &per_iteration))
    return fail(model_error("trees per iteration overflow"));
  if (per_iteration == 0) {
    // No output groups: only an empty model forms whole iterations.
    if (n_trees == 0) return std::vector<std::uint64_t>{0};
    return fail(model_error(text::cat(n_trees, " trees do not form whole iterations of 0 (num_parallel_tree × outputs)")));
  }
  if (n_trees % per_iteration != 0) {
    return fail(model_error(text::cat(n_trees, " trees do not form whole iterations of ", per_iteration,
                                       " (num_parallel_tree × outputs)")));
  }
  std::vector<std::uint64_t> bounds;
  bounds.reserve(static_cast<std::size_t>(n_trees / per_iteration) + 1);
  // The loop may end on equality because n_trees is a multiple of the step, so b lands on it
  // exactly. With no trees the result is the single boundary 0.
  for (std::uint64_t b = 0;; b += per_iteration) {
    bounds.push_back(b);
    if (b == n_trees) break;
  }
  return bounds;
}

// Works as a stable bucket sort within each iteration: count the trees of each group, require
// equal counts, then place each document index in its group's bucket. `tree_info` has to be
// present even when there are no trees.
Result<GbtreeLayout> read_gbtree_model(const json::Value& model, std::uint64_t n_trees, std::uint64_t groups) {
  if (model.find("tree_info") == nullptr) return fail(missing("tree_info"));
  auto info = read_count_array(model, "tree_info");
  if (!info) return fail(std::move(info.error()));
  if (info->size() != n_trees)
    return fail(model_error(text::cat("`tree_info` has ", info->size(), " entries for ", n_trees, " trees")));
  for (std::uint64_t g : *info) {
    // Keeps the later use of these entries as indexes into the per-group counters in range. With
    // groups of 0 a single tree is enough to fail here, so counts[0] below has an element.
    if (g >= groups) return fail(model_error(text::cat("`tree_info` group ", g, " out of range for ", groups, " outputs")));
  }

  // The declared count also sets the boundaries when `iteration_indptr` is absent; the width
  // counted below then equals it. It is returned directly just for a model without trees.
  auto declared = declared_num_parallel_tree(model);
  if (!declared) return fail(std::move(declared.error()));
  auto bounds = check_iteration_indptr(model, n_trees, *declared, groups);
  if (!bounds) return fail(std::move(bounds.error()));

  GbtreeLayout layout;
  if (n_trees == 0) {
    if (bounds->size() >= 2) return fail(model_error("`iteration_indptr` contains an empty iteration"));
    layout.num_parallel_tree = *declared;
    return layout;
  }
  if (n_trees < groups)
    return fail(model_error(text::cat(n_trees, " trees cannot hold one iteration of ", groups, " outputs")));

  // Here groups <= n_trees, so the per-group counters are bounded by the
  // trees the document holds.
  const std::size_t g_count = static_cast<std::size_t>(groups);
  std::vector<std::size_t> counts(g_count);
  std::vector<std::size_t> placed(g_count);
  layout.order.assign(static_cast<std::size_t>(n_trees), 0);
  std::size_t first_width = 0;
  for (std::size_t k = 0; k + 1 < bounds->size(); ++k) {
    const std::size_t begin = static_cast<std::size_t>((*bounds)[k]);
    const std::size_t end = static_cast<std::size_t>((*bounds)[k + 1]);
    std::fill(counts.begin(), counts.end(), 0);
    for (std::size_t i = begin; i < end; ++i) ++counts[static_cast<std::size_t>((*info)[i])];
    // Group 0 of the first iteration sets the width that the other groups and iterations have to
    // match, since one num_parallel_tree describes the whole model. An iteration without trees
    // beside one with trees fails this too.
    const std::size_t width = counts[0];
    if (k == 0) first_width = width;
    const bool even = width == first_width && std::all_of(counts.begin(), counts.end(),
                                                          [&](std::size_t c) { return c == width; });
    if (!even) {
      return fail(model_error(
          text::cat("iteration ", k, ": outputs have unequal or varying tree counts; layout is not representable")));
    }
    // Bucket g of this iteration starts g x width trees in; document order
    // is kept within a bucket.
    std::fill(placed.begin(), placed.end(), 0);
    // For one iteration with tree_info 0, 1, 0, 1 the width is 2 and the order becomes 0, 2, 1, 3:
    // both trees of group 0, then both of group 1. The equal counts checked above keep placed[g]
    // below width, so no bucket runs into the next.
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t g = static_cast<std::size_t>((*info)[i]);
      layout.order[begin + g * width + placed[g]++] = i;
    }
  }
  layout.num_parallel_tree = first_width;
  return layout;
}

Result<std::vector<float>> read_xgboost_base_score(std::string_view text, const objective::Objective* objective,
                                                   std::uint64_t outputs) {
  const auto invalid = [&] { return model_error(text::cat("invalid `base_score` `", text, "`")); };
  const std::string_view s = trim_space(text);
  // The length test comes first because front() and back() need a character and size() - 2 must
  // not wrap.
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return fail(invalid());
  std::string_view inside = s.substr(1, s.size() - 2);
  std::vector<float> values;
  for (;;) {
    // When no comma is left, `comma` is npos and substr takes the rest, so the last entry goes
    // through the same parse before the loop ends.
    const std::size_t comma = inside.find(',');
    const std::string_view entry = trim_space(inside.substr(0, comma));
    const std::optional<float> v = parse_decimal_f32(entry);
    if (!v) return fail(invalid());
    values.push_back(*v);
    if (comma == std::string_view::npos) break;
    inside.remove_prefix(comma + 1);
  }
  if (values.size() == 1) {
    // The output count can come from a bare number in the document, so repeating one entry that
    // often is capped. A full list needs no cap, as the document holds its entries.
    if (outputs > kMaxRepeatedBaseScore) {
      return fail(model_error(text::cat("`base_score` has one entry for ", outputs, " outputs; above ",
                                         kMaxRepeatedBaseScore, " outputs it must list one entry per output")));
    }
    values.assign(static_cast<std::size_t>(outputs), values.front());
  } else if (values.size() != outputs) {
    return fail(model_error(text::cat("`base_score` has ", values.size(), " entries for ", outputs, " outputs")));
  }
  // Runs after the repeat, so the objective gets one value per output. Without an objective the
  // values are returned as read.
  if (objective != nullptr) objective->base_score_to_margin(values);
  return values;
}

Status check_xgboost_objective_name(std::string_view name) {
  if (objective::DistFamily::parse(name).has_value() || name == "rank:xendcg") {
    return fail(model_error(text::cat("objective `", name,
                                       "` is a tarnvelde extension that XGBoost models cannot carry; save the model "
                                       "in the native binary or JSON format")));
  }
  return {};
}

// The two layers keep the cases apart: an error for a name that is not text, an empty optional for
// an absent one, which lets from_xgboost keep its default.
Result<std::optional<std::string_view>> read_objective_name(const json::Value& objective) {
  const json::Value* name = objective.find("name");
  if (name == nullptr) return std::optional<std::string_view>();
  if (!name->is_string()) return fail(invalid_value_error("name", *name));
  return std::optional<std::string_view>(name->as_string());
}

// The index is not checked here. Order 0, 2, 1, 3 gives the weights of document trees 0, 2, 1, 3,
// the sequence in which from_xgboost reads the trees.
std::vector<float> collect_tree_weights(std::span<const std::size_t> order, std::span<const json::Value> weights) {
  std::vector<float> out;
  out.reserve(order.size());
  for (std::size_t i : order) out.push_back(f64_to_f32(value_as_number(weights[i]).value_or(1.0)));
  return out;
}

}  // namespace xgboost

Result<BoostedModel> BoostedModel::from_xgboost(const json::Value& document) {
  using namespace xgboost;

  // 1-5. The containers.
  const json::Value* learner = document.find("learner");
  if (learner == nullptr) return fail(missing("learner"));
  const json::Value* booster = learner->find("gradient_booster");
  if (booster == nullptr) return fail(missing("gradient_booster"));
  if (const json::Value* name = booster->find("name")) {
    if (!name->is_string()) return fail(invalid_value_error("name", *name));
    if (name->as_string() != "gbtree") {
      return fail(model_error(
          text::cat("unsupported gradient_booster `", name->as_string(), "`: only `gbtree` is supported")));
    }
  }
  const json::Value* model = booster->find("model");
  if (model == nullptr) return fail(missing("model"));
  const json::Value* params = learner->find("learner_model_param");
  if (params == nullptr) return fail(missing("learner_model_param"));

  // 6. Counts.
  const json::Value* num_feature_value = params->find("num_feature");
  const std::optional<std::uint64_t> num_feature =
      num_feature_value == nullptr ? std::nullopt : value_as_count(*num_feature_value);
  if (!num_feature) return fail(model_error("missing/invalid `num_feature`"));
  auto num_class = read_count_or(*params, "num_class", 0);
  if (!num_class) return fail(std::move(num_class.error()));
  auto num_target = read_count_or(*params, "num_target", 1);
  if (!num_target) return fail(std::move(num_target.error()));

  // 7, 8. The objective's name.
  const json::Value* objective_value = learner->find("objective");
  // Stays in force when the objective or its name is absent.
  std::string_view name = "reg:squarederror";
  if (objective_value != nullptr) {
    if (!objective_value->is_object()) {
      return fail(model_error(text::cat("`objective` is not an object: ", json::to_compact(*objective_value))));
    }
    auto given = read_objective_name(*objective_value);
    if (!given) return fail(std::move(given.error()));
    if (*given) name = **given;
  }
  if (auto ok = check_xgboost_objective_name(name); !ok) return fail(std::move(ok.error()));

  // 9. The objective description and its stored parameters.
  auto stored = read_xgboost_objective(name, objective_value);
  if (!stored) return fail(std::move(stored.error()));
  auto spec = objective::ObjectiveSpec::from_saved(name, *stored, *num_class);
  if (!spec) return fail(std::move(spec.error()));
  const double max_delta_step = stored->max_delta_step;
  const std::string stored_name(spec->stored_name());

  // 10. The objective itself (none for a name that is only stored).
  const bool one_target =
      spec->id() == objective::ObjectiveId::QuantileError || spec->id() == objective::ObjectiveId::ExpectileError;
  const std::uint64_t n_targets = one_target ? 1 : *num_target;
  auto built = xgboost_objective_kind(*spec, n_targets, max_delta_step);
  if (!built) return fail(std::move(built.error()));
  // A borrowed pointer: `built` owns the objective and has to outlive the base_score conversion,
  // its last use.
  const objective::Objective* objective = built->has_value() ? built->value().get() : nullptr;

  // 11. The output count.
  std::uint64_t outputs = 0;
  if (objective != nullptr) {
    outputs = objective->n_outputs();
    if (*num_class <= 1 && std::max<std::uint64_t>(*num_target, 1) != outputs) {
      return fail(model_error(text::cat("`num_target` ", *num_target, " does not match the ", outputs,
                                         " outputs of objective `", stored_name, "`")));
    }
  } else {
    // Without an objective to ask, the classes decide first: 3 classes give 3 outputs, and no
    // classes with 2 targets give 2.
    outputs = *num_class >= 2 ? *num_class : std::max<std::uint64_t>(*num_target, 1);
  }

  // 12, 13. The trees and the number of groups they are laid out in.
  const json::Value* trees_value = model->find("trees");
  if (trees_value == nullptr || !trees_value->is_array()) return fail(model_error("missing `model.trees` array"));
  const json::Array& documents = trees_value->as_array();
  // A tree with vector leaves serves all outputs at once, so the trees form one group: 3 outputs
  // give 1 group with a leaf width of 3, but 3 groups with scalar leaves. The first tree alone
  // decides this; read_xgboost_tree reads the width of each tree again.
  std::uint64_t groups = outputs;
  if (!documents.empty()) {
    const json::Value* param = documents.front().find("tree_param");
    const json::Value* width = param == nullptr ? nullptr : param->find("size_leaf_vector");
    if (width != nullptr) {
      if (const std::optional<double> w = value_as_number(*width); w && *w > 1.0) groups = 1;
    }
  }

  // 14, 15. The layout, then the trees in the system's order.
  auto layout = read_gbtree_model(*model, documents.size(), groups);
  if (!layout) return fail(std::move(layout.error()));
  std::vector<tree::RegTree> trees;
  trees.reserve(layout->order.size());
  // An error names the document index i, not the place in the model's order.
  for (std::size_t i : layout->order) {
    auto t = read_xgboost_tree(documents[i], outputs);
    if (!t) return fail(model_error(text::cat("tree ", i, ": ", t.error().to_string())));
    trees.push_back(std::move(*t));
  }

  // 16. DART weights.
  std::optional<std::vector<float>> weights;
  if (const json::Value* drop = model->find("weight_drop")) {
    if (!drop->is_array()) return fail(model_error("`weight_drop` is not an array"));
    const json::Array& entries = drop->as_array();
    // Since the layout is a permutation of the document indices, equal sizes let
    // collect_tree_weights index the entries without a check. The entries are in document order,
    // and an empty list leaves the weights unset.
    if (entries.size() != trees.size()) {
      return fail(model_error(
          text::cat("`weight_drop` has ", entries.size(), " entries for ", trees.size(), " trees")));
    }
    if (!all_numeric(entries)) return fail(model_error("`weight_drop` contains a non-numeric entry"));
    std::vector<float> w = collect_tree_weights(layout->order, entries);
    if (!w.empty()) weights = std::move(w);
  }

  // 17. The intercepts.
  const json::Value* base_score_value = params->find("base_score");
  if (base_score_value == nullptr || !base_score_value->is_string())
    return fail(model_error("missing/invalid `base_score`"));
  auto base_score = read_xgboost_base_score(base_score_value->as_string(), objective, outputs);
  if (!base_score) return fail(std::move(base_score.error()));

  // 18. The model, validated.
  BoostedModel out(std::move(*spec), max_delta_step);
  out.base_score = std::move(*base_score);
  out.num_class = *num_class;
  out.n_outputs = outputs;
  out.n_targets = n_targets;
  out.n_features = *num_feature;
  out.tree_weights = std::move(weights);
  // The width counted from the layout, which can differ from the declared count when
  // `iteration_indptr` is stored.
  out.num_parallel_tree = layout->num_parallel_tree;
  out.set_trees(std::move(trees));
  if (auto ok = out.validate(); !ok) return fail(std::move(ok.error()));
  return out;
}

}  // namespace tarnvelde::model

// BoostedModel::from_lightgbm: LightGBM 4.x text models read into the model
// record and validated.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "model/lightgbm/block.hpp"
#include "model/lightgbm/header.hpp"
#include "model/lightgbm/objective_map.hpp"
#include "model/lightgbm/tree_block.hpp"
#include "model/lightgbm/values.hpp"
#include "model/model.hpp"
#include "pool/pool.hpp"
#include "text/cat.hpp"

namespace tarnvelde::model {

namespace {

constexpr std::string_view kEndOfTrees = "end of trees";
// From this many trees the blocks are read on the pool, in chunks of
// kTreeChunk trees.
constexpr std::size_t kParallelTreesMin = 16;
constexpr std::size_t kTreeChunk = 4;

// The line that ends the header has already been taken from the cursor, so the caller must go on
// with it and not fetch another.
bool ends_header(std::string_view line) noexcept {
  return (line.size() >= 5 && line.starts_with("Tree=")) || line == kEndOfTrees;
}

// The version value as a double-quoted literal with escapes.
std::string quoted_version(std::string_view v) {
  // The value comes from the text, so quotes, backslashes and the usual control characters are
  // escaped to keep the message readable on one line.
  std::string out = "\"";
  for (const char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// Compares the number of entries in a per-feature header list with the feature count. An optional
// key that is absent passes; a required one gives the missing key error.
Status check_feature_count(const lightgbm::LightgbmHeader& header, std::string_view key, bool required,
                           std::uint64_t n_features) {
  using namespace lightgbm;
  std::string_view value;
  if (required) {
    auto v = require_lightgbm_header(header, key);
    if (!v) return fail(std::move(v.error()));
    value = *v;
  } else {
    const auto v = header.find(key);
    if (!v) return {};
    value = *v;
  }
  const std::uint64_t n = count_list_pieces(value);
  if (n != n_features) {
    return fail(lightgbm_error(
        text::cat("`", key, "` lists ", n, " features, `max_feature_idx` implies ", n_features)));
  }
  return {};
}

}  // namespace

// The steps run in order and the first failure is returned, so their order decides which message a
// text with several problems gets. Later steps also rely on earlier ones, for example on a
// non-zero number of trees per round.
Result<BoostedModel> BoostedModel::from_lightgbm(std::string_view text) {
  using namespace lightgbm;
  LineCursor lines(text);

  // 1. The first non-blank line.
  std::optional<Line> line;
  while ((line = lines.next()) && line->text.empty()) {
  }
  if (!line || line->text != "tree")
    return fail(lightgbm_error("not a LightGBM text model (the first line is not `tree`)"));

  // 2. Header.
  LightgbmHeader header;
  // The loop leaves `line` on the first `Tree=` line or the end marker, which step 4 takes up. If
  // the text runs out instead, `line` is empty and step 4 does nothing.
  while ((line = lines.next()) && !ends_header(line->text)) {
    if (line->text.empty()) continue;
    if (auto added = header.add_line(line->text); !added) return fail(std::move(added.error()));
  }

  // 3. Version.
  const auto version = header.find("version");
  // Checked before the tree blocks, so a text of another version is refused for its version and
  // not for some key its trees hold.
  if (!version || *version != "v4") {
    return fail(lightgbm_error(text::cat("model version ", version ? quoted_version(quote_cut(*version)) : "\"(missing)\"",
                                         " is not LightGBM 4.x's `v4`")));
  }

  // 4. Tree blocks, kept as slices of the text.
  std::vector<TreeBlock> blocks;
  // Runs parallel to `blocks`: entry k is where the `Tree=k` line starts.
  std::vector<std::size_t> tree_offsets;
  std::optional<std::size_t> end_offset;
  // Starts with the line that ended the header, so it must not advance first.
  for (; line; line = lines.next()) {
    if (line->text.empty()) continue;
    if (line->text == kEndOfTrees) {
      // The cursor now stands just after this line, where the parameters scan of step 6 goes on.
      // The offset closes the span of the last tree.
      end_offset = line->offset;
      break;
    }
    // Trees are numbered from 0 without gaps, so the number expected next is the number of blocks
    // read so far.
    const std::string expected = text::cat("Tree=", blocks.size());
    if (line->text != expected)
      return fail(lightgbm_error(text::cat("expected `", expected, "`, found `", quote_cut(line->text), "`")));
    tree_offsets.push_back(line->offset);
    TreeBlock& block = blocks.emplace_back();
    // A blank line ends the block. Without it, a following `Tree=1` would be refused as an unknown
    // key and `end of trees` as a malformed line.
    while ((line = lines.next()) && !line->text.empty()) {
      if (auto refused = block.add_line(line->text))
        return fail(lightgbm_error(text::cat("tree ", blocks.size() - 1, ": ", *refused)));
    }
    // The text ended inside the block, so no end offset is set and the check below reports it as
    // truncated.
    if (!line) break;
  }
  if (!end_offset) return fail(lightgbm_error("truncated: no `end of trees` line"));

  // 5. tree_sizes.
  if (auto sizes = check_lightgbm_tree_sizes(header, text, tree_offsets, *end_offset); !sizes)
    return fail(std::move(sizes.error()));

  // 6. Parameters.
  const LightgbmParameters parameters = read_lightgbm_parameters(lines);

  // 7, 8. Features.
  auto max_feature_idx = parse_lightgbm_u64(header, "max_feature_idx");
  if (!max_feature_idx) return fail(std::move(max_feature_idx.error()));
  // Adding 1 to the largest u64 would wrap to 0 features, so this must come before the next step.
  if (*max_feature_idx == std::numeric_limits<std::uint64_t>::max())
    return fail(lightgbm_error("`max_feature_idx` overflows"));
  // The header records the highest index, so `max_feature_idx=4` means 5 features.
  const std::uint64_t n_features = *max_feature_idx + 1;
  if (auto ok = check_feature_count(header, "feature_names", true, n_features); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_feature_count(header, "feature_infos", true, n_features); !ok) return fail(std::move(ok.error()));
  // This list may be absent; when present it must still have one entry for each feature.
  if (auto ok = check_feature_count(header, "monotone_constraints", false, n_features); !ok)
    return fail(std::move(ok.error()));

  // 9. label_index: read, not used.
  auto label_index = require_lightgbm_header(header, "label_index");
  if (!label_index) return fail(std::move(label_index.error()));
  if (!parse_i64(trim_value(*label_index))) {
    return fail(lightgbm_error(text::cat("invalid `label_index` value `", quote_cut(*label_index), "`")));
  }

  // 10, 11. Classes and rounds.
  auto num_class = parse_lightgbm_u64(header, "num_class");
  if (!num_class) return fail(std::move(num_class.error()));
  // Without `num_tree_per_iteration`, a round holds one tree for each class.
  std::uint64_t per_round = *num_class;
  if (header.find("num_tree_per_iteration")) {
    auto n = parse_lightgbm_u64(header, "num_tree_per_iteration");
    if (!n) return fail(std::move(n.error()));
    per_round = *n;
  }
  const std::uint64_t n_trees = blocks.size();
  // Refusing 0 here also keeps the remainder in step 14 from dividing by zero.
  if (per_round == 0 || n_trees < per_round) {
    return fail(lightgbm_error(
        text::cat(n_trees, " trees do not hold one whole iteration of ", per_round, " trees")));
  }

  // 12. Random forests.
  if (header.find("average_output")) {
    return fail(lightgbm_error(
        "`average_output` (random forest, `boosting=rf`) models are not supported: LightGBM averages their trees "
        "in predictions but sums them in raw scores and SHAP values, which no single margin can express"));
  }

  // 13, 14. Objective.
  auto mapped = lightgbm_objective(header.find("objective"), *num_class, parameters);
  if (!mapped) return fail(std::move(mapped.error()));
  // The objective is known to be present at this point, because mapping an absent one has failed
  // above; the message can therefore dereference it.
  if (per_round != mapped->n_outputs) {
    return fail(lightgbm_error(text::cat("`num_tree_per_iteration` ", per_round, " does not match the ",
                                         mapped->n_outputs, " outputs of objective `", *header.find("objective"),
                                         "`")));
  }
  // With 3 trees per round, 7 trees leave a remainder of 1 and are refused, since the last round
  // would lack outputs.
  if (n_trees % per_round != 0)
    return fail(lightgbm_error(text::cat(n_trees, " trees do not fill whole iterations of ", per_round)));

  // 15. Trees. Each block reads on its own (on the pool when there are
  // enough of them); the refusal is the first failing tree's, as in order.
  const std::size_t n_blocks = blocks.size();
  // The vector gets its full size up front, filled with placeholder refusals, so that tasks can
  // write by index without moving one another's results.
  std::vector<Checked<tree::RegTree>> converted(n_blocks, refuse(std::string()));
  auto read_blocks = [&](std::size_t lo, std::size_t hi) {
    // A chunk writes just the slots of its own trees and otherwise reads shared data, so the
    // chunks need no lock.
    for (std::size_t t = lo; t < hi; ++t) converted[t] = read_lightgbm_tree(blocks[t], n_features);
  };
  if (n_blocks >= kParallelTreesMin && pool::current_num_threads() > 1) {
    pool::for_each_chunk(0, n_blocks, kTreeChunk, read_blocks);
  } else {
    read_blocks(0, n_blocks);
  }
  std::vector<tree::RegTree> trees;
  trees.reserve(n_blocks);
  for (std::size_t t = 0; t < n_blocks; ++t) {
    // The results are gone through in tree order, so the reported tree does not depend on which
    // chunk finished first.
    if (!converted[t]) return fail(lightgbm_error(text::cat("tree ", t, ": ", converted[t].error())));
    trees.push_back(std::move(*converted[t]));
  }

  // 16. The model.
  BoostedModel model(mapped->spec.for_model(), mapped->max_delta_step);
  // A zero for each output: the margin is the sum of the trees alone.
  model.base_score.assign(static_cast<std::size_t>(per_round), 0.0f);
  model.num_class = mapped->num_class;
  model.n_outputs = per_round;
  model.n_targets = mapped->n_targets;
  model.n_features = n_features;
  // One tree for each output and round; the trees of a round belong to different outputs and don't
  // form a forest.
  model.num_parallel_tree = 1;
  model.set_trees(std::move(trees));
  // The tree reader checks fields one by one; the assembled model is checked as a whole here,
  // before it is handed out.
  if (auto valid = model.validate(); !valid) return fail(std::move(valid.error()));
  return model;
}

}  // namespace tarnvelde::model

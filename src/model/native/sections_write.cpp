// The native writer: a BoostedModel as the catalogue of sections.

#include <cstring>
#include <limits>

#include "model/native/model_sections.hpp"
#include "model/native/objective_sections.hpp"

namespace tarnvelde::model::native {

namespace {

// Exclusive bound on the tree, node and category totals: 4,294,967,295, the largest std::uint32_t,
// still passes. The per-tree node and category counts are stored in 32 bits, so the bound is what
// keeps those casts lossless.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;

// A payload of a known size, filled value by value.
class PayloadWriter {
 public:
  // Allocates the whole payload at once. Neither put() nor put_all() grows the buffer or checks
  // its end, so `bytes` must be the exact total of what follows: too few would write past the
  // buffer, too many would leave zero bytes at the tail.
  explicit PayloadWriter(std::size_t bytes) : buf_(bytes) {}

  // Appends the bytes of v in little-endian order on every host, so std::uint32_t 1 becomes 01 00
  // 00 00. T must be trivially copyable. Going through memcpy lets a value land at an offset that
  // is not aligned for its type.
  template <class T>
  void put(T v) noexcept {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));
    // Mirrors the bytes on a big-endian host; a one-byte T makes no swap.
    if constexpr (std::endian::native == std::endian::big) {
      for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(raw[i], raw[sizeof(T) - 1 - i]);
    }
    std::memcpy(buf_.data() + pos_, raw, sizeof(T));
    pos_ += sizeof(T);
  }

  // Leaves the same bytes as calling put() on each element; where the host order already matches,
  // the array is copied as one block.
  template <class T>
  void put_all(std::span<const T> values) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
      // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (!values.empty()) std::memcpy(buf_.data() + pos_, values.data(), values.size_bytes());
      pos_ += values.size_bytes();
    } else {
      for (const T& v : values) put(v);
    }
  }

  // Callable only on an rvalue, since it moves the buffer out and leaves the writer spent.
  std::vector<std::uint8_t> finish() && { return std::move(buf_); }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

void push(SectionList& sections, std::string_view name, std::uint8_t tag, PayloadWriter&& w) {
  sections.push_back(Section{name, tag, std::move(w).finish()});
}

// Callers pass counts and flags of any integer width; the parameter widens them, so the payload is
// always eight bytes.
void push_u64(SectionList& sections, std::string_view name, std::uint8_t tag, std::uint64_t v) {
  PayloadWriter w(8);
  w.put(v);
  push(sections, name, tag, std::move(w));
}

void push_f64(SectionList& sections, std::string_view name, std::uint8_t tag, double v) {
  PayloadWriter w(8);
  w.put(v);
  push(sections, name, tag, std::move(w));
}

// Stores no element count: it follows from the payload size, so three floats give 12 bytes. An
// empty span still adds its section, with an empty payload.
template <class T>
void push_array(SectionList& sections, std::string_view name, std::uint8_t tag, std::span<const T> values) {
  PayloadWriter w(values.size_bytes());
  w.put_all(values);
  push(sections, name, tag, std::move(w));
}

// The characters alone, with no terminator and no length prefix.
void push_text(SectionList& sections, std::string_view name, std::uint8_t tag, std::string_view s) {
  sections.push_back(Section{name, tag, std::vector<std::uint8_t>(s.begin(), s.end())});
}

void write_boulevard(SectionList& out, const BoulevardInfo& b) {
  push_f64(out, "boulevard.dropout", kOptional, b.dropout);
  push_f64(out, "boulevard.learning_rate", kOptional, b.learning_rate);
  push_f64(out, "boulevard.subsample", kOptional, b.subsample);
  push_f64(out, "boulevard.reg_lambda", kOptional, b.reg_lambda);
  // A missing truncation is written as 0.0, the same bytes as a truncation set to 0.0.
  push_f64(out, "boulevard.truncation", kOptional, b.truncation.value_or(0.0));
  push_u64(out, "boulevard.seed", kOptional, b.seed);
  push_u64(out, "boulevard.intercept_from_labels", kOptional, b.intercept_from_labels ? 1 : 0);
}

// Flattens the list of terms into two sections, the size of each term and all feature indices end
// to end. Terms {0} and {2, 5} give sizes 1, 2 and features 0, 2, 5; the sizes are needed to cut
// the features apart again.
void write_ebm(SectionList& out, const ebm::EbmInfo& e) {
  // Counted first because the writer below needs its exact size.
  std::size_t features = 0;
  for (const auto& term : e.terms) features += term.size();
  PayloadWriter sizes(e.terms.size() * 4);
  PayloadWriter feats(features * 4);
  for (const auto& term : e.terms) {
    sizes.put(static_cast<std::uint32_t>(term.size()));
    feats.put_all(std::span<const std::uint32_t>(term));
  }
  push(out, "ebm.term_sizes", kOptional, std::move(sizes));
  push(out, "ebm.term_features", kOptional, std::move(feats));
  push_array(out, "ebm.tree_terms", kOptional, std::span<const std::uint32_t>(e.tree_terms));
  push_array(out, "ebm.term_means", kOptional, std::span<const double>(e.term_means));
  // Without the record the section is left out altogether. The three values are told apart by
  // position alone, so their order is part of the format.
  if (e.boulevard) {
    const double v[3] = {e.boulevard->learning_rate, e.boulevard->subsample, e.boulevard->reg_lambda};
    push_array(out, "ebm.boulevard", kOptional, std::span<const double>(v));
  }
}

// Stores the trees by column: each field gets one stream running through all trees, and per-tree
// counts mark where a tree ends. Trees of 3 and 5 nodes give node counts 3, 5 and 8 values per
// node field, the second tree starting at index 3. n_nodes must be the sum of all node counts, as
// it sizes those streams.
void write_trees(SectionList& out, std::span<const tree::RegTree> trees, std::size_t n_nodes) {
  const std::size_t n_trees = trees.size();
  std::size_t n_categories = 0, n_leaf_values = 0, n_offsets = 0, n_intercepts = 0, n_terms = 0;
  for (const tree::RegTree& t : trees) {
    n_categories += t.categories.size();
    n_leaf_values += t.leaf_vectors.size();
    if (t.linear) {
      n_offsets += t.linear->offsets.size();
      n_intercepts += t.linear->intercepts.size();
      n_terms += t.linear->features.size();
    }
  }
  std::size_t n_coeffs = 0;
  for (const tree::RegTree& t : trees) {
    if (t.linear) n_coeffs += t.linear->coeffs.size();
  }

  // The factors are the byte widths of the values put below: 4, 8 for the doubles, 1 for the
  // flags. Changing a field's type changes what put() writes, so its factor must change with it.
  PayloadWriter node_count(n_trees * 4);
  PayloadWriter feature(n_nodes * 4), cond(n_nodes * 4), left(n_nodes * 4), right(n_nodes * 4),
      value(n_nodes * 4), hess(n_nodes * 4), gain(n_nodes * 4), cat_begin(n_nodes * 4), cat_end(n_nodes * 4),
      flags(n_nodes);
  PayloadWriter category_count(n_trees * 4), categories(n_categories * 4), size_leaf_vector(n_trees * 4),
      leaf_vectors(n_leaf_values * 4), has_linear(n_trees);
  PayloadWriter offsets(n_offsets * 4), intercepts(n_intercepts * 8), features(n_terms * 4), coeffs(n_coeffs * 8);

  for (const tree::RegTree& t : trees) {
    // Lossless because to_sections() has already bounded the total over all trees; the same holds
    // for the category count.
    node_count.put(static_cast<std::uint32_t>(t.nodes.size()));
    for (const tree::Node& n : t.nodes) {
      feature.put(n.split_feature);
      cond.put(n.split_cond);
      // Child links go out as the tree holds them, not shifted by the tree's place in the stream.
      left.put(n.left);
      right.put(n.right);
      value.put(n.leaf_value);
      hess.put(n.sum_hess);
      gain.put(n.split_gain);
      cat_begin.put(n.cat_begin);
      cat_end.put(n.cat_end);
      // Bit 0 is default_left and bit 1 is_categorical, so a node with both stores 3.
      flags.put(static_cast<std::uint8_t>((n.is_categorical ? 2 : 0) + (n.default_left ? 1 : 0)));
    }
    category_count.put(static_cast<std::uint32_t>(t.categories.size()));
    categories.put_all(std::span<const std::uint32_t>(t.categories));
    size_leaf_vector.put(static_cast<std::uint32_t>(t.size_leaf_vector));
    leaf_vectors.put_all(std::span<const float>(t.leaf_vectors));
    // A tree without linear leaves adds nothing to the four leaf_linear streams, so this byte
    // tells which trees have a share in them.
    has_linear.put(static_cast<std::uint8_t>(t.linear ? 1 : 0));
    if (t.linear) {
      offsets.put_all(std::span<const std::uint32_t>(t.linear->offsets));
      intercepts.put_all(std::span<const double>(t.linear->intercepts));
      features.put_all(std::span<const std::uint32_t>(t.linear->features));
      coeffs.put_all(std::span<const double>(t.linear->coeffs));
    }
  }

  push(out, "tree.node_count", kRequired, std::move(node_count));
  push(out, "node.split_feature", kRequired, std::move(feature));
  push(out, "node.split_cond", kRequired, std::move(cond));
  push(out, "node.left", kRequired, std::move(left));
  push(out, "node.right", kRequired, std::move(right));
  push(out, "node.leaf_value", kRequired, std::move(value));
  push(out, "node.sum_hess", kRequired, std::move(hess));
  push(out, "node.split_gain", kRequired, std::move(gain));
  push(out, "node.cat_begin", kRequired, std::move(cat_begin));
  push(out, "node.cat_end", kRequired, std::move(cat_end));
  push(out, "node.flags", kRequired, std::move(flags));
  push(out, "tree.category_count", kRequired, std::move(category_count));
  push(out, "tree.categories", kRequired, std::move(categories));
  push(out, "tree.size_leaf_vector", kRequired, std::move(size_leaf_vector));
  push(out, "tree.leaf_vectors", kRequired, std::move(leaf_vectors));
  push(out, "tree.has_linear", kRequired, std::move(has_linear));
  // Pushed even when no tree has linear leaves; the payloads are then empty.
  push(out, "leaf_linear.offsets", kRequired, std::move(offsets));
  push(out, "leaf_linear.intercepts", kRequired, std::move(intercepts));
  push(out, "leaf_linear.features", kRequired, std::move(features));
  push(out, "leaf_linear.coeffs", kRequired, std::move(coeffs));
}

}  // namespace

Status check_native_size(std::uint64_t trees, std::uint64_t nodes, std::uint64_t categories) {
  if (trees >= kLimit || nodes >= kLimit || categories >= kLimit) {
    return fail(Error::model_format("model is too large for the native format"));
  }
  return {};
}

// Checks the totals before building anything, so an oversized model fails without allocating
// payloads. Parts the model may lack, such as the linear or shrinkage record, add sections only
// when present.
Result<SectionList> to_sections(const BoostedModel& model) {
  const auto& trees = model.trees();
  std::uint64_t nodes = 0, categories = 0;
  for (const tree::RegTree& t : trees) {
    nodes += t.nodes.size();
    categories += t.categories.size();
  }
  if (auto s = check_native_size(trees.size(), nodes, categories); !s) return fail(std::move(s.error()));

  SectionList out;
  out.reserve(kNativeSectionNames.size());
  push_text(out, "model.objective", kRequired, model.objective().stored_name());
  push_text(out, "model.writer", kOptional, kNativeWriter);
  push_array(out, "model.base_score", kRequired, std::span<const float>(model.base_score));
  push_u64(out, "model.num_class", kRequired, model.num_class);
  push_u64(out, "model.n_outputs", kRequired, model.n_outputs);
  push_u64(out, "model.n_targets", kRequired, model.n_targets);
  push_u64(out, "model.n_features", kRequired, model.n_features);
  // Absence is shown by the missing section, which keeps iteration 0 distinct from none.
  if (model.best_iteration) push_u64(out, "model.best_iteration", kRequired, *model.best_iteration);
  // Unlike the best iteration, missing weights still give a section, with an empty payload.
  push_array(out, "model.tree_weights", kRequired,
             model.tree_weights ? std::span<const float>(*model.tree_weights) : std::span<const float>());
  push_u64(out, "model.num_parallel_tree", kRequired, model.num_parallel_tree);
  if (model.linear) {
    push_array(out, "gblinear.weights", kRequired, std::span<const float>(model.linear->weights));
    push_array(out, "gblinear.bias", kRequired, std::span<const float>(model.linear->bias));
  }
  if (model.shrinkage) {
    push_array(out, "shrinkage.factors", kRequired, std::span<const double>(model.shrinkage->factors));
    push_array(out, "shrinkage.base_score", kRequired, std::span<const float>(model.shrinkage->base_score));
  }
  write_native_objective_params(out, model.objective().to_saved(model.max_delta_step()));
  if (model.boulevard) write_boulevard(out, *model.boulevard);
  if (model.ebm) write_ebm(out, *model.ebm);
  // Reuses the sum checked above, which is exactly the size write_trees() needs.
  write_trees(out, trees, static_cast<std::size_t>(nodes));
  return out;
}

}  // namespace tarnvelde::model::native

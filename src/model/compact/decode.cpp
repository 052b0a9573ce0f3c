// CompactModel::decode: the whole check of compact model bytes, in layout
// order; the first refusal ends it and nothing is kept.

#include <algorithm>
#include <limits>

#include "model/compact/decode_steps.hpp"
#include "text/cat.hpp"

namespace tarnvelde::model::compact {

// Turns untrusted bytes into a model in one forward pass, where each step needs what the one
// before it yielded. The header splits off the metadata and the bit stream; the stream header
// gives the field widths; the feature map entries tell how the dictionaries are laid out. Fields
// are moved into the model only after all these reads succeed, and then validate_tree checks each
// tree against the stored state. The lookup data comes last: slots_ and split_values_ are filled
// from the dictionaries, and build_split_table needs both.
Result<CompactModel> CompactModel::decode(std::span<const std::uint8_t> bytes) {
  auto parts = read_compact_header(bytes);
  if (!parts) return fail(std::move(parts.error()));
  auto metadata = read_compact_metadata(parts->metadata);
  if (!metadata) return fail(std::move(metadata.error()));
  if (metadata->n_targets == 0) return fail(compact_model_error("n_targets must be positive"));
  // A zero would make per_iteration zero, and n_trees is divided by it below.
  if (metadata->num_parallel_tree == 0) return fail(compact_model_error("num_parallel_tree must be positive"));
  // Positions in the stream are 64-bit bit counts, so eight times the padded size must not wrap.
  if (bytes.size() > std::numeric_limits<std::uint64_t>::max() / 8 - kPadding) {
    return fail(compact_model_error("model is too large"));
  }

  CompactModel m;
  m.buffer_.reserve(bytes.size() + kPadding);
  m.buffer_.assign(bytes.begin(), bytes.end());
  // The zero padding lies past the end given to the reader, which stays at the real input size, so
  // padding is never accepted as stream data.
  m.buffer_.resize(bytes.size() + kPadding, 0);
  // The stream is the tail of the input: with 100 bytes and a 60-byte stream it starts at bit 320.
  const std::uint64_t stream_start = 8 * static_cast<std::uint64_t>(bytes.size() - parts->stream.size());
  BitReader reader(m.buffer_, stream_start, 8 * static_cast<std::uint64_t>(bytes.size()));

  auto header = read_compact_stream_header(reader, *metadata);
  if (!header) return fail(std::move(header.error()));
  // With 3 outputs and 2 parallel trees an iteration holds 6 trees, so 60 trees are checked as 10
  // rounds.
  const std::uint64_t per_iteration = std::uint64_t{header->n_outputs} * metadata->num_parallel_tree;
  if (metadata->shrinkage) {
    const Shrinkage& record = *metadata->shrinkage;
    if (auto s = record.validate(header->n_trees / per_iteration, header->n_outputs); !s) {
      return fail(compact_model_error(s.error().to_string()));
    }
    if (!check_compact_shrinkage(record, per_iteration, header->tree_weights, header->base_scores, header->n_outputs)) {
      return fail(compact_model_error("the tree weights and intercepts do not match the shrinkage record"));
    }
  }
  const CompactWidths widths = CompactWidths::of(*header);

  auto entries = read_feature_map(reader, *header, widths);
  if (!entries) return fail(std::move(entries.error()));
  auto dictionaries = read_dictionaries(reader, *entries);
  if (!dictionaries) return fail(std::move(dictionaries.error()));
  auto leaves = reader.read_f32_array(header->leaf_values, "leaf value");
  if (!leaves) return fail(std::move(leaves.error()));
  auto trees = index_compact_trees(reader, *header, widths);
  if (!trees) return fail(std::move(trees.error()));

  m.n_features_ = header->n_features;
  m.base_scores_ = std::move(header->base_scores);
  m.tree_weights_ = std::move(header->tree_weights);
  m.dictionaries_ = std::move(*dictionaries);
  m.leaf_values_ = std::move(*leaves);
  m.trees_ = std::move(*trees);
  // The shrinkage check above refers into the metadata, so it can be moved away only now.
  m.metadata_ = std::move(*metadata);
  m.widths_ = widths;
  m.mode_ = header->mode;
  for (std::size_t t = 0; t < m.trees_.size(); ++t) {
    if (auto s = m.validate_tree(t); !s) return fail(std::move(s.error()));
  }

  m.slots_.reserve(m.dictionaries_.size());
  for (std::size_t k = 0; k < m.dictionaries_.size(); ++k) {
    const FeatureDictionary& d = m.dictionaries_[k];
    Slot slot;
    slot.column = static_cast<std::uint32_t>(d.feature);
    slot.categorical = d.categorical();
    slot.dictionary = static_cast<std::uint32_t>(k);
    // Thresholds of the numeric features lie end to end, and a categorical one adds none: sizes 3,
    // categorical, 2 give starts 0, 3, 3.
    slot.first_value = m.split_values_.size();
    if (!d.categorical()) m.split_values_.insert(m.split_values_.end(), d.thresholds.begin(), d.thresholds.end());
    m.slots_.push_back(slot);
  }
  m.build_split_table();
  return m;
}

// Fills a direct lookup from a split's feature slot and dictionary index to its column and
// threshold. The table stays empty when there are no slots, when one is categorical, or when it
// would be too large.
void CompactModel::build_split_table() {
  if (slots_.empty() || std::ranges::any_of(slots_, [](const Slot& s) { return s.categorical; })) return;
  // With 3 slot bits and 5 index bits the table has 256 entries: 5 slots and 50 values allow 284,
  // so it is built, while 40 values allow only 244.
  const unsigned key_bits = widths_.feature_slot + widths_.dictionary_index;
  // The table may not be much larger than the dictionaries the input holds.
  if (key_bits >= 32 || (std::uint64_t{1} << key_bits) > 4 * (split_values_.size() + slots_.size()) + 64) return;
  split_table_.assign(std::size_t{1} << key_bits, SplitEntry{});
  for (std::size_t k = 0; k < slots_.size(); ++k) {
    const Slot& slot = slots_[k];
    const std::size_t n = dictionaries_[k].thresholds.size();
    for (std::size_t i = 0; i < n; ++i) {
      // The slot takes the low bits and the index the bits above: with 3 slot bits, slot 2 and
      // threshold 5 give key 42. Keys that match no threshold keep the default entry.
      split_table_[k | (i << widths_.feature_slot)] = SplitEntry{slot.column, split_values_[slot.first_value + i]};
    }
  }
}

std::vector<std::uint64_t> CompactModel::used_features() const {
  std::vector<std::uint64_t> out;
  out.reserve(dictionaries_.size());
  for (const FeatureDictionary& d : dictionaries_) out.push_back(d.feature);
  return out;
}

// Counts dictionary entries, not splits: two splits that refer to one entry add it once.
std::size_t CompactModel::num_thresholds() const noexcept {
  std::size_t n = 0;
  for (const FeatureDictionary& d : dictionaries_) n += d.size();
  return n;
}

}  // namespace tarnvelde::model::compact

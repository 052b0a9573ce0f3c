// The compact encoder: a BoostedModel's default-prediction trees as compact
// model bytes, and the decoded model of those bytes.

#include <algorithm>
#include <bit>
#include <optional>
#include <span>
#include <vector>

#include "error/internal.hpp"
#include "model/compact/bit_writer.hpp"
#include "model/compact/compact_model.hpp"
#include "model/compact/encode_layout.hpp"
#include "model/compact/encode_nodes.hpp"
#include "model/compact/encode_tables.hpp"
#include "model/compact/encode_values.hpp"
#include "model/model.hpp"
#include "model/native/container.hpp"
#include "model/native/objective_sections.hpp"

namespace tarnvelde::model::compact {

namespace {

using detail::Bits;
using detail::EncodeTables;
using detail::FeatureEntry;
using detail::TreeLayoutChoice;

// Encodes a boosted model in two passes: the first gathers the shared tables, picks a layout for
// each tree and adds up the exact size, the second writes the bits. The kept trees, weights and
// intercepts are settled first, since tables and metadata must describe the same cut of the model.
// Header field widths depend on the largest tree, so every layout is chosen before a node is
// written. Size formulas and writes mirror each other, and assertions compare them at the end; a
// change to one needs the same change in the other.
constexpr std::uint64_t kCountLimit = std::uint64_t{1} << 32;
constexpr std::uint32_t kOneBits = 0x3F800000u;  // 1.0f

// What the stream and metadata hold of the model: its first T trees, and the
// intercepts, weights and shrinkage record that go with exactly those trees.
struct KeptModel {
  // A view into the model given to kept_model, which must outlive this struct.
  std::span<const tree::RegTree> trees;
  std::vector<float> base_score;
  std::optional<std::vector<float>> weights;  // T values, only when one differs from 1.0
  std::optional<Shrinkage> shrinkage;
};

// Cuts the model to the trees up to its best iteration. Weights are cut to the same length; if the
// shrinkage record covers more rounds than are kept, weights and intercepts are both replaced by
// freshly folded ones.
KeptModel kept_model(const BoostedModel& m) {
  KeptModel kept;
  const auto n_trees = static_cast<std::size_t>(m.trees_to_best_iteration());
  kept.trees = std::span<const tree::RegTree>(m.trees()).first(n_trees);
  kept.base_score = m.base_score;
  if (m.tree_weights) {
    TARNVELDE_ASSERT(m.tree_weights->size() >= n_trees, "a model holds one weight per tree");
    kept.weights.emplace(m.tree_weights->begin(), m.tree_weights->begin() + static_cast<std::ptrdiff_t>(n_trees));
  }
  if (m.shrinkage) {
    kept.shrinkage = *m.shrinkage;
    const std::uint64_t per_round = m.trees_per_round();
    // With 40 kept trees and 4 per round this gives 10 rounds, so a record of 25 factors is cut to
    // 10. The zero test guards the division.
    const std::size_t rounds = per_round == 0 ? 0 : n_trees / static_cast<std::size_t>(per_round);
    // Cutting the rounds at best_iteration changes every kept tree's folded
    // weight and the intercepts: fold the kept rounds' factors afresh.
    if (per_round != 0 && rounds < kept.shrinkage->factors.size()) {
      Shrinkage::Folded folded = m.shrinkage->effective_weights(rounds, static_cast<std::size_t>(per_round));
      // Only the factors are shortened; the record keeps its own base_score. The folded intercepts
      // go to kept.base_score instead, because decode refuses weights and intercepts that do not
      // match the record.
      kept.shrinkage->factors.resize(rounds);
      kept.base_score = std::move(folded.intercepts);
      kept.weights = std::move(folded.weights);
    }
  }
  // This runs after the refolding, so it also drops folded weights that all came out as 1.0. The
  // test is on bits: a weight one step away from 1.0 keeps the whole list.
  if (kept.weights && std::all_of(kept.weights->begin(), kept.weights->end(),
                                  [](float w) { return std::bit_cast<std::uint32_t>(w) == kOneBits; })) {
    kept.weights.reset();
  }
  return kept;
}

// Refuses the kinds of model that the node format cannot hold, before any work is done on the
// trees.
Status refuse_unencodable(const BoostedModel& m) {
  if (m.linear) return fail(compact_model_error("gblinear models have no trees to store; use the native format"));
  // All trees are looked at, not just the kept ones, so a linear tree beyond the best iteration is
  // refused too.
  for (const tree::RegTree& t : m.trees()) {
    if (t.linear) {
      return fail(compact_model_error(
          "linear-leaf trees (`linear_tree`) have no compact encoding; use the native format"));
    }
  }
  // Only the first tree is asked for its leaf size; the test relies on the trees of a model
  // sharing one.
  if (!m.trees().empty() && m.trees().front().size_leaf_vector >= 2) {
    return fail(compact_model_error(
        "vector-leaf trees (`multi_output_tree`) have no compact encoding; use the native format"));
  }
  return {};
}

// The metadata sections, every one required.
native::SectionList metadata_sections(const BoostedModel& m, const KeptModel& kept) {
  native::SectionList sections;
  const std::string_view name = m.objective().stored_name();
  sections.push_back(native::Section{kObjectiveSection, native::kRequired, {name.begin(), name.end()}});
  // The two arrays are paired by index, so their order must change together.
  const std::uint64_t counts[] = {m.num_class, m.n_targets, m.num_parallel_tree};
  const std::string_view count_names[] = {kNumClassSection, kTargetsSection, kParallelTreeSection};
  for (std::size_t i = 0; i < 3; ++i) {
    std::vector<std::uint8_t> payload;
    native::detail::append_le<std::uint64_t>(payload, counts[i]);
    sections.push_back(native::Section{count_names[i], native::kRequired, std::move(payload)});
  }
  const objective::StoredObjectiveParams saved = m.objective().to_saved(m.max_delta_step());
  // Parameters are stored only when they differ from the defaults of this objective name, so a
  // missing section stands for those defaults.
  if (saved != objective::default_objective_params(name)) native::write_native_objective_params(sections, saved);
  if (kept.shrinkage) {
    // The factors are stored as 64-bit values, while the base scores in the next section stay
    // 32-bit floats.
    native::push_section_f64(sections, kShrinkageFactorsSection, kept.shrinkage->factors);
    sections.push_back(native::Section{kShrinkageBaseScoreSection, native::kRequired,
                                       native::detail::payload_of<float>(kept.shrinkage->base_score)});
  }
  return sections;
}

// Computes the size of the section table ahead of writing it, since its length goes in front of
// it. A section with a 9-character name and an 8-byte payload takes 27 bytes, and a table of just
// that one 31. The sum must agree with write_section_table, which encode asserts.
std::uint64_t metadata_size(const native::SectionList& sections) {
  std::uint64_t size = 4;
  for (const native::Section& s : sections) size += s.name.size() + s.payload.size() + 10;
  return size;
}

// Counts a feature's map entry and its dictionary together, although encode writes them in two
// separate loops.
Bits entry_bits(const FeatureEntry& e, std::uint32_t index_bits, const CompactWidths& widths) {
  // The width code is a power of two: code 4 means 16 bits, so ten numeric thresholds take 160
  // bits.
  const Bits value_bits = Bits{1} << e.width_code;
  Bits bits = index_bits + kNumericTypeBits + kWidthCodeBits + widths.dictionary_index;
  if (!e.categorical) return bits + value_bits * e.thresholds.size();
  bits += kCategoryLengthWidthBits;
  // Each set pays for its own length field: with 2-bit lengths and 8-bit values, sets of 1 and 3
  // categories take 10 + 26 = 36 bits.
  for (const auto& set : e.sets) bits += e.category_length_width + value_bits * set.size();
  return bits;
}

// Writes just the values of one dictionary; its type, width and entry count were already given in
// the feature map. The bits written must equal the value part of entry_bits.
void write_dictionary(BitWriter& w, const FeatureEntry& e) {
  const unsigned value_bits = 1u << e.width_code;
  if (e.categorical) {
    for (const auto& set : e.sets) {
      // An empty set is valid and is written as a zero length with no values after it.
      w.write(static_cast<std::uint32_t>(set.size()), e.category_length_width);
      for (std::uint32_t c : set) w.write(c, value_bits);
    }
    return;
  }
  const detail::NumericChoice choice{e.type, e.width_code};
  for (float t : e.thresholds) {
    const std::uint32_t field = detail::threshold_field(t, choice);
    if (e.type == NumericType::Float && e.width_code == 4) {
      // Widening the 16-bit field must give back the threshold bit for bit; comparing as floats
      // would let -0.0 pass for 0.0.
      TARNVELDE_ASSERT(std::bit_cast<std::uint32_t>(detail::binary16_value(static_cast<std::uint16_t>(field))) ==
                           std::bit_cast<std::uint32_t>(t),
                       "width chosen for exact binary16");
    }
    w.write(field, value_bits);
  }
}

}  // namespace

// Every error return lies before the output buffer is created, so a refusal never leaves partial
// bytes. From there on only assertions guard the work.
Result<std::vector<std::uint8_t>> CompactModel::encode(const BoostedModel& m) {
  if (auto ok = refuse_unencodable(m); !ok) return fail(std::move(ok.error()));
  const KeptModel kept = kept_model(m);

  auto tables = EncodeTables::collect(kept.trees);
  if (!tables) return fail(std::move(tables.error()));
  const std::uint64_t n_trees = kept.trees.size();
  const std::uint64_t used = tables->features().size();
  const std::uint64_t max_dictionary = tables->max_dictionary();
  const std::uint64_t leaf_values = tables->leaf_values().size();
  // The counts are held in 64 bits up to this test, which makes the 32-bit casts below exact.
  // Without it a count of 4294967296 would be written as 0.
  if (n_trees >= kCountLimit || used >= kCountLimit || max_dictionary >= kCountLimit || leaf_values >= kCountLimit ||
      m.n_features >= kCountLimit || m.n_outputs >= kCountLimit) {
    return fail(compact_model_error("model too large for 32-bit counts"));
  }

  CompactHeader header;
  header.n_features = static_cast<std::uint32_t>(m.n_features);
  header.n_outputs = static_cast<std::uint32_t>(m.n_outputs);
  header.n_trees = static_cast<std::uint32_t>(n_trees);
  header.mode = detail::choose_mode(tables->any_default_left(), tables->any_default_right());
  header.used_features = static_cast<std::uint32_t>(used);
  header.max_dictionary = static_cast<std::uint32_t>(max_dictionary);
  header.leaf_values = static_cast<std::uint32_t>(leaf_values);
  // heap_depth_bits and preorder_count_bits are not worked out yet, while decode calls the same
  // function with both already read. The widths must therefore not depend on them, or the two
  // sides would disagree.
  const CompactWidths widths = CompactWidths::of(header);

  // Every tree's layout, before any node is written.
  std::vector<TreeLayoutChoice> layouts;
  layouts.reserve(kept.trees.size());
  // One scratch stack serves all trees, so measuring does not allocate afresh for each.
  std::vector<std::uint64_t> stack;
  for (const tree::RegTree& t : kept.trees) {
    const detail::TreeShape shape = detail::measure_tree(t, stack);
    layouts.push_back(detail::choose_layout(shape, widths.split_payload(), widths.leaf_index));
    const TreeLayoutChoice& c = layouts.back();
    if (c.layout == TreeLayout::Heap) {
      // One field width serves all heap trees, so the deepest sets it: depths 3 and 9 give 4 bits
      // for both.
      header.heap_depth_bits = std::max(header.heap_depth_bits, bitlen(c.depth));
    } else {
      // A tree has at least one node, so the count is stored less one: 256 nodes are written as
      // 255 and fit in 8 bits.
      header.preorder_count_bits = std::max(header.preorder_count_bits, bitlen(c.node_count - 1));
    }
  }

  // The exact stream size.
  const std::uint32_t feature_index_bits = index_width(m.n_features);
  // The terms follow the writes below: three counts, the base scores, one bit for the weights
  // flag, the mode, three more counts and the two field widths.
  Bits bits = Bits{kCountBits} * 3 + Bits{32} * kept.base_score.size() + 1 + kModeBits + Bits{kCountBits} * 3 +
              2 * kFieldWidthBits;
  if (kept.weights) bits += Bits{32} * kept.weights->size();
  for (const FeatureEntry& e : tables->features()) bits += entry_bits(e, feature_index_bits, widths);
  bits += Bits{32} * leaf_values;
  for (const TreeLayoutChoice& c : layouts) {
    // The leading 1 is the layout bit, which tree_header_bits leaves out. This needs a second loop
    // because the field widths are final only after the first.
    bits += 1 + detail::tree_header_bits(c, header.heap_depth_bits, header.preorder_count_bits) + c.bits;
  }

  native::SectionList sections = metadata_sections(m, kept);
  const std::uint64_t meta = metadata_size(sections);
  if (meta >= kCountLimit) return fail(compact_model_error("model too large for 32-bit counts"));
  // The stream is rounded up to whole bytes: 17 bits take 3. The 128-bit sum cannot wrap before it
  // is compared with the vector's limit.
  const Bits total = Bits{kByteHeaderSize} + meta + (bits + 7) / 8;
  if (total > static_cast<Bits>(std::vector<std::uint8_t>().max_size()))
    return fail(compact_model_error("model is too large"));

  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(total));
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  out.push_back(kVersion);
  native::detail::append_le<std::uint32_t>(out, static_cast<std::uint32_t>(meta));
  native::write_section_table(std::move(sections), out);
  TARNVELDE_ASSERT(out.size() == kByteHeaderSize + meta, "the metadata block has its computed size");

  // The writer takes over the buffer with header and metadata already in it. Its bit count covers
  // the stream alone, as the comparison with the computed bits below requires.
  BitWriter w(std::move(out));
  w.write(header.n_features, kCountBits);
  w.write(header.n_outputs, kCountBits);
  for (float b : kept.base_score) w.write_f32(b);
  w.write(header.n_trees, kCountBits);
  // The flag is written in either case; without weights each tree counts as 1.0. With them there
  // is one value per tree, so n_trees already gives their number.
  w.write_bit(kept.weights.has_value());
  if (kept.weights) {
    for (float x : *kept.weights) w.write_f32(x);
  }
  w.write(static_cast<std::uint32_t>(header.mode), kModeBits);
  w.write(header.used_features, kCountBits);
  w.write(header.max_dictionary, kCountBits);
  w.write(header.leaf_values, kCountBits);
  w.write(header.heap_depth_bits, kFieldWidthBits);
  w.write(header.preorder_count_bits, kFieldWidthBits);

  // All map entries come before the first dictionary, so a reader knows every type, width and
  // length by then.
  for (const FeatureEntry& e : tables->features()) {
    w.write(e.feature, feature_index_bits);
    w.write(static_cast<std::uint32_t>(e.type), kNumericTypeBits);
    w.write(e.width_code, kWidthCodeBits);
    // An entry exists only because some split created it, so its dictionary is never empty and the
    // size can be stored less one.
    w.write(static_cast<std::uint32_t>(e.size() - 1), widths.dictionary_index);
    if (e.categorical) w.write(e.category_length_width, kCategoryLengthWidthBits);
  }
  // The dictionaries carry no feature number and must follow in the order of the map entries.
  for (const FeatureEntry& e : tables->features()) write_dictionary(w, e);
  for (float v : tables->leaf_values()) w.write_f32(v);

  // The node writer holds references to the tables and to the bit writer. The trees it gets must
  // be those the tables were collected from, or its lookups fail their assertions.
  detail::NodeWriter nodes(*tables, widths, header.mode, w);
  for (std::size_t t = 0; t < kept.trees.size(); ++t) {
    nodes.write_tree(kept.trees[t], layouts[t], header.heap_depth_bits, header.preorder_count_bits);
  }
  TARNVELDE_ASSERT(static_cast<Bits>(w.bit_count()) == bits, "the stream has its computed size");
  std::vector<std::uint8_t> bytes = std::move(w).finish();
  TARNVELDE_ASSERT(bytes.size() == static_cast<std::size_t>(total), "the compact bytes have their computed size");
  return bytes;
}

// Goes through the real bytes, so the result has passed all of decode's checks. The local bytes
// may go away afterwards because decode copies them into its own buffer.
Result<CompactModel> CompactModel::from_model(const BoostedModel& model) {
  auto bytes = encode(model);
  if (!bytes) return fail(std::move(bytes.error()));
  return decode(*bytes);
}

}  // namespace tarnvelde::model::compact

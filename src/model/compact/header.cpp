// The byte header, the metadata block and the stream header of a compact
// model, and the shrinkage record's agreement with the stored weights.

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "model/compact/decode_steps.hpp"
#include "model/native/objective_sections.hpp"
#include "model/native/section_map.hpp"
#include "text/cat.hpp"

namespace tarnvelde::model::compact {

// Reads and checks everything in a compact model that comes before its feature map. The bytes are
// first split into a metadata block and a bit stream; the metadata is parsed next, because the
// stream header is checked against its class, target and parallel tree counts. Stream fields are
// consumed in stored order, so moving a read changes the meaning of those after it. The shrinkage
// check then compares the recorded factors with the weights and base scores the stream supplied.
// Readers stop at the first failure and return it as an error, while the shrinkage check only
// answers true or false.
Error compact_model_error(std::string_view text) { return Error::model_format(text::cat("compact model: ", text)); }

bool is_known_section(std::string_view name) noexcept {
  if (name == kObjectiveSection || name == kNumClassSection || name == kTargetsSection ||
      name == kParallelTreeSection || name == kShrinkageFactorsSection || name == kShrinkageBaseScoreSection) {
    return true;
  }
  return std::ranges::find(native::kObjectiveSectionNames, name) != native::kObjectiveSectionNames.end();
}

Result<CompactParts> read_compact_header(std::span<const std::uint8_t> bytes) {
  // The size test comes first so that the magic comparison, the version byte and the four length
  // bytes at offsets 5 to 8 all stay inside the input.
  if (bytes.size() < kByteHeaderSize || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) {
    return fail(compact_model_error("invalid header"));
  }
  if (bytes[4] != kVersion) return fail(compact_model_error(text::cat("unsupported version ", unsigned{bytes[4]})));
  // Held in 64 bits so that adding the 9 header bytes cannot wrap, even for a length of
  // 0xFFFFFFFF.
  const std::uint64_t m = native::load_le<std::uint32_t>(bytes.data() + 5);
  // A length that reaches exactly to the end passes here and leaves an empty bit stream.
  if (kByteHeaderSize + m > bytes.size()) return fail(compact_model_error("truncated metadata"));
  return CompactParts{bytes.subspan(kByteHeaderSize, static_cast<std::size_t>(m)),
                      bytes.subspan(kByteHeaderSize + static_cast<std::size_t>(m))};
}

Result<CompactMetadata> read_compact_metadata(std::span<const std::uint8_t> metadata) {
  // is_known_section is handed to the parser as its test for names, so a new metadata section has
  // to be added there as well.
  auto parsed = native::SectionMap::parse(metadata, is_known_section);
  if (!parsed) return fail(compact_model_error(text::cat("metadata: ", parsed.error().to_string())));
  const native::SectionMap& map = *parsed;
  if (!map.remainder().empty()) return fail(compact_model_error("metadata has trailing bytes"));

  auto name = map.text(kObjectiveSection);
  if (!name) return fail(std::move(name.error()));
  // The defaults depend on the objective, so its name must be read before the parameters.
  auto params = native::read_native_objective_params(map, objective::default_objective_params(*name));
  if (!params) return fail(std::move(params.error()));
  auto num_class = map.u64_value(kNumClassSection);
  if (!num_class) return fail(std::move(num_class.error()));
  // Rebuilding the objective takes the name, parameters and class count together, so all three
  // must have been read by now. It also has to happen before params is moved into the result.
  auto spec = objective::ObjectiveSpec::from_saved(*name, *params, *num_class);
  if (!spec) return fail(std::move(spec.error()));
  auto n_targets = map.u64_value(kTargetsSection);
  if (!n_targets) return fail(std::move(n_targets.error()));
  auto num_parallel_tree = map.u64_value(kParallelTreeSection);
  if (!num_parallel_tree) return fail(std::move(num_parallel_tree.error()));
  auto shrinkage = native::read_native_shrinkage(map);
  if (!shrinkage) return fail(std::move(shrinkage.error()));

  CompactMetadata out;
  out.objective = std::move(*spec);
  out.params = std::move(*params);
  out.num_class = *num_class;
  out.n_targets = *n_targets;
  out.num_parallel_tree = *num_parallel_tree;
  out.shrinkage = std::move(*shrinkage);
  return out;
}

Result<CompactHeader> read_compact_stream_header(BitReader& reader, const CompactMetadata& metadata) {
  CompactHeader h;
// Returns from the enclosing function on a failed read, so a target is assigned only from a
// successful one. The do-while form makes each use a single statement.
#define TARNVELDE_COMPACT_READ(target, expr)          \
  do {                                                \
    auto read_ = (expr);                              \
    if (!read_) return fail(std::move(read_.error())); \
    target = *read_;                                  \
  } while (false)

  TARNVELDE_COMPACT_READ(h.n_features, reader.read_bits(kCountBits));
  TARNVELDE_COMPACT_READ(h.n_outputs, reader.read_bits(kCountBits));
  if (h.n_features == 0 || h.n_outputs == 0) return fail(compact_model_error("feature and output counts must be positive"));
  // Class counts of 0 and 1 are not compared with the output count here; the objective's own check
  // below still sees them.
  if (metadata.num_class >= 2 && metadata.num_class != h.n_outputs) {
    return fail(compact_model_error("output count does not match num_class"));
  }
  if (auto fits = metadata.objective.model_outputs(metadata.params.max_delta_step, metadata.num_class,
                                                   static_cast<std::size_t>(metadata.n_targets), h.n_outputs);
      !fits) {
    return fail(std::move(fits.error()));
  }
  {
    auto base = reader.read_f32_array(h.n_outputs, "base score");
    if (!base) return fail(std::move(base.error()));
    h.base_scores = std::move(*base);
  }
  TARNVELDE_COMPACT_READ(h.n_trees, reader.read_bits(kCountBits));
  // The product is formed in 128 bits so that an overflow is detected instead of wrapping. With 3
  // outputs and 4 parallel trees an iteration has 12 trees, so 24 trees pass and 30 are refused.
  const u128 per_iteration = static_cast<u128>(h.n_outputs) * metadata.num_parallel_tree;
  if (per_iteration > UINT64_MAX) return fail(compact_model_error("trees per iteration overflow"));
  if (h.n_trees % static_cast<std::uint64_t>(per_iteration) != 0) {
    return fail(compact_model_error("tree count is not a multiple of the trees per iteration"));
  }
  if (auto s = reader.check_count(h.n_trees, 1, "tree"); !s) return fail(std::move(s.error()));
  bool has_weights = false;
  TARNVELDE_COMPACT_READ(has_weights, reader.read_bit());
  // Without the flag tree_weights stays empty, which check_compact_shrinkage takes to mean that
  // every weight is 1.0.
  if (has_weights) {
    auto weights = reader.read_f32_array(h.n_trees, "tree weight");
    if (!weights) return fail(std::move(weights.error()));
    h.tree_weights = std::move(*weights);
  }
  std::uint32_t mode = 0;
  TARNVELDE_COMPACT_READ(mode, reader.read_bits(kModeBits));
  // The two-bit field can also hold 3, which has no enumerator, so it is refused before the cast.
  if (mode > 2) return fail(compact_model_error("invalid default-direction mode"));
  h.mode = static_cast<DefaultDirectionMode>(mode);
  TARNVELDE_COMPACT_READ(h.used_features, reader.read_bits(kCountBits));
  TARNVELDE_COMPACT_READ(h.max_dictionary, reader.read_bits(kCountBits));
  TARNVELDE_COMPACT_READ(h.leaf_values, reader.read_bits(kCountBits));
  TARNVELDE_COMPACT_READ(h.heap_depth_bits, reader.read_bits(kFieldWidthBits));
  TARNVELDE_COMPACT_READ(h.preorder_count_bits, reader.read_bits(kFieldWidthBits));
#undef TARNVELDE_COMPACT_READ
  // Dictionary sizes are stored less one, so a used feature has at least one entry. U and D are
  // therefore both zero or both positive.
  if (h.used_features > h.n_features || (h.used_features == 0) != (h.max_dictionary == 0)) {
    return fail(compact_model_error("inconsistent feature map counts"));
  }
  return h;
}

bool check_compact_shrinkage(const Shrinkage& shrinkage, std::size_t trees_per_iteration,
                             const std::optional<std::vector<float>>& tree_weights,
                             std::span<const float> base_scores, std::size_t n_outputs) {
  if (trees_per_iteration == 0) return false;
  const std::size_t rounds = shrinkage.factors.size();
  const Shrinkage::Folded folded = shrinkage.effective_weights(rounds, trees_per_iteration);
  // Weights are compared by bit pattern, with no tolerance: 0.0 and -0.0 differ, and a NaN matches
  // only the same NaN bits.
  const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  if (tree_weights) {
    // The sizes must agree before the loop, which indexes the stored weights by the folded count.
    if (tree_weights->size() != folded.weights.size()) return false;
    for (std::size_t t = 0; t < folded.weights.size(); ++t) {
      if (bits(folded.weights[t]) != bits((*tree_weights)[t])) return false;
    }
  } else {
    // A model with no folded weights passes this loop and is decided by the base scores alone.
    for (float w : folded.weights) {
      if (bits(w) != bits(1.0f)) return false;
    }
  }
  // Both lengths are checked first because the loop indexes both arrays up to n_outputs.
  if (folded.intercepts.size() != n_outputs || base_scores.size() != n_outputs) return false;
  for (std::size_t o = 0; o < n_outputs; ++o) {
    if (bits(folded.intercepts[o]) != bits(base_scores[o])) return false;
  }
  return true;
}

}  // namespace tarnvelde::model::compact

#pragma once
// The steps of CompactModel::decode, each reading one part of the layout and
// refusing what the layout does not allow (messages "compact model: {}"
// unless a step passes another reader's error through).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "model/compact/bit_reader.hpp"
#include "model/compact/compact_model.hpp"
#include "model/compact/format.hpp"

namespace tarnvelde::model::compact {

struct CompactParts {
  std::span<const std::uint8_t> metadata;
  std::span<const std::uint8_t> stream;
};

// The 9-byte header: "invalid header", "unsupported version {}", "truncated
// metadata".
Result<CompactParts> read_compact_header(std::span<const std::uint8_t> bytes);

// The bare section table and the values it holds.
Result<CompactMetadata> read_compact_metadata(std::span<const std::uint8_t> metadata);

// The stream header fields, checked against the metadata.
Result<CompactHeader> read_compact_stream_header(BitReader& reader, const CompactMetadata& metadata);

// Whether the stored weights (none: 1.0 each) and base scores equal, bit for
// bit, the effective weights and intercepts of the record.
bool check_compact_shrinkage(const Shrinkage& shrinkage, std::size_t trees_per_iteration,
                             const std::optional<std::vector<float>>& tree_weights,
                             std::span<const float> base_scores, std::size_t n_outputs);

Result<std::vector<FeatureMapEntry>> read_feature_map(BitReader& reader, const CompactHeader& header,
                                                      const CompactWidths& widths);

Result<std::vector<FeatureDictionary>> read_dictionaries(BitReader& reader,
                                                         std::span<const FeatureMapEntry> entries);

// The position and sizes of every tree; refuses trailing data after the last.
Result<std::vector<CompactTreeEntry>> index_compact_trees(BitReader& reader, const CompactHeader& header,
                                                          const CompactWidths& widths);

}  // namespace tarnvelde::model::compact

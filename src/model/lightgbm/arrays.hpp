#pragma once
// The array values of a tree block: pieces split at ASCII white space, each
// read by its element type, their number checked against the count the tree
// implies. An array is sized by the pieces actually present, never by a
// count taken from the text.

#include <cstdint>
#include <optional>
#include <vector>

#include "model/lightgbm/block.hpp"
#include "model/lightgbm/values.hpp"

namespace tarnvelde::model::lightgbm {

// Nothing when the block lacks `key`; else its entries. Refusals: "`{key}`
// holds an invalid entry `{piece}`" for the first piece that does not read,
// then "`{key}` has {n} entries, expected {expected}".
Checked<std::optional<std::vector<double>>> read_lightgbm_f64s(const TreeBlock& block, TreeKey key,
                                                               std::uint64_t expected);
Checked<std::optional<std::vector<float>>> read_lightgbm_f32s(const TreeBlock& block, TreeKey key,
                                                              std::uint64_t expected);
Checked<std::optional<std::vector<std::uint64_t>>> read_lightgbm_u64s(const TreeBlock& block, TreeKey key,
                                                                      std::uint64_t expected);
Checked<std::optional<std::vector<std::int64_t>>> read_lightgbm_i64s(const TreeBlock& block, TreeKey key,
                                                                     std::uint64_t expected);
Checked<std::optional<std::vector<std::uint32_t>>> read_lightgbm_u32s(const TreeBlock& block, TreeKey key,
                                                                      std::uint64_t expected);

// A count array (i64 pieces, none negative: "`{key}` holds a negative
// count") as covers in f32, rounded to nearest; `expected` zeros when the
// block lacks the key (the caller has checked `expected` against data).
Checked<std::vector<float>> read_lightgbm_counts(const TreeBlock& block, TreeKey key, std::uint64_t expected);

// Whether the block has `key` with no pieces at all ("key=").
bool has_empty_value(const TreeBlock& block, TreeKey key) noexcept;

}  // namespace tarnvelde::model::lightgbm

/*
 * Reads the number arrays of a LightGBM tree block, each found by its key and split at array
 * separators. The typed readers differ only in the parser they pass to one shared routine, which
 * has three outcomes: an empty optional for a missing key, a refusal for a bad entry or a wrong
 * number of entries, or a vector of exactly the expected length. The count reader builds on the
 * signed one and replaces a missing array with zeros.
 */
#include "model/lightgbm/arrays.hpp"

#include <limits>
#include <string>
#include <string_view>

#include "text/cat.hpp"

namespace tarnvelde::model::lightgbm {

namespace {

constexpr auto kArraySpace = [](char c) { return is_array_space(c); };

template <class T, class Parse>
Checked<std::optional<std::vector<T>>> read_array(const TreeBlock& block, TreeKey key, std::uint64_t expected,
                                                  Parse parse) {
  const auto value = block.find(key);
  if (!value) return std::optional<std::vector<T>>();
  // Every piece takes at least two bytes with its separator, which bounds
  // the entries by the text itself.
  const std::uint64_t bound = value->size() / 2 + 1;
  std::vector<T> out;
  // Reserves the smaller of the two numbers, so a huge expected count cannot cause a huge
  // allocation for a short text. The nine bytes "1 2 3 4 5" give a bound of 9 / 2 + 1 = 5.
  out.reserve(static_cast<std::size_t>(expected < bound ? expected : bound));
  std::string_view bad;
  // Returning false from the callback ends the walk, so `bad` holds the first entry that failed to
  // parse and later ones are not looked at.
  const bool all_read = for_each_piece(*value, kArraySpace, [&](std::string_view piece) {
    const std::optional<T> v = parse(piece);
    if (!v) {
      bad = piece;
      return false;
    }
    out.push_back(*v);
    return true;
  });
  if (!all_read) return refuse(text::cat("`", tree_key_name(key), "` holds an invalid entry `", quote_cut(bad), "`"));
  // Both too few and too many entries are refused, so callers can index the result up to
  // `expected` without checking its size again.
  if (out.size() != expected) {
    return refuse(text::cat("`", tree_key_name(key), "` has ", out.size(), " entries, expected ", expected));
  }
  return std::optional<std::vector<T>>(std::move(out));
}

}  // namespace

Checked<std::optional<std::vector<double>>> read_lightgbm_f64s(const TreeBlock& block, TreeKey key,
                                                               std::uint64_t expected) {
  return read_array<double>(block, key, expected, parse_f64);
}

Checked<std::optional<std::vector<float>>> read_lightgbm_f32s(const TreeBlock& block, TreeKey key,
                                                              std::uint64_t expected) {
  return read_array<float>(block, key, expected, parse_f32);
}

Checked<std::optional<std::vector<std::uint64_t>>> read_lightgbm_u64s(const TreeBlock& block, TreeKey key,
                                                                      std::uint64_t expected) {
  return read_array<std::uint64_t>(block, key, expected, [](std::string_view p) {
    return parse_unsigned(p, std::numeric_limits<std::uint64_t>::max());
  });
}

Checked<std::optional<std::vector<std::int64_t>>> read_lightgbm_i64s(const TreeBlock& block, TreeKey key,
                                                                     std::uint64_t expected) {
  return read_array<std::int64_t>(block, key, expected, parse_i64);
}

Checked<std::optional<std::vector<std::uint32_t>>> read_lightgbm_u32s(const TreeBlock& block, TreeKey key,
                                                                      std::uint64_t expected) {
  return read_array<std::uint32_t>(block, key, expected, [](std::string_view p) -> std::optional<std::uint32_t> {
    // The limit is applied while parsing, so 4294967296 is refused as an invalid entry and the
    // cast below cannot lose bits.
    const auto v = parse_unsigned(p, std::numeric_limits<std::uint32_t>::max());
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
  });
}

// Counts are read as signed integers so that a negative one gets its own message instead of being
// reported as an invalid entry.
Checked<std::vector<float>> read_lightgbm_counts(const TreeBlock& block, TreeKey key, std::uint64_t expected) {
  auto read = read_lightgbm_i64s(block, key, expected);
  if (!read) return refuse(std::move(read.error()));
  // A missing key is not an error here: the caller gets `expected` zeros. An array that is present
  // must still have the full length.
  if (!*read) return std::vector<float>(static_cast<std::size_t>(expected), 0.0f);
  std::vector<float> out;
  out.reserve((*read)->size());
  for (const std::int64_t c : **read) {
    if (c < 0) return refuse(text::cat("`", tree_key_name(key), "` holds a negative count"));
    // A float holds whole numbers exactly only up to 16777216, so larger counts may be rounded:
    // 16777217 becomes 16777216.
    out.push_back(static_cast<float>(c));
  }
  return out;
}

bool has_empty_value(const TreeBlock& block, TreeKey key) noexcept {
  const auto value = block.find(key);
  if (!value) return false;
  // The callback stops at the first piece, so the walk completes only when there are no pieces.
  // The result is true for a key whose value is empty or holds only separators, and false for a
  // missing key.
  return for_each_piece(*value, kArraySpace, [](std::string_view) { return false; });
}

}  // namespace tarnvelde::model::lightgbm

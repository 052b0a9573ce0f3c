#pragma once
// The document level of LightGBM model text: its lines with their byte
// offsets, the header keys, the `tree_sizes` cross-check and the parameters
// section.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "error/error.hpp"

namespace tarnvelde::model::lightgbm {

// One line of the text without its line end (LF, or CR LF), with the byte
// offset where it starts.
struct Line {
  std::string_view text;
  std::size_t offset = 0;
};

// The lines of a text one by one.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) noexcept : text_(text) {}
  std::optional<Line> next() noexcept;
  std::size_t position() const noexcept { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The header keys LightGBM 4.x writes; a key may appear once.
class LightgbmHeader {
 public:
  // Adds "key=value" (or a bare "key", whose value is empty). Errors:
  // "unknown header line `{}`", "duplicate header key `{}`".
  Status add_line(std::string_view line);
  std::optional<std::string_view> find(std::string_view key) const noexcept;

 private:
  static constexpr std::size_t kKeys = 11;
  std::array<std::optional<std::string_view>, kKeys> values_{};
};

// The value of a required key: "missing header key `{}`".
Result<std::string_view> require_lightgbm_header(const LightgbmHeader& header, std::string_view key);

// A required key read as u64 after trimming: "invalid `{}` value `{}`".
Result<std::uint64_t> parse_lightgbm_u64(const LightgbmHeader& header, std::string_view key);

// Compares each tree's byte span (from its "Tree=" line to the next one, the
// last to the "end of trees" line) with the `tree_sizes` entry, when the
// header has that key.
Status check_lightgbm_tree_sizes(const LightgbmHeader& header, std::string_view text,
                                 std::span<const std::size_t> tree_offsets, std::size_t end_offset);

// The parameters section: "[name: value]" lines between "parameters:" and
// "end of parameters"; a later line of a name replaces an earlier one.
using LightgbmParameters = std::unordered_map<std::string_view, std::string_view>;

// Scans the lines after the end marker.
LightgbmParameters read_lightgbm_parameters(LineCursor& rest);

}  // namespace tarnvelde::model::lightgbm

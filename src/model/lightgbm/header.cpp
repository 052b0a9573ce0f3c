/*
 * Cuts model text into lines that keep their byte offsets, files the header lines into fixed slots
 * and reads values back from them by key. The offsets let the recorded `tree_sizes` be compared
 * with the bytes each tree really takes. Lines, header values and parameters are views into the
 * text, so it must outlive them. The parameters scan starts wherever the cursor passed to it
 * stands.
 */
#include "model/lightgbm/header.hpp"

#include <limits>

#include "model/lightgbm/values.hpp"
#include "text/cat.hpp"

namespace tarnvelde::model::lightgbm {

namespace {

// The position of a name here is its slot in `values_`, so this list and `kKeys` in the class must
// have the same length.
constexpr std::array<std::string_view, 11> kHeaderKeys = {
    "version",  "num_class",     "num_tree_per_iteration", "label_index",         "max_feature_idx", "objective",
    "average_output", "feature_names", "feature_infos",     "monotone_constraints", "tree_sizes",
};

std::optional<std::size_t> header_index(std::string_view key) noexcept {
  for (std::size_t i = 0; i < kHeaderKeys.size(); ++i)
    if (kHeaderKeys[i] == key) return i;
  return std::nullopt;
}

}  // namespace

std::optional<Line> LineCursor::next() noexcept {
  if (pos_ >= text_.size()) return std::nullopt;
  const std::size_t start = pos_;
  const std::size_t lf = text_.find('\n', start);
  std::size_t end = lf == std::string_view::npos ? text_.size() : lf;
  // Moves past the LF, so a text that ends in LF yields no extra empty line after it.
  pos_ = lf == std::string_view::npos ? text_.size() : lf + 1;
  // A CR is dropped just before an LF; a last line without LF keeps its CR. The start offset is
  // unaffected, so spans still count the CR bytes.
  if (lf != std::string_view::npos && end > start && text_[end - 1] == '\r') --end;
  return Line{text_.substr(start, end - start), start};
}

Status LightgbmHeader::add_line(std::string_view line) {
  const std::size_t eq = line.find('=');
  // A line without `=` is all key, so a bare `average_output` is found later with an empty value.
  const std::string_view key = eq == std::string_view::npos ? line : line.substr(0, eq);
  const std::string_view value = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
  const auto index = header_index(key);
  if (!index) return fail(lightgbm_error(text::cat("unknown header line `", quote_cut(line), "`")));
  if (values_[*index]) return fail(lightgbm_error(text::cat("duplicate header key `", key, "`")));
  values_[*index] = value;
  return {};
}

std::optional<std::string_view> LightgbmHeader::find(std::string_view key) const noexcept {
  const auto index = header_index(key);
  if (!index) return std::nullopt;
  return values_[*index];
}

Result<std::string_view> require_lightgbm_header(const LightgbmHeader& header, std::string_view key) {
  const auto value = header.find(key);
  if (!value) return fail(lightgbm_error(text::cat("missing header key `", key, "`")));
  return *value;
}

Result<std::uint64_t> parse_lightgbm_u64(const LightgbmHeader& header, std::string_view key) {
  auto value = require_lightgbm_header(header, key);
  if (!value) return fail(std::move(value.error()));
  const auto v = parse_unsigned(trim_value(*value), std::numeric_limits<std::uint64_t>::max());
  if (!v) return fail(lightgbm_error(text::cat("invalid `", key, "` value `", quote_cut(*value), "`")));
  return *v;
}

Status check_lightgbm_tree_sizes(const LightgbmHeader& header, std::string_view text,
                                 std::span<const std::size_t> tree_offsets, std::size_t end_offset) {
  const auto sizes = header.find("tree_sizes");
  // The key is optional; without it there is nothing to compare.
  if (!sizes) return {};
  const std::size_t n_trees = tree_offsets.size();
  std::string_view rest = *sizes;
  // The next non-empty piece at single spaces.
  auto next_piece = [&rest]() -> std::optional<std::string_view> {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    const std::size_t sp = rest.find(' ');
    const std::string_view piece = rest.substr(0, sp);
    // What is left starts at the space after the piece, or is empty after the last one.
    rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp);
    return piece;
  };
  for (std::size_t k = 0; k < n_trees; ++k) {
    const auto piece = next_piece();
    const auto recorded = piece ? parse_unsigned(*piece, std::numeric_limits<std::uint64_t>::max()) : std::nullopt;
    if (!recorded) return fail(lightgbm_error(text::cat("`tree_sizes` does not list the ", n_trees, " trees")));
    const std::size_t next = k + 1 < n_trees ? tree_offsets[k + 1] : end_offset;
    // The span takes in the blank lines that follow a block. With trees at offsets 100 and 350 and
    // the end line at 500, the spans are 250 and 150.
    const std::uint64_t span = next - tree_offsets[k];
    if (span != *recorded) {
      // CR LF ends add a byte to each such line and so shift the spans, which is why the message
      // mentions them.
      const bool crlf = text.find("\r\n") != std::string_view::npos;
      return fail(lightgbm_error(text::cat("tree ", k, " spans ", span, " bytes but `tree_sizes` records ", *recorded,
                                           crlf ? " (the file has CRLF line ends; LightGBM writes LF)" : "")));
    }
  }
  // A piece left after the last tree means the list is too long.
  if (next_piece()) return fail(lightgbm_error(text::cat("`tree_sizes` lists more than the ", n_trees, " trees")));
  return {};
}

LightgbmParameters read_lightgbm_parameters(LineCursor& rest) {
  LightgbmParameters params;
  bool inside = false;
  while (const auto line = rest.next()) {
    const std::string_view s = line->text;
    if (s == "end of parameters") break;
    if (!inside) {
      // Lines before `parameters:` are skipped; if it never comes, the result is empty.
      inside = s == "parameters:";
      continue;
    }
    // The size test keeps a lone `[` from giving a negative length in the next step.
    if (s.size() < 2 || s.front() != '[' || s.back() != ']') continue;
    const std::string_view inner = s.substr(1, s.size() - 2);
    // Splits at the first `: `, so `[alpha: 0.9]` gives `alpha` and `0.9`, and a later `: ` stays
    // in the value.
    const std::size_t sep = inner.find(": ");
    if (sep == std::string_view::npos) continue;
    params.insert_or_assign(inner.substr(0, sep), inner.substr(sep + 2));
  }
  return params;
}

}  // namespace tarnvelde::model::lightgbm

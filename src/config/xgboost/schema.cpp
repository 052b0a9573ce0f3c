/*
 * Turns a user-supplied parameter name into its canonical entry, or into an error that proposes
 * the closest known name. Resolution tries the alias table first, then the one refused name, then
 * the canonical list; when all of that fails, an edit-distance search over the three name tables
 * supplies the suggestion. The edit distance works on decoded characters, not bytes, so an
 * accented letter counts as one edit. Lookups are linear scans over constant tables, and no state
 * is kept between calls.
 */
#include "config/xgboost/schema.hpp"

#include <algorithm>
#include <vector>

namespace tarnvelde::config::xgboost {

namespace {

// Code points of a UTF-8 text. A byte that does not start a well-formed
// sequence stands for itself, mapped above the Unicode range so that it can
// only match the same stray byte.
std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto cont = [&](std::size_t k) { return i + k < n && (p[i + k] & 0xC0u) == 0x80u; };
  while (i < n) {
    const unsigned b = p[i];
    char32_t cp = 0;
    std::size_t len = 0;
    if (b < 0x80u) {
      cp = b;
      len = 1;
    } else if (b >= 0xC2u && b <= 0xDFu && cont(1)) {
      // Lead bytes C0 and C1 are left out of the range above because they could only encode values
      // below 0x80 in two bytes. The later branches reject overlong forms, surrogates and values
      // past 0x10FFFF by leaving len at 0.
      cp = ((b & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
      len = 2;
    } else if (b >= 0xE0u && b <= 0xEFu && cont(1) && cont(2)) {
      cp = ((b & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
      if (cp >= 0x800u && (cp < 0xD800u || cp > 0xDFFFu)) len = 3;
    } else if (b >= 0xF0u && b <= 0xF4u && cont(1) && cont(2) && cont(3)) {
      cp = ((b & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) |
           (p[i + 3] & 0x3Fu);
      if (cp >= 0x10000u && cp <= 0x10FFFFu) len = 4;
    }
    if (len == 0) {
      // Only one byte is consumed here, so the bytes after a bad lead are examined again on their
      // own. A stray FF becomes 0x1100FF.
      cp = 0x110000u + b;
      len = 1;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

}  // namespace

std::optional<std::size_t> param_index(std::string_view name) noexcept {
  for (std::size_t i = 0; i < PARAM_NAMES.size(); ++i)
    if (PARAM_NAMES[i] == name) return i;
  return std::nullopt;
}

const FixedValueParam* fixed_value_param(std::string_view name) noexcept {
  for (const auto& row : FIXED_VALUE_PARAMS)
    if (row.name == name) return &row;
  return nullptr;
}

std::size_t name_distance(std::string_view a, std::string_view b) {
  const std::vector<char32_t> x = decode_utf8(a);
  const std::vector<char32_t> y = decode_utf8(b);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // One row of the edit table is kept. diag holds the previous row's value at column j, which
    // the write to row[j + 1] would otherwise destroy. For "eta" against "beta" the last cell ends
    // at 1.
    std::size_t diag = row[0];
    row[0] = i + 1;
    for (std::size_t j = 0; j < y.size(); ++j) {
      const std::size_t above = row[j + 1];
      const std::size_t best = std::min({row[j] + 1, above + 1, diag + (x[i] == y[j] ? 0u : 1u)});
      diag = above;
      row[j + 1] = best;
    }
  }
  return row[y.size()];
}

std::optional<std::string_view> suggest_param_name(std::string_view name) {
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  auto consider = [&](std::string_view candidate) {
    const std::size_t d = name_distance(name, candidate);
    if (!best || d < best_distance || (d == best_distance && candidate < *best)) {
      best = candidate;
      best_distance = d;
    }
  };
  for (std::string_view n : PARAM_NAMES) consider(n);
  for (const auto& a : PARAM_ALIASES) consider(a.alias);
  for (const auto& f : FIXED_VALUE_PARAMS) consider(f.name);
  // The limit counts bytes while the distance counts characters. "max_dept" has 8 bytes, so the
  // limit is 2 and "max_depth" at distance 1 is offered. An empty name has limit 1 and gets no
  // suggestion, since the shortest candidate has three characters.
  const std::size_t threshold = std::max<std::size_t>(name.size() / 3, 1);
  if (best && best_distance <= threshold) return best;
  return std::nullopt;
}

Result<std::string_view> resolve_param_name(std::string_view name) {
  std::string_view resolved = name;
  for (const auto& a : PARAM_ALIASES) {
    if (a.alias == name) {
      resolved = a.canonical;
      break;
    }
  }
  if (resolved == "missing") {
    return fail(Error::invalid_parameter(
        "missing",
        "belongs to the data, not the training parameters: set it when constructing the "
        "DMatrix (`DMatrix::from_dense_with_missing`)"));
  }
  // Returns the table's own entry, not the argument, so the view stays valid after the caller's
  // text is gone. Names in FIXED_VALUE_PARAMS are not resolved here and end as Unknown; a caller
  // that accepts them has to consult fixed_value_param first.
  if (auto i = param_index(resolved)) return PARAM_NAMES[*i];
  return fail(Error::unknown("parameter", std::string(name), suggest_param_name(name)));
}

}  // namespace tarnvelde::config::xgboost

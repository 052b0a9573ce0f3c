/*
 * Builds a TrainingParams from loose name and value pairs, stopping at the first failure. A pair
 * either matches a fixed-value name, which is tested and set aside, or goes under its canonical
 * name into a map after being reshaped and read alone. The names set aside are judged last,
 * because whether they apply depends on the booster and objective of the finished record. The text
 * helpers serve the reshaping of monotone constraints, whose tuple text is trimmed and split by
 * hand.
 */
#include "config/intake.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

#include "json/writer.hpp"
#include "config/settings.hpp"
#include "config/xgboost/schema.hpp"
#include "json/reader.hpp"
#include "text/cat.hpp"

namespace tarnvelde::config {

namespace {

using xgboost::FixedValueParam;

// The code points of Unicode's White_Space property, spelled out so that the answer does not
// depend on the locale, as that of isspace does.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the well-formed UTF-8 character of `len` bytes at `p`; none when
// the bytes are not one.
std::optional<char32_t> decode_at(const unsigned char* p, std::size_t len) noexcept {
  auto cont = [&](std::size_t k) { return (p[k] & 0xC0u) == 0x80u; };
  if (len == 1) return p[0] < 0x80u ? std::optional<char32_t>(p[0]) : std::nullopt;
  // Lead bytes C0 and C1 are refused because they could only spell values below 0x80, which have a
  // one-byte form. C2 A0 gives (2 << 6) | 0x20 = 0xA0, the no-break space.
  if (len == 2 && p[0] >= 0xC2u && p[0] <= 0xDFu && cont(1)) return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
  if (len == 3 && (p[0] & 0xF0u) == 0xE0u && cont(1) && cont(2)) {
    const char32_t c = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    // Smaller values have a shorter form, so three bytes for them are overlong. E3 80 80 gives
    // 0x3000 and passes.
    if (c >= 0x800u) return c;
  }
  return std::nullopt;  // every White_Space character fits in three bytes
}

// Goes by the lead byte alone. A stray continuation byte counts as length 1, and decode_at then
// refuses it for not being below 0x80, which ends the trimming there.
std::size_t sequence_length(unsigned char lead) noexcept {
  if (lead < 0x80u) return 1;
  if ((lead & 0xE0u) == 0xC0u) return 2;
  if ((lead & 0xF0u) == 0xE0u) return 3;
  if ((lead & 0xF8u) == 0xF0u) return 4;
  return 1;
}

Error monotone_error(std::string message) {
  return Error::invalid_parameter("monotone_constraints", std::move(message));
}

// An optional sign followed by ASCII digits only, within the i64 range.
std::optional<std::int64_t> parse_i64_piece(std::string_view piece) noexcept {
  std::string_view digits = piece;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // One sign at most has been removed, so a second one, as in +-5, is caught here. from_chars
  // alone would read that minus sign.
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the minus sign attached so that the i64 minimum fits.
  std::string_view text = negative ? piece.substr(piece.size() - digits.size() - 1) : digits;
  std::int64_t v = 0;
  // from_chars accepts no plus sign, which is why a positive number is passed without its sign. A
  // number beyond the i64 range comes back as an error code.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// XGBoost's tuple text, such as "(1,-1,0)", as a list of integers.
Result<json::Value> parse_monotone_text(const std::string& s) {
  // Parentheses are peeled from each end without being matched, so "1,0" and "((1,0))" read the
  // same.
  std::string_view rest = trim_unicode_white_space(s);
  while (!rest.empty() && rest.front() == '(') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ')') rest.remove_suffix(1);
  json::Array out;
  while (true) {
    // With no comma left, substr takes the whole rest, so the last piece needs no case of its own.
    // Empty pieces are skipped: "(1,,-1,)" gives 1 and -1, and "()" gives an empty list.
    const std::size_t comma = rest.find(',');
    const std::string_view piece = trim_unicode_white_space(rest.substr(0, comma));
    if (!piece.empty()) {
      auto v = parse_i64_piece(piece);
      if (!v) return fail(monotone_error(text::cat("bad entry `", piece, "` in ", s)));
      out.emplace_back(*v);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return json::Value(std::move(out));
}

Result<json::Value> monotone_names(json::Array list) {
  for (json::Value& e : list) {
    // Strings are kept as they are, without a test that they name a direction.
    if (e.is_string()) continue;
    if (e.is_u64() && e.as_u64() == 0) {
      e = json::Value("none");
    } else if (e.is_u64() && e.as_u64() == 1) {
      e = json::Value("increasing");
    } else if (e.is_i64() && e.as_i64() == -1) {
      e = json::Value("decreasing");
    } else {
      return fail(monotone_error(text::cat("entries must be -1, 0 or 1, got ", json::to_compact(e))));
    }
  }
  return json::Value(std::move(list));
}

// The fixed-value row's accepted value as a parameter value.
json::Value accepted_value(const FixedValueParam& row) {
  // The JSON kind chosen here matters, because the comparison in params_from_pairs does not treat
  // an integer and a float as equal.
  if (row.is_string) return json::Value(row.string_value);
  return json::Value(row.integer_value);
}

// The rank:xendcg objective is not among them, so lambdarank_pair_method is refused with it.
bool is_lambdamart(objective::ObjectiveId id) {
  using objective::ObjectiveId;
  return id == ObjectiveId::RankPairwise || id == ObjectiveId::RankNdcg || id == ObjectiveId::RankMap;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end) {
    const std::size_t len = sequence_length(p[begin]);
    // decode_at reads len bytes, so a sequence cut short by the end must not reach it.
    if (len > end - begin) break;
    auto c = decode_at(p + begin, len);
    if (!c || !is_white_space(*c)) break;
    begin += len;
  }
  while (end > begin) {
    // Going backwards, the start of the last character is found by stepping over continuation
    // bytes, three at most and never past begin. Text ending in E3 80 80 steps back twice from its
    // last byte and decodes as 0x3000.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (p[start] & 0xC0u) == 0x80u) --start;
    auto c = decode_at(p + start, end - start);
    if (!c || !is_white_space(*c)) break;
    end = start;
  }
  // The result is a view into the caller's text and must not outlive it.
  return s.substr(begin, end - begin);
}

bool param_values_equal(const json::Value& a, const json::Value& b) { return a == b; }

Result<json::Value> parse_constraints(std::string_view canonical, json::Value value) {
  if (canonical == "eval_metric" && value.is_string()) {
    json::Array one;
    one.push_back(std::move(value));
    return json::Value(std::move(one));
  }
  if ((canonical == "quantile_alpha" || canonical == "expectile_alpha") && value.is_number()) {
    json::Array one;
    one.push_back(std::move(value));
    return json::Value(std::move(one));
  }
  if (canonical == "interaction_constraints" && value.is_string()) {
    const std::string& s = value.as_string();
    // The reader bounds the nesting depth, so a deep text cannot exhaust the
    // stack.
    auto parsed = json::parse(s);
    if (!parsed) {
      return fail(Error::invalid_parameter(
          "interaction_constraints", text::cat(s, " is not a list of index lists: ", parsed.error().to_string())));
    }
    // Only the syntax has been tested by now: the text 3 parses too, and is returned as a number.
    return std::move(*parsed);
  }
  if (canonical == "monotone_constraints") {
    if (value.is_string()) {
      // Text goes through integers to names, so it ends in the same form as a list: "(1,-1,0)"
      // becomes increasing, decreasing, none.
      auto list = parse_monotone_text(value.as_string());
      if (!list) return list;
      return monotone_names(std::move(list->as_array()));
    }
    if (value.is_array()) return monotone_names(std::move(value.as_array()));
  }
  return value;
}

Result<TrainingParams> params_from_pairs(std::vector<ParamPair> pairs) {
  json::Object map;
  std::vector<const FixedValueParam*> fixed;

  // 4. Each pair alone, in mapping order.
  for (auto& [given, value] : pairs) {
    // Looked up under the name as given, before aliases are resolved. Such a name never enters the
    // map; only its row is kept.
    if (const FixedValueParam* row = xgboost::fixed_value_param(given)) {
      if (!param_values_equal(value, accepted_value(*row))) {
        return fail(Error::invalid_parameter(
            row->name, text::cat("is only implemented as ", row->expected_text, ", got ", json::to_compact(value))));
      }
      fixed.push_back(row);
      continue;
    }
    auto canonical = xgboost::resolve_param_name(given);
    if (!canonical) return fail(std::move(canonical.error()));
    auto normalised = parse_constraints(*canonical, std::move(value));
    if (!normalised) return fail(std::move(normalised.error()));
    {
      // Reading the pair alone ties an error to the first bad pair in mapping order, before later
      // pairs are looked at. The value is copied because the whole map still needs it.
      json::Object alone;
      alone.emplace(std::string(*canonical), *normalised);
      auto read = ParamSettings::from_map(*canonical, std::move(alone));
      if (!read) return fail(std::move(read.error()));
    }
    // emplace leaves an existing key alone and reports false, which is how two names for one
    // parameter are noticed.
    if (!map.emplace(std::string(*canonical), std::move(*normalised)).second)
      return fail(Error::invalid_parameter(*canonical, "is set twice (through an alias)"));
  }

  // 5-6. The whole map, then the record.
  auto settings = ParamSettings::from_map("params", std::move(map));
  if (!settings) return fail(std::move(settings.error()));
  auto params = TrainingParams::from_settings(std::move(*settings));
  if (!params) return params;

  // 7. The fixed-value names against the record, in mapping order.
  const bool gblinear = params->booster.kind() == BoosterKind::Gblinear;
  // The mapping may give the objective or booster after a name that depends on it, so this test
  // cannot run inside the first loop.
  for (const FixedValueParam* row : fixed) {
    if (row->name == "lambdarank_pair_method" && !is_lambdamart(params->objective.id()))
      return fail(Error::invalid_parameter(row->name, "applies only to the LambdaMART `rank:*` objectives"));
    if (row->name == "feature_selector" && !gblinear) {
      return fail(Error::invalid_parameter(
          row->name, "is gblinear's coordinate selection; tree boosters take no `feature_selector`"));
    }
    if (row->name == "updater" && !gblinear) {
      return fail(
          Error::invalid_parameter(row->name, "`coord_descent` is gblinear's updater; tree boosters take no `updater`"));
    }
  }

  // 8-9. Validation.
  if (auto st = params->validate(); !st) return fail(std::move(st.error()));
  return params;
}

}  // namespace tarnvelde::config

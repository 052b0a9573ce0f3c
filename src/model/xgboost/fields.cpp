/*
 * Converts JSON values into counts, doubles and arrays, so that callers need not care whether a
 * number was written as an integer, a float, a boolean or text. value_as_count and value_as_number
 * choose by JSON type, and their text branches rest on parse_decimal, which wraps from_chars.
 * Those conversions signal failure with an empty optional; the read_ functions look up a key and
 * turn a bad value into a worded error. No state is kept between calls. read_count_or words its
 * error through invalid_value_error in objective_block.cpp, which in turn uses the conversions
 * here, so the two files depend on each other.
 */
#include "model/xgboost/fields.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "json/writer.hpp"
#include "model/xgboost/objective_block.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::model::xgboost {

namespace {

// Up to 2^53 a double holds every whole number exactly; past it neighbours merge, and 2^53 + 1
// reads as 2^53.
constexpr double kTwoTo53 = 9007199254740992.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

Error format_error(std::string message) { return Error::model_format(std::move(message)); }

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// For a decimal literal that from_chars found out of range: whether it
// overflowed (true) or underflowed (false). `s` has no sign and is a
// well-formed decimal literal (digits, optional fraction, optional exponent).
bool literal_overflows(std::string_view s) noexcept {
  std::size_t i = 0;
  std::int64_t lead = std::numeric_limits<std::int64_t>::min();  // decimal exponent of the first nonzero digit
  std::int64_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) {
    if (s[i] != '0' && lead == std::numeric_limits<std::int64_t>::min()) lead = -int_digits;  // fixed below
    ++int_digits;
    ++i;
  }
  // For "0012" the loop leaves lead at -2 and int_digits at 4, so this gives 1, the power of ten
  // of the digit "1".
  if (lead != std::numeric_limits<std::int64_t>::min()) lead += int_digits - 1;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::int64_t q = 0;
    while (i < s.size() && is_digit(s[i])) {
      // Reached with lead unset only if the integer part was all zeros: in "0.001" two zeros come
      // first, q is 2 and lead becomes -3.
      if (s[i] != '0' && lead == std::numeric_limits<std::int64_t>::min()) lead = -(q + 1);
      ++q;
      ++i;
    }
  }
  if (lead == std::numeric_limits<std::int64_t>::min()) return false;  // zero mantissa
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Saturate: any exponent beyond a few thousand decides the matter.
    while (i < s.size() && is_digit(s[i])) {
      if (exponent < 1'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (negative) exponent = -exponent;
  }
  // The sum is the power of ten of the leading digit, and its sign is enough because the literal
  // is already known to be out of range. "0.001e400" gives -3 + 400 = 397, an overflow; "12e-400"
  // gives 1 - 400 = -399, an underflow.
  return lead + exponent >= 0;
}

template <class F>
std::optional<F> parse_decimal(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  std::string_view s = text;
  // from_chars takes a leading "-" but no "+", so the plus is dropped here; a second sign must be
  // refused by hand, or "+-1" would read as -1.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  }
  // from_chars reads "nan(...)"; a NaN payload is not a decimal number.
  if (s.find('(') != std::string_view::npos) return std::nullopt;
  F v{};
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Tested before the range error, since from_chars sets ptr past the whole pattern in that case
  // too; "1e400x" is thus refused and not taken for infinity.
  if (r.ptr != s.data() + s.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    const bool negative = s.front() == '-';
    const std::string_view body = negative ? s.substr(1) : s;
    // from_chars leaves v unmodified when out of range, so the result is built here: "1e400"
    // becomes infinity and "-1e-400" becomes -0.0.
    const F magnitude = literal_overflows(body) ? std::numeric_limits<F>::infinity() : F{0};
    return negative ? -magnitude : magnitude;
  }
  if (r.ec != std::errc{}) return std::nullopt;
  return v;
}

bool whole_count_float(double d) noexcept { return std::isfinite(d) && d >= 0.0 && d <= kTwoTo53 && std::trunc(d) == d; }

std::optional<std::uint64_t> text_as_count(std::string_view s) noexcept {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && is_digit(c);
  // Plain digits are read as an integer first, which keeps values above 2^53 exact. Digits too
  // long for 64 bits fall through to the float route, where the 2^53 limit refuses them; text such
  // as "1e3" or "3.0" is accepted there.
  if (all_digits) {
    std::uint64_t v = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (r.ec == std::errc{} && r.ptr == digits.data() + digits.size()) return v;
  }
  const std::optional<double> d = parse_decimal_f64(s);
  if (d && whole_count_float(*d)) return static_cast<std::uint64_t>(*d);
  return std::nullopt;
}

}  // namespace

std::optional<double> parse_decimal_f64(std::string_view text) noexcept { return parse_decimal<double>(text); }

std::optional<float> parse_decimal_f32(std::string_view text) noexcept { return parse_decimal<float>(text); }

float f64_to_f32(double v) noexcept {
  // FLT_MAX plus half of its ulp: from here on the nearest f32 is infinite
  // (the midpoint itself rounds to the even neighbour, which is infinity).
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;
  if (std::isfinite(v) && std::fabs(v) >= kOverflow)
    return v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  constexpr double kMax = std::numeric_limits<float>::max();
  if (v > kMax) return std::numeric_limits<float>::max();
  if (v < -kMax) return -std::numeric_limits<float>::max();
  // What is left is within the f32 range or NaN, which fails every comparison above, so the cast
  // is defined.
  return static_cast<float>(v);
}

std::optional<std::uint64_t> value_as_count(const json::Value& v) noexcept {
  switch (v.type()) {
    case json::Value::Type::U64:
      return v.as_u64();
    case json::Value::Type::F64:
      if (whole_count_float(v.as_f64())) return static_cast<std::uint64_t>(v.as_f64());
      return std::nullopt;
    case json::Value::Type::Bool:
      return v.as_bool() ? 1 : 0;
    case json::Value::Type::String:
      return text_as_count(v.as_string());
    // I64 has no case of its own, so a value held as a signed integer is refused here, although
    // value_as_number takes it.
    default:
      return std::nullopt;
  }
}

std::optional<double> value_as_number(const json::Value& v) noexcept {
  switch (v.type()) {
    case json::Value::Type::Bool:
      return v.as_bool() ? 1.0 : 0.0;
    case json::Value::Type::U64:
    case json::Value::Type::I64:
    case json::Value::Type::F64:
      return v.number_as_f64();
    case json::Value::Type::String:
      // Text may yield NaN or an infinity, so a caller that needs a finite number must test for
      // it.
      return parse_decimal_f64(v.as_string());
    default:
      return std::nullopt;
  }
}

Result<std::uint64_t> read_count_or(const json::Value& object, std::string_view key, std::uint64_t fallback) {
  const json::Value* v = object.find(key);
  if (v == nullptr) return fallback;
  // The fallback serves only a missing key; a value that is present but no count is an error and
  // is never replaced.
  if (auto c = value_as_count(*v)) return *c;
  return fail(invalid_value_error(key, *v));
}

Result<std::vector<std::uint64_t>> read_count_array(const json::Value& object, std::string_view key) {
  std::vector<std::uint64_t> out;
  const json::Value* v = object.find(key);
  if (v == nullptr) return out;
  if (!v->is_array()) return fail(format_error(text::cat("`", key, "` is not an array")));
  const json::Array& items = v->as_array();
  out.reserve(items.size());
  for (const json::Value& item : items) {
    // A JSON unsigned integer is a count as it stands (no rounding through f64).
    if (item.is_u64()) {
      out.push_back(item.as_u64());
      continue;
    }
    const std::optional<double> d = value_as_number(item);
    if (!d) return fail(format_error(text::cat("`", key, "` contains a non-numeric entry")));
    // 2^64 itself does not fit a u64: the bound is exclusive.
    if (!(std::isfinite(*d) && *d >= 0.0 && std::trunc(*d) == *d && *d < kTwoTo64))
      return fail(format_error(text::cat("`", key, "` contains an invalid integer ", text::format_f64(*d))));
    out.push_back(static_cast<std::uint64_t>(*d));
  }
  return out;
}

Result<std::span<const json::Value>> read_required_array(const json::Value& object, std::string_view key,
                                                         std::optional<std::size_t> expected) {
  const json::Value* v = object.find(key);
  if (v == nullptr) return fail(format_error(text::cat("missing `", key, "`")));
  if (!v->is_array()) return fail(format_error(text::cat("`", key, "` is not an array")));
  const json::Array& items = v->as_array();
  if (expected && items.size() != *expected)
    return fail(format_error(text::cat("`", key, "` has ", items.size(), " entries, not ", *expected)));
  // The span views the array inside `object` and owns nothing, so the document must outlive it
  // unchanged.
  return std::span<const json::Value>(items);
}

Result<std::uint64_t> read_size_leaf_vector(const json::Value& tree, std::uint64_t outputs) {
  const json::Value* param = tree.find("tree_param");
  const json::Value* v = param == nullptr ? nullptr : param->find("size_leaf_vector");
  if (v == nullptr) return std::uint64_t{0};
  if (const std::optional<double> d = value_as_number(*v)) {
    if (*d == 0.0) return std::uint64_t{0};
    if (*d == 1.0) return std::uint64_t{1};
    // The range test must stay ahead of the cast, which is undefined from 2^64 up. With 3 outputs
    // the text "3" returns 3, while "2" falls through to the error.
    if (*d > 0.0 && *d < kTwoTo64 && std::trunc(*d) == *d && static_cast<std::uint64_t>(*d) == outputs &&
        static_cast<double>(outputs) == *d)
      return outputs;
  }
  return fail(format_error(text::cat("`size_leaf_vector` ", json::to_compact(*v), " is neither 0, 1, nor the model's ",
                                     outputs, " outputs")));
}

// An empty array passes, and so does the text "nan": the test is about form, not about finite
// values.
bool all_numeric(std::span<const json::Value> array) noexcept {
  for (const json::Value& v : array) {
    if (!value_as_number(v)) return false;
  }
  return true;
}

}  // namespace tarnvelde::model::xgboost

/*
 * Turns pieces of LightGBM model text into numbers and shapes pieces for error messages. Signed
 * integers go through parse_i64, which strips the sign and hands parse_unsigned a magnitude limit,
 * while both float widths share one template that tries std::from_chars first and the json text
 * readers when the value is out of range. A malformed piece comes back as nullopt, so wording the
 * refusal is left to the caller. No state is kept between calls.
 */
#include "model/lightgbm/values.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "config/intake.hpp"
#include "config/objective_params.hpp"
#include "json/reader.hpp"
#include "text/cat.hpp"

namespace tarnvelde::model::lightgbm {

namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `s` is folded, so `lower_word` has to be given in lower case already.
bool equals_folded(std::string_view s, std::string_view lower_word) noexcept {
  if (s.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (lower(s[i]) != lower_word[i]) return false;
  return true;
}

// Whether `s` (sign removed) is digits with an optional point and an optional
// exponent, with at least one digit before the exponent.
bool is_decimal_literal(std::string_view s) noexcept {
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // "5." and ".5" both pass, while "." and ".e3" stop here for want of a digit.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

template <class T>
std::optional<T> parse_float(std::string_view piece) noexcept {
  bool negative = false;
  std::string_view body = piece;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // Words are matched here because std::from_chars would also take forms such as "nan(1)" or a
  // second minus sign. With them handled first, the later check can refuse whatever does not start
  // with a digit or a point, "+-1" included.
  const bool word = !body.empty() && !is_digit(body[0]) && body[0] != '.';
  if (word && (equals_folded(body, "inf") || equals_folded(body, "infinity"))) {
    return negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
  }
  if (word && equals_folded(body, "nan")) {
    const T nan = std::numeric_limits<T>::quiet_NaN();
    return negative ? -nan : nan;
  }
  // A piece that starts with a digit or a point and that the conversion
  // takes whole is a decimal literal; anything else is refused.
  if (body.empty() || !(is_digit(body[0]) || body[0] == '.')) return std::nullopt;
  T direct{};
  const auto r = std::from_chars(body.data(), body.data() + body.size(), direct, std::chars_format::general);
  // A partial conversion is a refusal: "1.5x" stops at the x, and "1e" stops at the e because no
  // exponent digits follow.
  if (r.ptr != body.data() + body.size()) return std::nullopt;
  if (r.ec == std::errc()) return negative ? -direct : direct;
  // What remains was consumed whole but is out of range, as with "1e999" or "1e-999", and `direct`
  // holds no result. The syntax is confirmed first because an empty answer from the text reader is
  // turned into an infinity below.
  if (!is_decimal_literal(body)) return std::nullopt;
  std::optional<T> v;
  if constexpr (std::is_same_v<T, double>) {
    v = json::f64_from_text(body);
  } else {
    v = json::f32_from_text(body);
  }
  // The text readers give nothing only for a magnitude beyond the range,
  // which rounds to an infinity.
  const T magnitude = v ? *v : std::numeric_limits<T>::infinity();
  return negative ? -magnitude : magnitude;
}

}  // namespace

Error lightgbm_error(std::string_view message) { return Error::model_format(text::cat("LightGBM model: ", message)); }

std::string_view quote_cut(std::string_view piece) noexcept { return config::cut_at_char_boundary(piece, 64); }

std::string_view trim_value(std::string_view s) noexcept { return config::trim_unicode_white_space(s); }

std::optional<std::uint64_t> parse_unsigned(std::string_view piece, std::uint64_t max) noexcept {
  // One plus sign at most is dropped, so "+" alone becomes empty and is refused, and "++5" fails
  // at the digit test.
  if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : piece) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The value never shrinks as digits are added, so passing `max` midway is final. With max 255,
    // "256" reaches 25 * 10 + 6 = 256 and is refused.
    if (__builtin_mul_overflow(v, std::uint64_t{10}, &v) || __builtin_add_overflow(v, d, &v) || v > max)
      return std::nullopt;
  }
  return v;
}

std::optional<std::int64_t> parse_i64(std::string_view piece) noexcept {
  bool negative = false;
  if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) {
    negative = piece[0] == '-';
    piece.remove_prefix(1);
  }
  // The magnitude of the most negative value is one more than the largest.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  const auto m = parse_unsigned(piece, limit);
  // parse_unsigned accepts a plus of its own, so without this test "-+5" would read as -5.
  if (!m || (!piece.empty() && piece[0] == '+')) return std::nullopt;
  // Negating in unsigned arithmetic avoids signed overflow: a magnitude of 2^63 wraps to itself
  // and converts to the smallest int64.
  if (negative) return static_cast<std::int64_t>(0 - *m);
  return static_cast<std::int64_t>(*m);
}

std::optional<double> parse_f64(std::string_view piece) noexcept { return parse_float<double>(piece); }
std::optional<float> parse_f32(std::string_view piece) noexcept { return parse_float<float>(piece); }

std::uint64_t count_list_pieces(std::string_view value) noexcept {
  std::uint64_t n = 0;
  // The callback always returns true, so the whole value is walked. "a  b " counts 2, and a tab
  // stays inside its piece.
  for_each_piece(value, [](char c) { return c == ' '; }, [&](std::string_view) {
    ++n;
    return true;
  });
  return n;
}

}  // namespace tarnvelde::model::lightgbm

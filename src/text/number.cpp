/*
 * Turns floats and doubles into text in two stages: shortest_digits extracts the digits and
 * decimal exponent, and small appenders lay them out in positional or exponent form. The entry
 * points differ in how they choose a layout and spell zero, whole numbers and non-finite values.
 * Non-finite values, the sign and zero are dealt with before digits are requested, because the
 * digit stage expects a finite, nonzero magnitude.
 */
#include "text/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace tarnvelde::text {

namespace {

// The shortest round-trip digits of a finite, nonzero magnitude: digits
// d1..dn without trailing zeros, and the decimal exponent E of d1.
struct Digits {
  // The shortest form of a double needs at most 17 significant digits, so 32 leaves room; there is
  // no terminator, and `n` gives the length.
  char d[32];
  int n = 0;
  int exp10 = 0;
};

template <class T>
Digits shortest_digits(T v) {
  // to_chars without a precision gives the shortest representation that
  // round-trips in T; in scientific form it reads d1[.d2...]e[+-]XX.
  char buf[64];
  // The sign is dropped here, so callers write it first. The width of `T` matters: 0.1f yields the
  // single digit 1, but widened to double it would yield many more.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  Digits out;
  std::size_t i = 0;
  for (; i < s.size() && s[i] != 'e'; ++i) {
    if (s[i] != '.') out.d[out.n++] = s[i];
  }
  while (out.n > 1 && out.d[out.n - 1] == '0') --out.n;
  int e = 0;
  // from_chars accepts a minus sign but not a plus, so a '+' is stepped over: 3e+02 gives 2, 1e-07
  // gives -7.
  std::from_chars(s.data() + i + 1 + (s[i + 1] == '+' ? 1 : 0), s.data() + s.size(), e);
  out.exp10 = e;
  return out;
}

// Positional text of the digits: 0.001, 12.5, 300. `keep_fraction` appends
// ".0" to whole numbers.
void append_positional(std::string& out, const Digits& g, bool keep_fraction) {
  const int n = g.n;
  const int e = g.exp10;
  if (e < 0) {
    // 0.001 has digit 1 and exponent -3: "0.", then two zeros, then the digit.
    out.append("0.");
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(g.d, static_cast<std::size_t>(n));
  } else if (e >= n - 1) {
    // 300 has digit 3 and exponent 2, so 2 - 1 + 1 = 2 zeros fill the places up to the point.
    out.append(g.d, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(e - n + 1), '0');
    if (keep_fraction) out.append(".0");
  } else {
    // 12.5 has three digits and exponent 1: two go before the point, one after.
    out.append(g.d, static_cast<std::size_t>(e + 1));
    out.push_back('.');
    out.append(g.d + e + 1, static_cast<std::size_t>(n - e - 1));
  }
}

void append_exponent(std::string& out, int e, bool plus_sign) {
  out.push_back('e');
  if (e < 0) {
    out.push_back('-');
    e = -e;
  } else if (plus_sign) {
    out.push_back('+');
  }
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, e);
  out.append(buf, r.ptr);
}

void append_mantissa(std::string& out, const Digits& g) {
  out.push_back(g.d[0]);
  if (g.n > 1) {
    out.push_back('.');
    out.append(g.d + 1, static_cast<std::size_t>(g.n - 1));
  }
}

template <class T>
bool non_finite(std::string& out, T v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return true;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return true;
  }
  return false;
}

template <class T>
std::string message_form(T v, bool keep_fraction) {
  std::string out;
  if (non_finite(out, v)) return out;
  // signbit, unlike a comparison with zero, also sees negative zero, which comes out as -0 or
  // -0.0.
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out.append(keep_fraction ? "0.0" : "0");
    return out;
  }
  append_positional(out, shortest_digits(v), keep_fraction);
  return out;
}

template <class T>
void json_form(std::string& out, T v, int lo, int hi) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out.append("0.0");
    return;
  }
  const Digits g = shortest_digits(v);
  // Both limits are inclusive. With -5..15, 1e15 is written out in full with ".0", and 1e16
  // becomes 1e+16.
  if (g.exp10 >= lo && g.exp10 <= hi) {
    append_positional(out, g, true);
  } else {
    append_mantissa(out, g);
    append_exponent(out, g.exp10, true);
  }
}

}  // namespace

std::string format_f64(double v) { return message_form(v, false); }
std::string format_f32(float v) { return message_form(v, false); }
std::string format_f64_float(double v) { return message_form(v, true); }

std::string format_f64_scientific(double v) {
  std::string out;
  if (non_finite(out, v)) return out;
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out.append("0e0");
    return out;
  }
  const Digits g = shortest_digits(v);
  append_mantissa(out, g);
  append_exponent(out, g.exp10, false);
  return out;
}

std::string format_f32_debug(float v) {
  std::string out;
  if (non_finite(out, v)) return out;
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out.append("0.0");
    return out;
  }
  const float m = std::fabs(v);
  const Digits g = shortest_digits(v);
  // The limits are compared in f32: 1e-4f itself (just below 1e-4) is still
  // written positionally, as "0.0001".
  if (m >= 1e16f || m < 1e-4f) {
    append_mantissa(out, g);
    append_exponent(out, g.exp10, false);
  } else {
    append_positional(out, g, true);
  }
  return out;
}

void append_json_f64(std::string& out, double v) { json_form(out, v, -5, 15); }
void append_json_f32(std::string& out, float v) { json_form(out, v, -6, 12); }

std::string json_f64(double v) {
  std::string out;
  append_json_f64(out, v);
  return out;
}

std::string json_f32(float v) {
  std::string out;
  append_json_f32(out, v);
  return out;
}

}  // namespace tarnvelde::text

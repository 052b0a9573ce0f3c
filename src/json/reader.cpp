/*
 * Reads JSON text from one cursor, `pos_`, that moves forward over the input, either into a Value
 * tree or piecewise for callers that pull the values they expect. Scanners check the syntax of
 * strings and numbers; ObjectReader and ArrayReader handle the separators and closing brackets on
 * the same cursor. A container takes a unit of the nesting budget when it opens and returns it in
 * finish(), so finish() must follow the last element. Failures come back as a JsonError with a
 * position, and reading should not go on after one, since neither cursor nor budget is rolled
 * back.
 */
#include "json/reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include "error/internal.hpp"
#include "json/record.hpp"

namespace tarnvelde::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kTrailingComma = "trailing comma";

// Takes an int so that the negative value peeking yields at the end of input counts as a
// non-digit.
inline bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit, which hex_escape() turns into an error.
int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends one code point in one to four bytes. U+00E9 takes the second branch and becomes 0xC3
// 0xA9. Surrogates are not checked here; scan_string() combines or refuses them before the call.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80),
// or 0 when it is not one (overlong forms, surrogates and values above
// U+10FFFF are refused).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  // Reads without a bounds check, so the tests on `left` have to come first in each condition
  // below.
  const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  // Leads 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; they
  // end at the final return 0, as do stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    const unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    const unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Whether an out-of-range conversion of a syntactically valid literal went
// beyond the largest magnitude (true) or below the smallest (false): the
// decimal exponent of the first nonzero digit decides, since overflow needs
// an exponent of at least 38 and underflow one of at most -38.
bool literal_overflows(std::string_view t) noexcept {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  long long lead = 0;  // decimal exponent of the first nonzero digit
  bool found = false;
  long long int_digits = 0;
  long long first_nonzero = 0;
  for (; i < t.size() && is_digit(t[i]); ++i, ++int_digits) {
    if (!found && t[i] != '0') {
      found = true;
      first_nonzero = int_digits;
    }
  }
  // The position of the first nonzero digit gives its power of ten: 1234.5 has four integer digits
  // and the first counts, so `lead` is 3.
  if (found) lead = int_digits - 1 - first_nonzero;
  if (i < t.size() && t[i] == '.') {
    ++i;
    long long k = 0;
    for (; i < t.size() && is_digit(t[i]); ++i, ++k)
      if (!found && t[i] != '0') {
        found = true;
        // Zeros after the point lower the exponent: in 0.005 the 5 is at k = 2, which gives -3.
        lead = -(k + 1);
      }
  }
  long long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    // All exponent digits are consumed, but accumulation stops once the value reaches a billion,
    // so a very long exponent cannot overflow `exp`.
    for (; i < t.size() && is_digit(t[i]); ++i)
      if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');
    if (neg) exp = -exp;
  }
  // For 0.001e400 this is -3 + 400 = 397, an overflow; for 1e-400 it is -400, an underflow.
  return lead + exp > 0;
}

// Converts a checked literal. Too large a magnitude gives nullopt, while one too small becomes a
// zero with the literal's sign: -1e-400 gives -0.0 and 1e400 gives nullopt.
template <class T>
std::optional<T> from_text(std::string_view text) noexcept {
  T v{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (r.ec == std::errc()) return v;
  // from_chars reports overflow and underflow with the same code and leaves `v` unchanged, so the
  // literal itself has to tell them apart.
  if (r.ec == std::errc::result_out_of_range) {
    if (literal_overflows(text)) return std::nullopt;
    return (!text.empty() && text[0] == '-') ? -T(0) : T(0);
  }
  return std::nullopt;  // not reached for literals the reader has checked
}

}  // namespace

std::optional<double> f64_from_text(std::string_view text) noexcept { return from_text<double>(text); }
// Converts straight to float, since going through double could round twice.
std::optional<float> f32_from_text(std::string_view text) noexcept { return from_text<float>(text); }

// Reads the member that matches `kind`. For F64 the number must come from read_number(), because
// scan_number() does not fill in `f64`.
Value Number::to_value() const {
  switch (kind) {
    case Kind::U64: return Value(u64);
    case Kind::I64: return Value(i64);
    case Kind::F64: return Value(f64);
  }
  return Value();
}

// ---------------------------------------------------------------------------

Reader::Reader(std::string_view input, int depth_budget) : in_(input), depth_(depth_budget) {
  // parse_value recurses once per open container; the budget bounds it.
  TARNVELDE_ASSERT(depth_budget >= 1 && depth_budget <= 1024, "json reader: nesting budget out of range");
}

// Counts newlines from the start of the input, so the cost grows with the offset. The column is
// the number of bytes since the last newline: in "ab\ncd", offset 5 has its line start at 3 and
// gives column 2.
Position Reader::position_of(std::size_t offset) const noexcept {
  if (offset > in_.size()) offset = in_.size();
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (in_[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = offset - line_start;
  return p;
}

JsonError Reader::error_at(std::size_t offset, std::string message) const {
  const Position p = position_of(offset);
  return JsonError{std::move(message), p.line, p.column};
}

// Places the error at the last consumed byte, because the count of consumed bytes on a line is
// that byte's column counted from 1. Callers therefore advance past an offending byte before they
// call this.
JsonError Reader::error(std::string message) const { return error_at(pos_, std::move(message)); }

// Places the error at the next, still unread byte. In "[1 x" with the cursor before the x, error()
// gives column 3 and this gives 4. At the end of input there is no next byte, so the offset stays
// at the size.
JsonError Reader::peek_error(std::string message) const {
  return error_at(pos_ < in_.size() ? pos_ + 1 : in_.size(), std::move(message));
}

// Matches the rest of a literal whose first letter the caller has consumed. A wrong byte is
// consumed too, so the error points at it. What follows the literal is not looked at: "nullx"
// passes here and the x is left to the caller.
JsonStatus Reader::parse_ident(std::string_view rest) {
  for (const char want : rest) {
    if (pos_ >= in_.size()) return std::unexpected(error(std::string(kEofValue)));
    const char got = in_[pos_++];
    if (got != want) return std::unexpected(error("expected ident"));
  }
  return {};
}

// Running out of input here is reported as an unfinished object, since a colon is expected only
// after a key.
JsonStatus Reader::expect_colon() {
  const int c = peek();
  if (c == ':') {
    bump();
    return {};
  }
  if (c < 0) return std::unexpected(peek_error(std::string(kEofObject)));
  return std::unexpected(peek_error("expected `:`"));
}

// Returns false with the value still unread when it does not start with n. After an n there is no
// way back: anything but null is an error, not false.
JsonResult<bool> Reader::take_null() {
  if (peek() != 'n') return false;
  bump();
  TARNVELDE_JSON_TRY(parse_ident("ull"));
  return true;
}

// ---- strings ----

JsonResult<std::uint32_t> Reader::hex_escape() {
  // With fewer than four bytes left the cursor jumps to the end, so the error is placed there. The
  // subtraction relies on `pos_` not exceeding the input size.
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    return std::unexpected(error(std::string(kEofString)));
  }
  std::uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(static_cast<unsigned char>(in_[pos_++]));
    if (h < 0) return std::unexpected(error("invalid escape"));
    // Each digit shifts the earlier ones up by four bits: "00e9" goes through 0, 0, 0xE and ends
    // at 0xE9.
    n = (n << 4) | static_cast<std::uint32_t>(h);
  }
  return n;
}

JsonResult<std::string_view> Reader::scan_string(bool decode) {
  // Starts just after the opening quote. `start` marks the first byte not yet copied to
  // `scratch_`; without escapes nothing is copied and the result is a view into the input. With
  // escapes it is a view into `scratch_`, which the next decoded escaped string overwrites. When
  // `decode` is false the string is only checked, the result is empty and `scratch_` stays
  // untouched.
  std::size_t start = pos_;
  bool escaped = false;  // whether scratch_ holds the decoded text so far
  for (;;) {
    // Fast run over plain ASCII.
    while (pos_ < in_.size()) {
      const unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (pos_ >= in_.size()) return std::unexpected(error(std::string(kEofString)));
    const unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      std::string_view out;
      if (!decode) {
        // nothing to give back
      } else if (escaped) {
        // Adds the plain text after the last escape.
        scratch_.append(in_.data() + start, pos_ - start);
        out = scratch_;
      } else {
        out = in_.substr(start, pos_ - start);
      }
      ++pos_;
      return out;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(in_, pos_);
      if (n == 0) {
        // Steps over the bad byte so that error() points at it.
        ++pos_;
        return std::unexpected(error("invalid unicode code point"));
      }
      pos_ += n;
      continue;
    }
    if (c < 0x20) {
      ++pos_;
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // Backslash.
    if (decode) {
      // Cleared at the first escape only; later escapes append to the text decoded so far.
      if (!escaped) scratch_.clear();
      scratch_.append(in_.data() + start, pos_ - start);
    }
    escaped = true;
    ++pos_;
    if (pos_ >= in_.size()) return std::unexpected(error(std::string(kEofString)));
    const char e = in_[pos_++];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return std::unexpected(error("invalid escape"));
    }
    if (simple != 0) {
      if (decode) scratch_.push_back(simple);
    } else {
      TARNVELDE_JSON_LET(std::uint32_t n, hex_escape());
      // A trailing surrogate cannot come first. Despite its wording, the message covers this case
      // as well as a leading one without a partner.
      if (n >= 0xDC00 && n <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
      if (n >= 0xD800 && n <= 0xDBFF) {
        // A leading surrogate must be followed by an escaped trailing one.
        for (const char want : {'\\', 'u'}) {
          if (pos_ >= in_.size()) return std::unexpected(error(std::string(kEofString)));
          if (in_[pos_++] != want) return std::unexpected(error("unexpected end of hex escape"));
        }
        TARNVELDE_JSON_LET(std::uint32_t n2, hex_escape());
        if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
        // Each half carries ten bits: D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, and adding
        // 0x10000 makes U+1F600.
        n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
      }
      if (decode) push_utf8(scratch_, n);
    }
    // Plain text resumes after the escape, so its raw bytes are not copied.
    start = pos_;
  }
}

// The view may point into `scratch_`, so a caller that needs it beyond the next string read has to
// copy it.
JsonResult<std::string_view> Reader::read_string_view() {
  TARNVELDE_ASSERT(peek() == '"', "json reader: read_string_view not at a string");
  bump();
  return scan_string(true);
}

// ---- numbers ----

JsonResult<Number> Reader::scan_number() {
  // Checks the number's syntax and picks its kind, keeping the literal in `text` as a view into
  // the input. Integers are stored at once; for F64 the conversion is left to the caller, so
  // skipping a number does not pay for it.
  const std::size_t start = pos_;
  Number num;
  bool negative = false;
  if (peek_byte() == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= in_.size()) return std::unexpected(error(std::string(kEofValue)));
  const char first = in_[pos_++];
  std::uint64_t mag = 0;
  bool fits = true;
  bool fraction_or_exponent = false;
  if (first == '0') {
    // A leading zero must stand alone before any fraction or exponent: 0.5 passes, 01 does not.
    if (is_digit(peek_byte())) return std::unexpected(peek_error("invalid number"));
  } else if (first >= '1' && first <= '9') {
    mag = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek_byte())) {
      const auto d = static_cast<std::uint64_t>(in_[pos_] - '0');
      // Tests before multiplying, as the product could wrap. With `mag` 1844674407370955161, a
      // next digit of 5 gives exactly the u64 maximum and fits, while 6 does not. Digits are still
      // consumed after that, so `text` covers the whole literal.
      if (fits && mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) fits = false;
      if (fits) mag = mag * 10 + d;
      ++pos_;
    }
  } else {
    return std::unexpected(error("invalid number"));
  }
  if (peek_byte() == '.') {
    fraction_or_exponent = true;
    ++pos_;
    if (!is_digit(peek_byte())) {
      // Input that ends after the point is unfinished rather than invalid, and gets the
      // end-of-input message.
      return std::unexpected(peek_error(pos_ < in_.size() ? "invalid number" : std::string(kEofValue)));
    }
    while (is_digit(peek_byte())) ++pos_;
  }
  if (peek_byte() == 'e' || peek_byte() == 'E') {
    fraction_or_exponent = true;
    ++pos_;
    if (peek_byte() == '+' || peek_byte() == '-') ++pos_;
    if (pos_ >= in_.size()) return std::unexpected(error(std::string(kEofValue)));
    // The digit is consumed before it is tested, so that the error points at it.
    if (!is_digit(in_[pos_++])) return std::unexpected(error("invalid number"));
    while (is_digit(peek_byte())) ++pos_;
  }
  num.text = in_.substr(start, pos_ - start);
  // Integers too large for u64 also become doubles and may lose precision.
  if (fraction_or_exponent || !fits) {
    num.kind = Number::Kind::F64;
  } else if (!negative) {
    num.kind = Number::Kind::U64;
    num.u64 = mag;
  } else if (mag != 0 && mag <= std::uint64_t{1} << 63) {
    num.kind = Number::Kind::I64;
    // 2^63 has no positive i64 counterpart, so the minimum is written directly instead of negating
    // a cast.
    num.i64 = mag == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(mag);
  } else {
    num.kind = Number::Kind::F64;  // -0, or below the i64 range
  }
  return num;
}

// Completes scan_number() by converting F64 literals. 1e400 is refused, while 1e-400 is accepted
// as zero.
JsonResult<Number> Reader::read_number() {
  TARNVELDE_JSON_LET(Number num, scan_number());
  if (num.kind == Number::Kind::F64) {
    const auto v = f64_from_text(num.text);
    if (!v) return std::unexpected(error("number out of range"));
    num.f64 = *v;
  }
  return num;
}

// ---- containers ----

JsonStatus Reader::take_depth() {
  // The unit that would bring the budget to zero is refused, so a budget of 128 allows 127 open
  // containers and a budget of 1 allows none. Callers take the unit before they consume the
  // bracket, so the error points at it.
  if (--depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
  return {};
}

// The returned reader moves this Reader's cursor, so the Reader must outlive it. The unit taken
// here comes back in ObjectReader::finish().
JsonResult<ObjectReader> Reader::begin_object() {
  TARNVELDE_ASSERT(peek() == '{', "json reader: begin_object not at an object");
  TARNVELDE_JSON_TRY(take_depth());
  bump();
  return ObjectReader(*this);
}

// The array counterpart of begin_object(): the unit is returned by ArrayReader::finish().
JsonResult<ArrayReader> Reader::begin_array() {
  TARNVELDE_ASSERT(peek() == '[', "json reader: begin_array not at an array");
  TARNVELDE_JSON_TRY(take_depth());
  bump();
  return ArrayReader(*this);
}

// Returns nullopt at the closing brace and leaves the brace for finish(). Before each key but the
// first it requires a comma. The caller must read the colon and the value before asking again, and
// copy the key if it is needed after another string is read.
JsonResult<std::optional<std::string_view>> ObjectReader::next_key() {
  const int c = r_->peek();
  if (c < 0) return std::unexpected(r_->peek_error(std::string(kEofObject)));
  if (c == '}') return std::optional<std::string_view>();
  if (first_) {
    first_ = false;
  } else if (c == ',') {
    r_->bump();
    const int d = r_->peek();
    // A brace right after a comma is told apart from a missing key, to give the more exact
    // message.
    if (d == '}') return std::unexpected(r_->peek_error(std::string(kTrailingComma)));
    if (d < 0) return std::unexpected(r_->peek_error(std::string(kEofValue)));
  } else {
    return std::unexpected(r_->peek_error("expected `,` or `}`"));
  }
  if (r_->peek() != '"') return std::unexpected(r_->peek_error("key must be a string"));
  TARNVELDE_JSON_LET(std::string_view key, r_->read_string_view());
  return std::optional<std::string_view>(key);
}

// Consumes the closing brace and returns the nesting unit. It also fails when a caller stops
// before the last member, in which case the comma that follows is reported as trailing.
JsonStatus ObjectReader::finish() {
  const int c = r_->peek();
  if (c == '}') {
    r_->bump();
    r_->give_back_depth();
    return {};
  }
  if (c == ',') return std::unexpected(r_->peek_error(std::string(kTrailingComma)));
  if (c < 0) return std::unexpected(r_->peek_error(std::string(kEofObject)));
  return std::unexpected(r_->peek_error("expected `,` or `}`"));
}

// Builds an error about the object as a whole. If the closing brace is next it is consumed first,
// so the position includes it.
JsonError ObjectReader::error(std::string message) {
  if (r_->peek() == '}') r_->bump();
  return r_->error(std::move(message));
}

// Consumes the comma between elements, so call it exactly once before each element. The closing
// bracket is left for finish().
JsonResult<bool> ArrayReader::has_next() {
  const int c = r_->peek();
  if (c < 0) return std::unexpected(r_->peek_error(std::string(kEofList)));
  if (c == ']') return false;
  if (first_) {
    first_ = false;
    return true;
  }
  if (c != ',') return std::unexpected(r_->peek_error("expected `,` or `]`"));
  r_->bump();
  const int d = r_->peek();
  if (d == ']') return std::unexpected(r_->peek_error(std::string(kTrailingComma)));
  if (d < 0) return std::unexpected(r_->peek_error(std::string(kEofValue)));
  return true;
}

JsonStatus ArrayReader::finish() {
  const int c = r_->peek();
  if (c == ']') {
    r_->bump();
    r_->give_back_depth();
    return {};
  }
  // Reached when the caller stops without asking has_next(), as for an array of fixed length.
  // After reading two elements of [1,2,3] the comma is followed by 3, which gives "trailing
  // characters"; [1,2,] gives "trailing comma".
  if (c == ',') {
    r_->bump();
    if (r_->peek() == ']') return std::unexpected(r_->peek_error(std::string(kTrailingComma)));
    return std::unexpected(r_->peek_error("trailing characters"));
  }
  if (c < 0) return std::unexpected(r_->peek_error(std::string(kEofList)));
  return std::unexpected(r_->peek_error("trailing characters"));
}

// Moves past the closing bracket, or past a comma and the whitespace after it, before taking the
// position.
JsonError ArrayReader::error(std::string message) {
  const int c = r_->peek();
  if (c == ']') {
    r_->bump();
  } else if (c == ',') {
    r_->bump();
    r_->skip_whitespace();
  }
  return r_->error(std::move(message));
}

// ---- values ----

JsonStatus Reader::skip_key_and_colon() {
  // Checks a key without decoding it, so `scratch_` keeps its content.
  const int c = peek();
  if (c == '"') {
    bump();
    TARNVELDE_JSON_TRY(scan_string(false));
    return expect_colon();
  }
  if (c < 0) return std::unexpected(peek_error(std::string(kEofObject)));
  return std::unexpected(peek_error("key must be a string"));
}

// Checks and passes over one value of any shape without building it. Nesting is held in a string
// instead of the call stack. Numbers are checked for syntax but not for range, so 1e400 can be
// skipped although read_number() refuses it. For [1,[]] the outer bracket is pushed, 1 and the
// comma are passed, the inner pair closes at once, and the last bracket empties the stack.
JsonStatus Reader::skip_value() {
  // Open containers, innermost last: '[' or '{'. Each holds one unit of the
  // nesting budget until it closes; an error leaves the reader unusable, so
  // units taken before a failure are not given back.
  std::string open;
  for (;;) {
    // A value is expected here.
    const int c = peek();
    if (c < 0) return std::unexpected(peek_error(std::string(kEofValue)));
    bool opened = false;
    switch (c) {
      case 'n': bump(); TARNVELDE_JSON_TRY(parse_ident("ull")); break;
      case 't': bump(); TARNVELDE_JSON_TRY(parse_ident("rue")); break;
      case 'f': bump(); TARNVELDE_JSON_TRY(parse_ident("alse")); break;
      case '"': bump(); TARNVELDE_JSON_TRY(scan_string(false)); break;
      case '[':
      case '{': {
        TARNVELDE_JSON_TRY(take_depth());
        bump();
        const char close = c == '[' ? ']' : '}';
        const int d = peek();
        // An empty container is complete here and returns its unit at once, so it is not pushed.
        if (d == close) {
          bump();
          give_back_depth();
        } else if (d < 0 && c == '[') {
          return std::unexpected(peek_error(std::string(kEofList)));
        } else {
          // An object cut off after its brace also comes here, and skip_key_and_colon() then
          // reports the end of input.
          open.push_back(static_cast<char>(c));
          if (c == '{') TARNVELDE_JSON_TRY(skip_key_and_colon());
          opened = true;
        }
        break;
      }
      default:
        if (c == '-' || is_digit(c)) {
          TARNVELDE_JSON_TRY(scan_number());
          break;
        }
        return std::unexpected(peek_error("expected value"));
    }
    // A container was just opened, so its first value comes next and not a separator.
    if (opened) continue;
    // After a value: close containers until one continues with ','.
    for (;;) {
      // With no container left open, the value that was asked for is complete.
      if (open.empty()) return {};
      const bool list = open.back() == '[';
      const int d = peek();
      if (d == ',') {
        bump();
        const int e = peek();
        if (e == (list ? ']' : '}')) return std::unexpected(peek_error(std::string(kTrailingComma)));
        if (e < 0) return std::unexpected(peek_error(std::string(kEofValue)));
        // In an object the next key and colon are passed here, so the outer loop starts at a value
        // in both kinds of container.
        if (!list) TARNVELDE_JSON_TRY(skip_key_and_colon());
        break;
      }
      if (d == (list ? ']' : '}')) {
        bump();
        open.pop_back();
        give_back_depth();
        // The closed container is itself a value of the one around it, so the same checks run
        // again one level up.
        continue;
      }
      if (d < 0) return std::unexpected(peek_error(std::string(list ? kEofList : kEofObject)));
      return std::unexpected(peek_error(list ? "expected `,` or `]`" : "expected `,` or `}`"));
    }
  }
}

// Builds the tree by recursion, one level per open container, within the nesting budget. Text
// after the value is not checked; end() does that.
JsonResult<Value> Reader::parse_value() {
  const int c = peek();
  switch (c) {
    case -1: return std::unexpected(peek_error(std::string(kEofValue)));
    case 'n': bump(); TARNVELDE_JSON_TRY(parse_ident("ull")); return Value();
    case 't': bump(); TARNVELDE_JSON_TRY(parse_ident("rue")); return Value(true);
    case 'f': bump(); TARNVELDE_JSON_TRY(parse_ident("alse")); return Value(false);
    case '"': {
      TARNVELDE_JSON_LET(std::string s, read_string());
      return Value(std::move(s));
    }
    case '[': {
      TARNVELDE_JSON_LET(ArrayReader arr, begin_array());
      Array items;
      for (;;) {
        TARNVELDE_JSON_LET(bool more, arr.has_next());
        if (!more) break;
        TARNVELDE_JSON_LET(Value v, parse_value());
        items.push_back(std::move(v));
      }
      TARNVELDE_JSON_TRY(arr.finish());
      return Value(std::move(items));
    }
    case '{': {
      TARNVELDE_JSON_LET(ObjectReader obj, begin_object());
      Object members;
      for (;;) {
        TARNVELDE_JSON_LET(auto key, obj.next_key());
        if (!key) break;
        // The key has to be copied before the value is parsed, because its view may lie in
        // `scratch_`, which strings inside the value can overwrite.
        std::string k(*key);
        TARNVELDE_JSON_TRY(obj.colon());
        TARNVELDE_JSON_LET(Value v, parse_value());
        // A repeated key keeps its last value: {"a":1,"a":2} gives 2.
        members.insert_or_assign(std::move(k), std::move(v));
      }
      TARNVELDE_JSON_TRY(obj.finish());
      return Value(std::move(members));
    }
    default:
      if (c == '-' || is_digit(c)) {
        TARNVELDE_JSON_LET(Number n, read_number());
        return n.to_value();
      }
      return std::unexpected(peek_error("expected value"));
  }
}

// To be called after the last value: without it, "1 2" would be accepted as 1.
JsonStatus Reader::end() {
  if (!at_end()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// Builds the error for a value whose type the caller did not expect. A scalar is consumed first,
// so the position is at its end, and a malformed one yields its own syntax error instead. Arrays
// and objects are named by their opening bracket and not read.
JsonError Reader::invalid_type(std::string_view expected) {
  const int c = peek();
  std::string found;
  switch (c) {
    case -1: return peek_error(std::string(kEofValue));
    case 'n': {
      bump();
      if (auto s = parse_ident("ull"); !s) return std::move(s.error());
      found = "null";
      break;
    }
    case 't':
    case 'f': {
      bump();
      if (auto s = parse_ident(c == 't' ? "rue" : "alse"); !s) return std::move(s.error());
      found = c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"': {
      auto s = read_string_view();
      if (!s) return std::move(s.error());
      // The description is made while the view is still valid.
      found = describe_string(*s);
      break;
    }
    // The json:: qualifier is needed because the plain name would find this member function
    // instead.
    case '[': return error(json::invalid_type("sequence", expected));
    case '{': return error(json::invalid_type("map", expected));
    default:
      if (c == '-' || is_digit(c)) {
        auto n = read_number();
        if (!n) return std::move(n.error());
        found = describe_number(*n, FloatStyle::Writer);
        break;
      }
      return peek_error("expected value");
  }
  return error(json::invalid_type(found, expected));
}

// ---------------------------------------------------------------------------

JsonResult<Value> parse(std::string_view text, int depth_budget) {
  // The text must hold exactly one value; end() refuses anything left after it.
  Reader r(text, depth_budget);
  TARNVELDE_JSON_LET(Value v, r.parse_value());
  TARNVELDE_JSON_TRY(r.end());
  return v;
}

std::optional<Value> parse_number_literal(std::string_view text) {
  // Checks the first byte up front, so that text with a leading space gives nullopt.
  if (text.empty() || !(text[0] == '-' || is_digit(text[0]))) return std::nullopt;
  Reader r(text);
  auto n = r.read_number();
  // Requires the number to use up the text: "12x" stops at offset 2 of 3 and gives nullopt, as
  // does an out-of-range literal.
  if (!n || r.offset() != text.size()) return std::nullopt;
  return n->to_value();
}

}  // namespace tarnvelde::json

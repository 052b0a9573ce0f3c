#pragma once
// Streaming JSON reader over a byte string.
//
// The reader stands at a position in the input and offers the primitives that
// typed record readers need to fill structures straight from the bytes:
// whitespace, peeking, strings (decoded, with \uXXXX escapes and surrogate
// pairs), numbers (three kinds, with the literal text kept so that an f32
// field can round the text once at f32 precision), objects and arrays with
// their separators, skipping of a well-formed value, and parsing of a whole
// value tree.
//
// Nesting budget: the reader starts with a budget (128 by default). Every
// object or array that is opened through begin_object / begin_array (and so
// through parse_value and the typed readers) uses one unit until it closes,
// so at most 127 containers can be open at once; the next one fails with
// "recursion limit exceeded". skip_value takes the same budget for the
// containers it passes over, without recursion.
//
// Positions: a failure carries the line (from 1) and the column, the number
// of bytes from the start of that line to where reading stood. Errors found
// on a byte that was only looked at count that byte as read (peek_error).
//
// Every failure is final: after an error the reader must not be used again.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/error.hpp"
#include "json/value.hpp"

namespace tarnvelde::json {

template <class T>
using JsonResult = std::expected<T, JsonError>;
using JsonStatus = std::expected<void, JsonError>;

#define TARNVELDE_JSON_CAT2(a, b) a##b
#define TARNVELDE_JSON_CAT(a, b) TARNVELDE_JSON_CAT2(a, b)

// Propagates the error of an expected-returning expression; the value, if
// any, is dropped.
#define TARNVELDE_JSON_TRY(expr)                                           \
  do {                                                                     \
    auto&& tarnvelde_json_try_r_ = (expr);                                 \
    if (!tarnvelde_json_try_r_) [[unlikely]]                               \
      return std::unexpected(std::move(tarnvelde_json_try_r_.error()));    \
  } while (0)

// `TARNVELDE_JSON_LET(auto x, expr);` declares x with the value of expr, or
// returns its error. At most one per line.
#define TARNVELDE_JSON_LET(decl, expr)                                                      \
  auto TARNVELDE_JSON_CAT(tarnvelde_json_let_, __LINE__) = (expr);                          \
  if (!TARNVELDE_JSON_CAT(tarnvelde_json_let_, __LINE__)) [[unlikely]]                      \
    return std::unexpected(std::move(TARNVELDE_JSON_CAT(tarnvelde_json_let_, __LINE__).error())); \
  decl = std::move(*TARNVELDE_JSON_CAT(tarnvelde_json_let_, __LINE__))

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// A number as read: its kind, its value and its literal text.
//   U64: a non-negative integer that fits in 64 bits
//   I64: a negative integer that fits in 64 bits
//   F64: anything else (a fraction, an exponent, -0, or an integer too large
//        for 64 bits)
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f64 = 0.0;        // set for Kind::F64 by read_number (not by scan_number)
  std::string_view text;   // the literal as written, a view into the input

  bool is_integer() const noexcept { return kind != Kind::F64; }
  // The value as a tree value of its kind.
  Value to_value() const;
};

// Correctly rounded conversion of a JSON number literal. nullopt when the
// magnitude rounds beyond the type's range; a value too small for the type
// becomes zero of its sign (or the nearest subnormal).
std::optional<double> f64_from_text(std::string_view text) noexcept;
std::optional<float> f32_from_text(std::string_view text) noexcept;

class ObjectReader;
class ArrayReader;

class Reader {
 public:
  static constexpr int kDefaultDepthBudget = 128;

  // The reader borrows the input, which must outlive it.
  explicit Reader(std::string_view input, int depth_budget = kDefaultDepthBudget);
  explicit Reader(const char* input, int depth_budget = kDefaultDepthBudget)
      : Reader(std::string_view(input), depth_budget) {}
  Reader(std::string&&, int = kDefaultDepthBudget) = delete;

  std::string_view input() const noexcept { return in_; }
  std::size_t offset() const noexcept { return pos_; }
  int remaining_depth() const noexcept { return depth_; }

  // ---- bytes ----
  // Skips space, tab, line feed and carriage return.
  void skip_whitespace() noexcept {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++pos_;
    }
  }
  // Skips whitespace, then gives the next byte (0..255) without consuming
  // it, or -1 at the end of the input.
  int peek() noexcept {
    skip_whitespace();
    return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1;
  }
  // The byte at the position (no whitespace skipped), or -1 at the end.
  int peek_byte() const noexcept {
    return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1;
  }
  // Consumes one byte.
  void bump() noexcept { ++pos_; }
  // Skips whitespace; true at the end of the input.
  bool at_end() noexcept {
    skip_whitespace();
    return pos_ >= in_.size();
  }

  // ---- errors ----
  Position position_of(std::size_t offset) const noexcept;
  // At the current position.
  JsonError error(std::string message) const;
  // Counting the byte at the position as read (capped at the end).
  JsonError peek_error(std::string message) const;
  JsonError error_at(std::size_t offset, std::string message) const;

  // ---- tokens ----
  // The rest of a literal whose first byte was consumed: "ull", "rue", "alse".
  // "expected ident" on a wrong byte, "EOF while parsing a value" at the end.
  JsonStatus parse_ident(std::string_view rest);
  // Whitespace, then ':' ("expected `:`"; "EOF while parsing an object").
  JsonStatus expect_colon();
  // Whitespace, then "null" consumed: true; anything else: false, nothing
  // consumed (a misspelt null is an error).
  JsonResult<bool> take_null();

  // At '"' (after whitespace): reads and decodes a string. The view points
  // into the input or into the reader's scratch buffer and stays valid until
  // the next string is read.
  JsonResult<std::string_view> read_string_view();
  JsonResult<std::string> read_string() {
    auto s = read_string_view();
    if (!s) return std::unexpected(std::move(s.error()));
    return std::string(*s);
  }

  // At '-' or a digit (after whitespace): reads a number's literal, checks
  // its syntax and gives its kind and integer value; `f64` is left 0.
  JsonResult<Number> scan_number();
  // scan_number, and for Kind::F64 the value rounded to the nearest f64
  // ("number out of range" beyond the f64 range).
  JsonResult<Number> read_number();

  // ---- containers ----
  // At '{' (after whitespace): takes one unit of the nesting budget and
  // consumes the brace ("recursion limit exceeded" when none is left).
  JsonResult<ObjectReader> begin_object();
  // At '[': the same for an array.
  JsonResult<ArrayReader> begin_array();
  // The budget itself, for readers of other bracketed forms (the object form
  // of an enumerated value): take_depth fails at the byte looked at with
  // "recursion limit exceeded"; every successful take_depth needs one
  // give_back_depth when the form closes.
  JsonStatus take_depth();
  void give_back_depth() noexcept { ++depth_; }

  // ---- values ----
  // Skips one well-formed value after whitespace. Iterative; every open
  // container uses one unit of the nesting budget until it closes, as in a
  // typed read. Numbers are checked for syntax only.
  JsonStatus skip_value();
  // Reads one value after whitespace into a tree (the budget caps its depth;
  // a repeated key keeps the last value).
  JsonResult<Value> parse_value();
  // Only whitespace may remain: else "trailing characters".
  JsonStatus end();

  // The type error for the value at the position: "invalid type: {found},
  // expected {expected}", where a scalar found is read (and so must be
  // well-formed) to describe it, with floats in the writer's form; an array
  // or object is not entered and is reported where it starts. At the end of
  // the input: "EOF while parsing a value".
  JsonError invalid_type(std::string_view expected);

 private:
  friend class ObjectReader;
  friend class ArrayReader;

  // Scans a string after its opening quote. With `decode`, the decoded text
  // ends up in `scratch_` when it differs from the input bytes.
  JsonResult<std::string_view> scan_string(bool decode);
  JsonResult<std::uint32_t> hex_escape();
  JsonStatus skip_key_and_colon();

  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_;
  std::string scratch_;
};

// An object being read, from just after its '{'.
//
//   auto obj = r.begin_object();            // at '{'
//   while (auto key = obj->next_key(); ...) // key, then obj->colon(), then the value
//   obj->finish();                          // consumes '}'
class ObjectReader {
 public:
  explicit ObjectReader(Reader& r) noexcept : r_(&r) {}

  // The next member's key (decoded; valid until the next string read), or
  // nullopt when the object ends ('}' left in place for finish). Fails with
  // "key must be a string", "trailing comma", "expected `,` or `}`" or
  // "EOF while parsing an object". The reader stands just after the key.
  JsonResult<std::optional<std::string_view>> next_key();
  // The ':' between a key and its value.
  JsonStatus colon() { return r_->expect_colon(); }
  // Closes the object: consumes '}' and gives back the nesting unit.
  JsonStatus finish();
  // A record-level failure ("duplicate field", "missing field", ...) at the
  // place where such failures are reported: past any whitespace and past
  // the closing '}' when it is next.
  JsonError error(std::string message);

  Reader& reader() noexcept { return *r_; }

 private:
  Reader* r_;
  bool first_ = true;
};

// An array being read, from just after its '['.
class ArrayReader {
 public:
  explicit ArrayReader(Reader& r) noexcept : r_(&r) {}

  // True when an element follows (the reader stands before it); false at the
  // closing ']' (left in place for finish). Fails with "trailing comma",
  // "expected `,` or `]`" or "EOF while parsing a list".
  JsonResult<bool> has_next();
  // Closes the array: consumes ']' and gives back the nesting unit. Any
  // further element gives "trailing characters" (a ',' then ']' gives
  // "trailing comma").
  JsonStatus finish();
  // A record-level failure ("invalid length ...") at the place where such
  // failures are reported: past the closing ']' when it is next.
  JsonError error(std::string message);

  Reader& reader() noexcept { return *r_; }

 private:
  Reader* r_;
  bool first_ = true;
};

// Parses a whole input as one value: whitespace may surround it, anything
// else after it gives "trailing characters"; empty input gives "EOF while
// parsing a value".
JsonResult<Value> parse(std::string_view text, int depth_budget = Reader::kDefaultDepthBudget);

// Reads a text that must be exactly one JSON number (no whitespace), as the
// reader reads numbers; nullopt when it is not one or lies beyond the f64
// range.
std::optional<Value> parse_number_literal(std::string_view text);

}  // namespace tarnvelde::json

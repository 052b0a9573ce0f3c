/*
 * Turns the tokens of a Reader into typed fields and composes the messages for input that does not
 * fit. The number, boolean and string readers peek at the next byte first: a value of the wrong
 * type is described by Reader::invalid_type, while a fitting one is consumed and, for numbers,
 * checked against the field's range. Enumerated values take a fixed order of calls: begin_variant,
 * then the payload, then end_variant, which returns the nesting unit taken for the object form.
 * The position and budget live in the Reader alone, and the first error goes straight back to the
 * caller, after which that Reader is finished.
 */
#include "json/record.hpp"

#include <limits>

#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::json {

// ---------------------------------------------------------------------------
// Message texts

std::string quoted_literal(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (const char ch : s) {
    // Unsigned, so that bytes from 0x80 up do not turn negative where char is signed and pass the
    // `c < 0x20` test below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append("\\u{");
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out.push_back('}');
        } else {
          // Bytes from 0x80 up also land here unchanged, which keeps multi-byte UTF-8 sequences
          // whole.
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string describe_string(std::string_view s) { return "string " + quoted_literal(s); }

std::string describe_float(double v, FloatStyle style) {
  return text::cat("floating point `", style == FloatStyle::Writer ? text::json_f64(v) : text::format_f64_float(v),
                   "`");
}

std::string describe_number(const Number& n, FloatStyle style) {
  switch (n.kind) {
    case Number::Kind::U64: return text::cat("integer `", n.u64, "`");
    case Number::Kind::I64: return text::cat("integer `", n.i64, "`");
    case Number::Kind::F64: return describe_float(n.f64, style);
  }
  // Reached only if `kind` holds none of the listed enumerators.
  return {};
}

std::string describe_value(const Value& v, FloatStyle style) {
  switch (v.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::U64: return text::cat("integer `", v.as_u64(), "`");
    case Value::Type::I64: return text::cat("integer `", v.as_i64(), "`");
    case Value::Type::F64: return describe_float(v.as_f64(), style);
    case Value::Type::String: return describe_string(v.as_string());
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return {};
}

// The wording depends on the count: one name gives `a`, two give `a` or `b`, three give one of
// `a`, `b`, `c`. An empty list gives empty text, so unknown_field and unknown_variant handle that
// case before calling.
std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 2) return text::cat("`", names[0], "` or `", names[1], "`");
  if (names.size() > 2) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.append(", ");
    text::append(out, "`", names[i], "`");
  }
  return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return text::cat("invalid type: ", found, ", expected ", expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return text::cat("invalid value: ", found, ", expected ", expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return text::cat("invalid length ", n, ", expected ", expected);
}

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return text::cat("unknown field `", name, "`, there are no fields");
  return text::cat("unknown field `", name, "`, expected ", name_list(expected));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return text::cat("unknown variant `", name, "`, there are no variants");
  return text::cat("unknown variant `", name, "`, expected ", name_list(names));
}

std::string duplicate_field(std::string_view name) { return text::cat("duplicate field `", name, "`"); }

std::string missing_field(std::string_view name) { return text::cat("missing field `", name, "`"); }

std::string length_text(std::string_view record_name, std::size_t fields) {
  return text::cat(record_name, " with ", fields, fields == 1 ? " element" : " elements");
}

// ---------------------------------------------------------------------------
// Value readers

namespace {

// Takes the int from peek, so the -1 for end of input is simply not a number. A leading '+' or '.'
// does not count either.
bool at_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// An integer read for a field of range [lo, hi] (as i128-free bounds: the
// unsigned upper bound and the signed lower bound).
struct IntRange {
  // Upper bound for non-negative literals; negative ones are checked against min_i alone.
  std::uint64_t max_u;
  std::int64_t min_i;  // > 0 means negative integers are refused
  std::string_view expected;
  bool nonzero = false;
};

// Reads with read_number rather than scan_number because the error for a float needs its f64
// value. The literal's kind decides the error: for a u32 field, 4294967296 and -5 are integers
// outside the range and give "invalid value", while 1.5, -0 and integers too large for 64 bits
// arrive as F64 and give "invalid type".
JsonResult<Number> read_integer(Reader& r, const IntRange& range) {
  if (!at_number(r.peek())) return std::unexpected(r.invalid_type(range.expected));
  TARNVELDE_JSON_LET(Number n, r.read_number());
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u64 > range.max_u || (range.nonzero && n.u64 == 0))
        return std::unexpected(r.error(invalid_value(describe_number(n, FloatStyle::Writer), range.expected)));
      break;
    case Number::Kind::I64:
      if (range.min_i > 0 || n.i64 < range.min_i)
        return std::unexpected(r.error(invalid_value(describe_number(n, FloatStyle::Writer), range.expected)));
      break;
    case Number::Kind::F64:
      return std::unexpected(r.error(invalid_type(describe_number(n, FloatStyle::Writer), range.expected)));
  }
  return n;
}

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// Converts the literal text directly, so the value is rounded once, at f32 precision. Integer
// literals such as 3 are accepted too, since the kind is not looked at.
JsonResult<float> read_f32(Reader& r) {
  if (!at_number(r.peek())) return std::unexpected(r.invalid_type("f32"));
  TARNVELDE_JSON_LET(Number n, r.scan_number());
  const auto v = f32_from_text(n.text);
  if (!v) return std::unexpected(r.error("number out of range"));
  return *v;
}

// Rounds twice, first to f64 and then to f32, which can differ from read_f32 in the last bit. For
// 1.0000000596046447753906251, just above the midpoint between 1 and the next f32, the f64 step
// lands exactly on the midpoint and the tie then goes to 1.0, where read_f32 gives the next f32
// up.
JsonResult<float> read_f32_via_f64(Reader& r) {
  if (!at_number(r.peek())) return std::unexpected(r.invalid_type("f32"));
  TARNVELDE_JSON_LET(Number n, r.scan_number());
  const auto v = f64_from_text(n.text);
  if (!v) return std::unexpected(r.error("number out of range"));
  return static_cast<float>(*v);
}

JsonResult<double> read_f64(Reader& r) {
  if (!at_number(r.peek())) return std::unexpected(r.invalid_type("f64"));
  TARNVELDE_JSON_LET(Number n, r.scan_number());
  // scan_number leaves n.f64 at 0, so the value has to come from the text.
  const auto v = f64_from_text(n.text);
  if (!v) return std::unexpected(r.error("number out of range"));
  return *v;
}

JsonResult<std::uint32_t> read_u32(Reader& r) {
  // A min_i of 1 refuses every negative integer, so a success is always Kind::U64 and n.u64 holds
  // the value, at most the u32 maximum.
  TARNVELDE_JSON_LET(Number n, read_integer(r, {std::numeric_limits<std::uint32_t>::max(), 1, "u32"}));
  return static_cast<std::uint32_t>(n.u64);
}

JsonResult<std::int32_t> read_i32(Reader& r) {
  TARNVELDE_JSON_LET(Number n,
                     read_integer(r, {static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()),
                                      std::numeric_limits<std::int32_t>::min(), "i32"}));
  // Only the member matching the kind is filled in; read_integer has already kept both within i32,
  // so neither cast loses anything.
  return n.kind == Number::Kind::U64 ? static_cast<std::int32_t>(n.u64) : static_cast<std::int32_t>(n.i64);
}

JsonResult<std::uint64_t> read_usize(Reader& r) {
  TARNVELDE_JSON_LET(Number n, read_integer(r, {kU64Max, 1, "usize"}));
  return n.u64;
}

JsonResult<std::uint64_t> read_u64(Reader& r) {
  TARNVELDE_JSON_LET(Number n, read_integer(r, {kU64Max, 1, "u64"}));
  return n.u64;
}

JsonResult<std::uint64_t> read_nonzero_usize(Reader& r) {
  TARNVELDE_JSON_LET(Number n, read_integer(r, {kU64Max, 1, "a nonzero usize", true}));
  return n.u64;
}

JsonResult<bool> read_bool(Reader& r) {
  const int c = r.peek();
  if (c == 't' || c == 'f') {
    // parse_ident expects the first letter to be consumed already.
    r.bump();
    TARNVELDE_JSON_TRY(r.parse_ident(c == 't' ? "rue" : "alse"));
    return c == 't';
  }
  return std::unexpected(r.invalid_type("a boolean"));
}

JsonResult<std::string> read_string(Reader& r) {
  if (r.peek() != '"') return std::unexpected(r.invalid_type("a string"));
  return r.read_string();
}

// Both null and zero become nullopt. Zero here includes -0.0, which compares equal to 0.0, and
// literals too small for f64, such as 1e-400.
JsonResult<std::optional<double>> read_optional_nonzero_f64(Reader& r) {
  TARNVELDE_JSON_LET(bool null, r.take_null());
  if (null) return std::optional<double>();
  TARNVELDE_JSON_LET(double v, read_f64(r));
  if (v == 0.0) return std::optional<double>();
  return std::optional<double>(v);
}

JsonResult<std::vector<float>> read_f32_array(Reader& r) { return read_vector<read_f32>(r); }
JsonResult<std::vector<float>> read_f32_array_via_f64(Reader& r) { return read_vector<read_f32_via_f64>(r); }
JsonResult<std::vector<double>> read_f64_array(Reader& r) { return read_vector<read_f64>(r); }
JsonResult<std::vector<std::uint32_t>> read_u32_array(Reader& r) { return read_vector<read_u32>(r); }
JsonResult<std::vector<std::uint64_t>> read_usize_array(Reader& r) { return read_vector<read_usize>(r); }

JsonResult<std::optional<bool>> next_bool(ArrayReader& a) { return next(a, read_bool); }

// ---------------------------------------------------------------------------
// Enumerated values

namespace {

// Gives the index of the first matching name. On failure the message is built at once, while the
// view of the name is still valid, and the position is just after the closing quote.
JsonResult<std::size_t> variant_name(Reader& r, std::span<const std::string_view> names) {
  TARNVELDE_JSON_LET(std::string_view name, r.read_string_view());
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::unexpected(r.error(unknown_variant(name, names)));
}

}  // namespace

// Accepts "A" or {"A": payload} and tells them apart by `bare`. After the object form the reader
// stands past the colon with one nesting unit held, so the caller reads the payload and then calls
// end_variant.
JsonResult<VariantTag> begin_variant(Reader& r, std::span<const std::string_view> names) {
  const int c = r.peek();
  if (c == '"') {
    TARNVELDE_JSON_LET(std::size_t i, variant_name(r, names));
    return VariantTag{i, true};
  }
  if (c == '{') {
    // Taken before the brace is consumed, since a depth failure is reported at the byte looked at.
    // Later errors need not give the unit back, as a failed reader is not used again.
    TARNVELDE_JSON_TRY(r.take_depth());
    r.bump();
    if (r.peek() != '"') return std::unexpected(r.invalid_type("variant identifier"));
    TARNVELDE_JSON_LET(std::size_t i, variant_name(r, names));
    TARNVELDE_JSON_TRY(r.expect_colon());
    return VariantTag{i, false};
  }
  if (c < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
  return std::unexpected(r.peek_error("expected value"));
}

// Does nothing for the bare form, which took no unit. The object form must hold exactly one
// member: in {"A":1,"B":2} the comma after 1 gives "expected value".
JsonStatus end_variant(Reader& r, const VariantTag& tag) {
  if (tag.bare) return {};
  const int c = r.peek();
  if (c == '}') {
    r.bump();
    r.give_back_depth();
    return {};
  }
  if (c < 0) return std::unexpected(r.error("EOF while parsing an object"));
  return std::unexpected(r.error("expected value"));
}

JsonStatus read_unit(Reader& r) {
  TARNVELDE_JSON_LET(bool null, r.take_null());
  if (null) return {};
  return std::unexpected(r.invalid_type("unit"));
}

// "A" and {"A":null} give the same index; any other payload is a type error.
JsonResult<std::size_t> read_unit_variant(Reader& r, std::span<const std::string_view> names) {
  TARNVELDE_JSON_LET(VariantTag tag, begin_variant(r, names));
  if (!tag.bare) {
    TARNVELDE_JSON_TRY(read_unit(r));
    TARNVELDE_JSON_TRY(end_variant(r, tag));
  }
  return tag.index;
}

// For a variant that needs a payload but came as a bare name. It consumes nothing and reports at
// the current position, so call it before reading further.
JsonError bare_variant_error(const Reader& r, std::string_view expected) {
  return r.error(invalid_type("unit variant", expected));
}

}  // namespace tarnvelde::json

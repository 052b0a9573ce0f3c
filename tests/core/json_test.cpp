/*
 * Pins down a JSON layer in both directions: text through Reader into a Value tree, plain C++
 * values or structs described by a RecordLayout, and back to text through Writer. Many tests are
 * tables of input and expected text run by one loop, where outcome turns a result into "<ok>" or
 * its message so that success and failure compare as strings. Positions in messages follow one
 * rule: lines count from 1, and the column is the number of bytes consumed on that line, so it is
 * 0 before the first byte. Nesting draws on a budget held by the Reader, which closed containers
 * must give back.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::json {
namespace {

std::string text_of(const JsonError& e) { return e.to_string(); }

// Drops the value and keeps the verdict, which lets readers of different result types share one
// table of expected strings.
template <class T>
std::string outcome(const JsonResult<T>& r) {
  return r ? std::string("<ok>") : r.error().to_string();
}

// Runs `read` over `input` and then requires the end of the input.
template <class F>
auto read_all(std::string_view input, F&& read) {
  Reader r(input);
  auto v = read(r);
  if (v) {
    // A good value followed by more text still has to fail. The error is wrapped in the reader's
    // own result type, so callers see one kind of result for both failures.
    if (auto e = r.end(); !e) return decltype(v)(std::unexpected(e.error()));
  }
  return v;
}

// Copies the bytes so that floats can be compared exactly: == treats 0.0 and -0.0 as equal, their
// bits differ.
std::uint32_t bits_of(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
std::uint64_t bits_of(double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}

// ---------------------------------------------------------------------------

TEST(JsonReader, SyntaxErrorsWithPositions) {
  // The column points at the byte that settles the error: the 2 in `[1 2]` is byte 4. When input
  // ends early it is the number of bytes read. A first letter commits the reader to a literal, so
  // `nulx` fails at its fourth byte, not its first. A number out of range is reported after its
  // last digit, and malformed UTF-8 at the first byte of the bad sequence, so a \xc3 followed by
  // `(` gives column 2, not 3.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("a\qb")", "invalid escape at line 1 column 4"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3(\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},      // overlong
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"trux", "expected ident at line 1 column 4"},
      {"[fals]", "expected ident at line 1 column 6"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[\n1,\n2,\nx]", "expected value at line 4 column 1"},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
  };
  for (const auto& [input, want] : cases) {
    const auto r = parse(input);
    EXPECT_EQ(outcome(r), want) << "input: " << input;
  }
}

TEST(JsonReader, AcceptsWellFormedValues) {
  // The right side is the compact text of the parsed tree, so it also shows what parsing
  // normalises: keys are sorted, the last of two equal keys wins, `\/` becomes a plain slash, and
  // 1E2 is a float printed as 100.0. A number too small for a double becomes a zero with its sign
  // kept, whereas one too large is an error.
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\n[ 1 , -2 , 3.5 ] \n", "[1,-2,3.5]"},
      {R"({"b":{"c":[]},"a":{}})", R"({"a":{},"b":{"c":[]}})"},
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u0041\u00e9\u20ac\uD83D\uDE00")", "\"A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {R"("\u0000")", R"("\u0000")"},
      {"[true,false,null]", "[true,false,null]"},
      {"[0,-0,0.0,1E2,1e-2,2.50]", "[0,-0.0,0.0,100.0,0.01,2.5]"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
  };
  for (const auto& [input, want] : cases) {
    const auto r = parse(input);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(r) << input << ": " << r.error().to_string();
    EXPECT_EQ(to_compact(*r), want) << input;
  }
}

TEST(JsonReader, NumberKinds) {
  struct Case {
    const char* text;
    Value want;
  };
  // The spelling decides the kind. Digits alone give an unsigned integer, or a signed one after a
  // minus; a point or an exponent gives a float, so 1e2 is not an integer. Integers that do not
  // fit fall back to a float: 18446744073709551616 is one more than the largest unsigned 64-bit
  // value.
  const Case cases[] = {
      {"4", Value(std::uint64_t{4})},
      {"4.0", Value(4.0)},
      {"-1", Value(std::int64_t{-1})},
      {"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"1e2", Value(100.0)},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.text);
    ASSERT_TRUE(r) << c.text;
    // Checked apart from the value, so a failure says whether the kind or the number is wrong.
    EXPECT_EQ(r->type(), c.want.type()) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // -0 is not a negative integer: it stays a float with its sign.
  const auto z = parse("-0");
  ASSERT_TRUE(z && z->is_f64());
  // The sign bit has to be read directly because -0.0 == 0.0.
  EXPECT_TRUE(std::signbit(z->as_f64()));
  // Equality respects the kind.
  EXPECT_NE(*parse("4"), *parse("4.0"));
  EXPECT_NE(Value(std::uint64_t{1}), Value(true));
  EXPECT_EQ(*parse("[1,{\"a\":null}]"), *parse(" [ 1 , { \"a\" : null } ] "));
  EXPECT_NE(*parse("[1,2]"), *parse("[1,2.0]"));
}

TEST(JsonReader, ObjectKeysInByteOrder) {
  const auto r = parse("{\"a\":1,\"\xc3\xa9\":2,\"B\":3,\"\":4}");
  ASSERT_TRUE(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r->as_object()) keys.push_back(k);
  // Keys compare as raw bytes: the empty key comes first, then B (0x42), a (0x61) and the two-byte
  // letter starting with 0xC3. Upper case therefore sorts before lower case.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "\xc3\xa9"}));
  ASSERT_NE(r->find("B"), nullptr);
  // Value(3) is built from a signed int yet must equal a parsed 3, so non-negative integers share
  // one kind whatever type they came from.
  EXPECT_EQ(*r->find("B"), Value(3));
  EXPECT_EQ(r->find("b"), nullptr);
}

TEST(JsonReader, NestingBudget) {
  const auto nested = [](int n, char open, const std::string& inner, char close) {
    return std::string(static_cast<std::size_t>(n), open) + inner + std::string(static_cast<std::size_t>(n), close);
  };
  // 127 open containers are allowed and the next one is refused at its own bracket, hence column
  // 128.
  EXPECT_TRUE(parse(nested(127, '[', "", ']')));
  EXPECT_EQ(outcome(parse(nested(128, '[', "", ']'))), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each `{"a":` takes 5 bytes, so 127 of them fill 635 bytes and the refused bracket is byte 636.
  // Objects and arrays draw on the same budget.
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  EXPECT_TRUE(parse(objects + "1" + std::string(127, '}')));
  EXPECT_EQ(outcome(parse(objects + "[1]" + std::string(127, '}'))),
            text::cat("recursion limit exceeded at line 1 column ", 127 * 5 + 1));
  // Closed containers give their unit back: siblings do not add up.
  std::string wide = "[";
  // 300 siblings of depth 100 open 30000 arrays in total, but no more than 101 at once, counting
  // the outer one.
  for (int i = 0; i < 300; ++i) wide += (i ? "," : "") + nested(100, '[', "", ']');
  EXPECT_TRUE(parse(wide + "]"));
  // A smaller budget for embedded readers.
  EXPECT_EQ(outcome(parse("[[1]]", 2)), "recursion limit exceeded at line 1 column 2");
}

TEST(JsonReader, SkipTakesTheBudgetAndChecksSyntax) {
  // Skipping is iterative but keeps the nesting limit of every other read.
  {
    const std::string nested = std::string(127, '[') + std::string(127, ']');
    Reader r(nested);
    EXPECT_TRUE(r.skip_value());
    EXPECT_TRUE(r.end());
    // The skip has to return every unit it took, or later reads from the same Reader would fail
    // too early.
    EXPECT_EQ(r.remaining_depth(), Reader::kDefaultDepthBudget);
  }
  {
    // Far deeper than the limit: the skip must stop at bracket 128 and report it, without working
    // through the other brackets.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    Reader r(deep);
    auto s = r.skip_value();
    ASSERT_FALSE(s);
    EXPECT_EQ(text_of(s.error()), "recursion limit exceeded at line 1 column 128");
  }
  // Skipping gives the same messages and columns as parsing for bad syntax. The difference is in
  // numbers: their form is checked but not their size, so `1e999999` passes here while parse would
  // call it out of range.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":[1,{"b":[true,null,"x\n",-1.5e3]}],"c":{}} )", "<ok>"},
      {"[1e999999, 123456789012345678901234567890]", "<ok>"},  // no range check while skipping
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[[1]", "EOF while parsing a list at line 1 column 4"},
      {R"({"a":{)", "EOF while parsing an object at line 1 column 6"},
      {R"({3:1})", "key must be a string at line 1 column 2"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[\"\\x\"]", "invalid escape at line 1 column 4"},
      {"[\"a\xff\"]", "invalid unicode code point at line 1 column 4"},
      {"]", "expected value at line 1 column 1"},
  };
  for (const auto& [input, want] : cases) {
    Reader r(input);
    auto s = r.skip_value();
    // The end is checked only after a successful skip, so the first error is the one reported.
    // Trailing white space is accepted, as the first case shows.
    if (s) s = r.end();
    EXPECT_EQ(s ? std::string("<ok>") : text_of(s.error()), want) << input;
  }
}

TEST(JsonReader, NumberLiteralText) {
  // The whole text has to be one number. Spaces on either side, other characters, an empty text
  // and a value out of range all give nullopt, with no message.
  EXPECT_EQ(parse_number_literal("12"), Value(12));
  EXPECT_EQ(parse_number_literal("-3"), Value(-3));
  EXPECT_EQ(parse_number_literal("1.5e1"), Value(15.0));
  EXPECT_EQ(parse_number_literal("abc"), std::nullopt);
  EXPECT_EQ(parse_number_literal("12 "), std::nullopt);
  EXPECT_EQ(parse_number_literal(" 12"), std::nullopt);
  EXPECT_EQ(parse_number_literal("1e400"), std::nullopt);
  EXPECT_EQ(parse_number_literal(""), std::nullopt);
  Reader r("  -12.50e1,");
  // peek passes over the leading spaces and shows the next byte without consuming it.
  ASSERT_EQ(r.peek(), '-');
  const auto n = r.read_number();
  ASSERT_TRUE(n);
  // The literal is kept exactly as written, including the trailing zero, next to its value as a
  // double. The comma stays unread for whoever comes next.
  EXPECT_EQ(n->text, "-12.50e1");
  EXPECT_EQ(n->f64, -125.0);
  EXPECT_EQ(r.peek(), ',');
}

// ---------------------------------------------------------------------------

TEST(JsonValueReaders, F32IsRoundedOnceFromTheText) {
  // Exactly between 1 and the next f32 up, plus a tiny excess: rounding to
  // f64 first lands on the midpoint, which then rounds to even (1.0).
  const std::string text = "1.000000059604644775390625001";
  // The excess of 1e-27 is far below the spacing of doubles near 1, about 2.2e-16, so the route
  // through f64 loses it. Rounded straight from the text, the value lies above the midpoint and
  // goes up to 1 + 2^-23.
  const auto direct = read_all(text, read_f32);
  const auto widened = read_all(text, read_f32_via_f64);
  ASSERT_TRUE(direct && widened);
  EXPECT_EQ(*direct, std::nextafter(1.0f, 2.0f));
  EXPECT_EQ(*widened, 1.0f);
  // The standard library's double conversion followed by a cast gives the same 1.0, which confirms
  // the effect of rounding twice.
  EXPECT_EQ(static_cast<float>(std::stod(text)), 1.0f);

  EXPECT_EQ(outcome(read_all("1e39", read_f32)), "number out of range at line 1 column 4");
  EXPECT_EQ(outcome(read_all("-1e39", read_f32)), "number out of range at line 1 column 5");
  EXPECT_EQ(*read_all("3.4028235e+38", read_f32), FLT_MAX);
  EXPECT_EQ(*read_all("3.4028235677973366e38", read_f32), FLT_MAX);  // below the rounding boundary
  // The midpoint between FLT_MAX and 2^128 is about 3.40282356779733661637e38. The literal above
  // ends just below it and still rounds to FLT_MAX; this one ends just above it and is refused.
  EXPECT_EQ(outcome(read_all("3.4028235677973367e38", read_f32)), "number out of range at line 1 column 21");
  // 2^24 + 1 lies halfway between two floats, and the tie goes to the even one.
  EXPECT_EQ(*read_all("16777217", read_f32), 16777216.0f);
  // Values too small for f32 become zero and are not refused; the next check shows that the sign
  // survives.
  EXPECT_EQ(*read_all("1e-50", read_f32), 0.0f);
  EXPECT_TRUE(std::signbit(*read_all("-1e-50", read_f32)));
  EXPECT_EQ(*read_all("1.4e-45", read_f32), std::numeric_limits<float>::denorm_min());
  // Through f64 a value beyond the f32 range becomes an infinity.
  EXPECT_EQ(*read_all("1e39", read_f32_via_f64), std::numeric_limits<float>::infinity());
  // The range check on this route is that of f64, so an error needs a literal too large for a
  // double.
  EXPECT_EQ(outcome(read_all("1e400", read_f32_via_f64)), "number out of range at line 1 column 5");
}

TEST(JsonValueReaders, KindAndRangeRefusals) {
  using F = std::string (*)(std::string_view);
  // These lambdas capture nothing, so they convert to the plain function pointer F. That lets
  // readers with different result types sit in one table.
  const auto u32 = [](std::string_view s) { return outcome(read_all(s, read_u32)); };
  const auto i32 = [](std::string_view s) { return outcome(read_all(s, read_i32)); };
  const auto usize = [](std::string_view s) { return outcome(read_all(s, read_usize)); };
  const auto nonzero = [](std::string_view s) { return outcome(read_all(s, read_nonzero_usize)); };
  const auto f32 = [](std::string_view s) { return outcome(read_all(s, read_f32)); };
  const auto f64 = [](std::string_view s) { return outcome(read_all(s, read_f64)); };
  const auto boolean = [](std::string_view s) { return outcome(read_all(s, read_bool)); };
  const auto str = [](std::string_view s) { return outcome(read_all(s, read_string)); };
  const auto f32s = [](std::string_view s) { return outcome(read_all(s, read_f32_array)); };
  struct Case {
    F read;
    const char* input;
    const char* want;
  };
  // Two kinds of refusal are told apart. A value of the right kind that does not fit is an
  // "invalid value", such as -1 for an unsigned type; another kind is an "invalid type", even 2.0,
  // which has no fraction. Scalars are read in full before they are refused, so the column is
  // their end. Arrays and maps are refused before their bracket is consumed, so `[1]` reports
  // column 0.
  const Case cases[] = {
      {u32, "4294967295", "<ok>"},
      {u32, "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {u32, "-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {u32, "2.5", "invalid type: floating point `2.5`, expected u32 at line 1 column 3"},
      {u32, "1e400", "number out of range at line 1 column 5"},
      {u32, "\"7\"", "invalid type: string \"7\", expected u32 at line 1 column 3"},
      {i32, "-2147483648", "<ok>"},
      {i32, "-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {i32, "2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {usize, "18446744073709551615", "<ok>"},
      {usize, "2.0", "invalid type: floating point `2.0`, expected usize at line 1 column 3"},
      {usize, "-1", "invalid value: integer `-1`, expected usize at line 1 column 2"},
      {usize, "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e+19`, expected usize at line 1 column 20"},
      {usize, "1e-7", "invalid type: floating point `1e-7`, expected usize at line 1 column 4"},
      {usize, "[1]", "invalid type: sequence, expected usize at line 1 column 0"},
      {usize, " {}", "invalid type: map, expected usize at line 1 column 1"},
      {usize, "", "EOF while parsing a value at line 1 column 0"},
      {nonzero, "0", "invalid value: integer `0`, expected a nonzero usize at line 1 column 1"},
      {nonzero, "3", "<ok>"},
      {f32, "null", "invalid type: null, expected f32 at line 1 column 4"},
      {f32, "nul", "EOF while parsing a value at line 1 column 3"},
      {f64, "true", "invalid type: boolean `true`, expected f64 at line 1 column 4"},
      {f64, "1e309", "number out of range at line 1 column 5"},
      {f64, "-7", "<ok>"},
      {boolean, "1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {boolean, "false", "<ok>"},
      {str, "false", "invalid type: boolean `false`, expected a string at line 1 column 5"},
      {str, "\"a\\u00e9\"", "<ok>"},
      {f32s, "[]", "<ok>"},
      {f32s, "null", "invalid type: null, expected a sequence at line 1 column 4"},
      {f32s, "[1,\"x\"]", "invalid type: string \"x\", expected f32 at line 1 column 6"},
      {f32s, "[1,2,]", "trailing comma at line 1 column 6"},
      {f32s, "[1,2", "EOF while parsing a list at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.want) << c.input;

  EXPECT_EQ(*read_all("[0, 4294967295]", read_u32_array), (std::vector<std::uint32_t>{0, 4294967295u}));
  EXPECT_EQ(*read_all("[1, 2.5, -3e2]", read_f64_array), (std::vector<double>{1.0, 2.5, -300.0}));
  // For 0.1 both routes give the same f32; they part only for texts very close to a midpoint, as
  // in the rounding test above.
  EXPECT_EQ(*read_all("[0.1]", read_f32_array), (std::vector<float>{0.1f}));
  EXPECT_EQ(*read_all("[0.1]", read_f32_array_via_f64), (std::vector<float>{0.1f}));
  EXPECT_EQ(*read_all(" -12 ", read_i32), -12);
  EXPECT_EQ(*read_all("\"a\\u00e9\"", read_string), "a\xc3\xa9");
}

TEST(JsonValueReaders, OptionalNonzeroAndNullable) {
  // The star opens the result and leaves an optional. null and zero of either sign both mean "not
  // set" here, so a caller cannot tell them apart.
  EXPECT_EQ(*read_all("null", read_optional_nonzero_f64), std::nullopt);
  EXPECT_EQ(*read_all("0", read_optional_nonzero_f64), std::nullopt);
  EXPECT_EQ(*read_all("-0.0", read_optional_nonzero_f64), std::nullopt);
  EXPECT_EQ(*read_all("2", read_optional_nonzero_f64), std::optional<double>(2.0));
  EXPECT_EQ(outcome(read_all("\"x\"", read_optional_nonzero_f64)),
            "invalid type: string \"x\", expected f64 at line 1 column 3");
  EXPECT_EQ(*read_all("null", nullable<read_usize>), std::nullopt);
  EXPECT_EQ(*read_all("7", nullable<read_usize>), std::optional<std::uint64_t>(7));
  // The letter n is taken as the start of null, so the text fails at its second byte as a bad
  // literal and does not reach read_usize.
  EXPECT_EQ(outcome(read_all("nil", nullable<read_usize>)), "expected ident at line 1 column 2");
}

TEST(JsonValueReaders, ArrayPositions) {
  Reader r("[true, false]");
  ASSERT_EQ(r.peek(), '[');
  auto arr = r.begin_array();
  ASSERT_TRUE(arr);
  EXPECT_EQ(*next_bool(*arr), std::optional<bool>(true));
  EXPECT_EQ(*next_bool(*arr), std::optional<bool>(false));
  // An empty optional inside a successful result marks the end of the array, which is different
  // from an error. finish is called after that.
  EXPECT_EQ(*next_bool(*arr), std::nullopt);
  EXPECT_TRUE(arr->finish());
  EXPECT_TRUE(r.end());
  // The array must have given its nesting unit back by the time it is finished.
  EXPECT_EQ(r.remaining_depth(), Reader::kDefaultDepthBudget);

  Reader bad("[1]");
  bad.peek();
  auto a2 = bad.begin_array();
  EXPECT_EQ(outcome(next_bool(*a2)), "invalid type: integer `1`, expected a boolean at line 1 column 2");
}

TEST(JsonValueReaders, UnitVariants) {
  constexpr std::string_view kNames[] = {"normal", "logistic", "extreme"};
  // Reads a choice that carries no content and returns its index in kNames. It may be written as a
  // bare string or as an object with that name as its one key and null as its value.
  const auto read = [&](std::string_view s) { return read_all(s, [&](Reader& r) { return read_unit_variant(r, kNames); }); };
  EXPECT_EQ(*read("\"logistic\""), 1u);
  EXPECT_EQ(*read(" { \"extreme\" : null } "), 2u);
  // The object form takes exactly one entry. In `{"normal":null,"x":null}` the second entry is
  // refused at column 14, the end of the first null, before the comma is consumed. A number as key
  // gets a message of its own here, not the general one about string keys.
  const std::pair<std::string, std::string> cases[] = {
      {"\"bogus\"", "unknown variant `bogus`, expected one of `normal`, `logistic`, `extreme` at line 1 column 7"},
      {R"({"extreme":1})", "invalid type: integer `1`, expected unit at line 1 column 12"},
      {R"({"normal":null,"x":null})", "expected value at line 1 column 14"},
      {R"({3:null})", "invalid type: integer `3`, expected variant identifier at line 1 column 2"},
      {R"({"normal" null})", "expected `:` at line 1 column 11"},
      {R"({"normal":null)", "EOF while parsing an object at line 1 column 14"},
      {"3", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(outcome(read(input)), want) << input;

  // A variant with content given as a bare string.
  constexpr std::string_view kSde[] = {"variance_exploding", "variance_preserving"};
  // begin_variant accepts a bare name and marks it as bare. The caller, which needs content, then
  // asks for the matching error; column 21 is the 19 letters and two quotes.
  Reader r("\"variance_preserving\"");
  const auto tag = begin_variant(r, kSde);
  ASSERT_TRUE(tag && tag->bare);
  EXPECT_EQ(text_of(bare_variant_error(r, "struct variant")),
            "invalid type: unit variant, expected struct variant at line 1 column 21");
}

// ---------------------------------------------------------------------------

struct Rec {
  std::vector<float> trees;
  // The defaults are values that the inputs do not use, so a field the reader left alone can be
  // recognised.
  double rate = -1.0;
  std::optional<std::uint64_t> best;
  std::string name = "none";
  bool flag = false;
  Value extra;
};

// The table order is also the position of each field in the array form, so moving a row changes
// which arrays are accepted. Required fields must be given in both forms. OptionalInObject fields
// may be missing from an object, but an array has to reach them. Optional fields may be missing
// from both and then keep the struct's default. `into` ties a member to the reader that fills it.
constexpr Field<Rec> kRecFields[] = {
    {"trees", Absence::Required, into<&Rec::trees, read_f32_array>},
    {"rate", Absence::Required, into<&Rec::rate, read_f64>},
    {"best", Absence::OptionalInObject, into<&Rec::best, nullable<read_usize>>},
    {"name", Absence::Optional, into<&Rec::name, read_string>},
    {"flag", Absence::Required, into<&Rec::flag, read_bool>},
    {"extra", Absence::Optional, [](Reader& r, Rec& out) -> JsonStatus {
       // On failure the macro returns the error from the lambda, so success is the one way to
       // reach the return below.
       TARNVELDE_JSON_LET(out.extra, r.parse_value());
       return {};
     }},
};
// The text is what messages name as the expected type.
constexpr RecordLayout<Rec> kRec{"struct Rec", kRecFields};

JsonResult<Rec> read_rec(std::string_view text) {
  Rec rec;
  // An error returns from here and the partly filled record is dropped, so callers get a whole Rec
  // or none.
  TARNVELDE_JSON_TRY(read_whole_record(text, kRec, rec));
  return rec;
}

TEST(JsonRecord, ObjectAndArrayForms) {
  // Keys may come in any order, and the unknown key zz is skipped together with its nested value.
  // best and name are absent and keep their defaults.
  const auto a = read_rec(R"({"flag":true,"zz":{"q":[1,{"r":null}]},"trees":[1,2.5],"rate":3})");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->trees, (std::vector<float>{1.0f, 2.5f}));
  EXPECT_EQ(a->rate, 3.0);
  EXPECT_EQ(a->best, std::nullopt);
  EXPECT_EQ(a->name, "none");
  EXPECT_TRUE(a->flag);

  // Fields are matched by position. Five of the six are given, which is enough because the last
  // one is Optional.
  const auto b = read_rec(" [ [0.5] , 2 , 9 , \"n\" , false ] \n");
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(b->best, std::optional<std::uint64_t>(9));
  EXPECT_EQ(b->name, "n");
  EXPECT_FALSE(b->flag);

  // Keys are decoded before they are compared.
  const auto c = read_rec(R"({"tr\u0065es":[],"rate":1,"flag":false,"name":"x"})");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->name, "x");
}

TEST(JsonRecord, RuleViolations) {
  // The first problem in text order wins: `{"best":-1}` complains about -1, though required fields
  // are missing too. Missing fields are judged at the closing brace and named in table order, and
  // a duplicate is reported right after its key, before its value. For arrays the length in the
  // message is the index of the first position that had to be given: `[[1],2,7]` has three
  // elements but reports 4, because position 3 (name) may be left out and position 4 (flag) may
  // not.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `trees` at line 1 column 2"},
      {"{ }  ", "missing field `trees` at line 1 column 3"},
      {R"({"flag":true})", "missing field `trees` at line 1 column 13"},
      {R"({"trees":[],"rate":1})", "missing field `flag` at line 1 column 21"},
      {R"({"trees":[],"trees":[]})", "duplicate field `trees` at line 1 column 19"},
      {R"({"rate":1, "rate" :2})", "duplicate field `rate` at line 1 column 18"},
      {R"({"Rate":1})", "missing field `trees` at line 1 column 10"},  // case matters: skipped
      {R"({"trees":[1,null]})", "invalid type: null, expected f32 at line 1 column 16"},
      {R"({"trees":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
      {R"({"rate":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 11"},
      {R"({"best":-1})", "invalid value: integer `-1`, expected usize at line 1 column 10"},
      {R"({"best":2.0})", "invalid type: floating point `2.0`, expected usize at line 1 column 11"},
      {R"({"trees":[],"rate":1,"flag":true,})", "trailing comma at line 1 column 34"},
      {R"({"zz":[1,],"trees":[]})", "trailing comma at line 1 column 10"},
      {R"({"zz":{"a" 1}})", "expected `:` at line 1 column 12"},
      {R"({"zz":tru})", "expected ident at line 1 column 10"},
      {R"({"trees":[],"rate":1,"flag":true} x)", "trailing characters at line 1 column 35"},
      {"3", "invalid type: integer `3`, expected struct Rec at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct Rec at line 1 column 3"},
      {"null", "invalid type: null, expected struct Rec at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      // Array form: a short array names the first position that must be given.
      {"[[1],2,null,\"n\"]", "invalid length 4, expected struct Rec with 6 elements at line 1 column 16"},
      {"[[1],2]", "invalid length 2, expected struct Rec with 6 elements at line 1 column 7"},
      {"[[1],2,7]", "invalid length 4, expected struct Rec with 6 elements at line 1 column 9"},
      {"[]", "invalid length 0, expected struct Rec with 6 elements at line 1 column 2"},
      {"[[1],2,null,\"n\",true,{},5]", "trailing characters at line 1 column 25"},
      {"[[1],2,null,\"n\",true,{},]", "trailing comma at line 1 column 25"},
      {"[[1],2,null,\"n\",true,]", "trailing comma at line 1 column 22"},
      {"[[1],2,null,\"n\",true", "EOF while parsing a list at line 1 column 20"},
      {"[[1],2,null,\"n\",true,{}", "EOF while parsing a list at line 1 column 23"},
      {"[[1],2,null,\"n\",true]", "<ok>"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(outcome(read_rec(input)), want) << input;
}

TEST(JsonRecord, NestingBudgetAndSkipping) {
  // The record holds one unit; a tree value under it may open 126 more.
  const auto with_extra = [](int depth) {
    return R"({"trees":[],"rate":1,"flag":true,"extra":)" + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}";
  };
  EXPECT_EQ(outcome(read_rec(with_extra(126))), "<ok>");
  EXPECT_EQ(outcome(read_rec(with_extra(127))), "recursion limit exceeded at line 1 column 168");
  // A skipped value takes the same budget.
  const auto skipped = [](int depth) {
    return R"({"zz":)" + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + R"(,"trees":[],"rate":1,"flag":true})";
  };
  EXPECT_EQ(outcome(read_rec(skipped(126))), "<ok>");
  EXPECT_EQ(outcome(read_rec(skipped(3000))), "recursion limit exceeded at line 1 column 133");
  // The array form of the f32 field inside the record also counts.
  std::string outer;
  for (int i = 0; i < 126; ++i) outer += "[";
  const std::string input = outer + R"({"trees":[],"rate":1,"flag":true})";
  Reader r(input);
  // Opens 126 arrays and does not finish them, so their units stay taken. The record takes one
  // more, which leaves none for the array under trees: its bracket is byte 126 + 10 = 136.
  for (int i = 0; i < 126; ++i) {
    ASSERT_EQ(r.peek(), '[');
    ASSERT_TRUE(r.begin_array());
  }
  Rec rec;
  EXPECT_EQ(text_of(read_record(r, kRec, rec).error()), "recursion limit exceeded at line 1 column 136");
}

// Leaf and Tree test records inside records. Leaf's layout has to be defined before Tree's table,
// which uses it as a template argument.
struct Leaf {
  std::int32_t id = 0;
  float w = 0.0f;
};
struct Tree {
  std::vector<Leaf> leaves;
  std::optional<Leaf> root;
  Leaf last;
};
constexpr Field<Leaf> kLeafFields[] = {
    {"id", Absence::Required, into<&Leaf::id, read_i32>},
    {"w", Absence::Optional, into<&Leaf::w, read_f32>},
};
constexpr RecordLayout<Leaf> kLeaf{"struct Leaf", kLeafFields};
// Three ways to nest a record: a list read in a loop, one that may be null, and one that must be a
// record when present.
constexpr Field<Tree> kTreeFields[] = {
    {"leaves", Absence::Required,
     [](Reader& r, Tree& t) -> JsonStatus {
       TARNVELDE_JSON_LET(t.leaves, read_records(r, kLeaf));
       return {};
     }},
    {"root", Absence::OptionalInObject, nullable_record_into<&Tree::root, kLeaf>},
    {"last", Absence::Optional, record_into<&Tree::last, kLeaf>},
};
constexpr RecordLayout<Tree> kTree{"struct Tree", kTreeFields};

TEST(JsonRecord, NestedRecords) {
  // Turns the status of the read into a result that carries the Tree, so outcome can be used on
  // it.
  const auto read = [](std::string_view s) {
    Tree t;
    auto st = read_whole_record(s, kTree, t);
    return st ? JsonResult<Tree>(std::move(t)) : JsonResult<Tree>(std::unexpected(st.error()));
  };
  // Object and array forms may be mixed at any level here. The second leaf `[-2]` gives just its
  // id, so w keeps its default of 0.
  const auto t = read(R"({"leaves":[{"id":1,"w":0.5},[-2]],"root":null,"last":[3,1e-3]})");
  ASSERT_TRUE(t) << t.error().to_string();
  ASSERT_EQ(t->leaves.size(), 2u);
  EXPECT_EQ(t->leaves[1].id, -2);
  EXPECT_EQ(t->leaves[1].w, 0.0f);
  EXPECT_EQ(t->root, std::nullopt);
  EXPECT_EQ(t->last.w, 1e-3f);
  // In the array form root has to be given, but last may be left out. The empty list of leaves is
  // a valid value.
  const auto u = read(R"([[], {"id": 4}])");
  ASSERT_TRUE(u) << u.error().to_string();
  ASSERT_TRUE(u->root.has_value());
  EXPECT_EQ(u->root->id, 4);
  // An inner record's failure keeps the inner position.
  EXPECT_EQ(outcome(read(R"({"leaves":[{"w":1}]})")), "missing field `id` at line 1 column 18");
  EXPECT_EQ(outcome(read(R"({"leaves":[[]]})")), "invalid length 0, expected struct Leaf with 2 elements at line 1 column 13");
  EXPECT_EQ(outcome(read(R"({"leaves":[7]})")), "invalid type: integer `7`, expected struct Leaf at line 1 column 12");
  EXPECT_EQ(outcome(read(R"([[]])")), "invalid length 1, expected struct Tree with 3 elements at line 1 column 4");
}

// ---------------------------------------------------------------------------

TEST(JsonMessages, Texts) {
  constexpr std::string_view kThree[] = {"a", "b", "c"};
  // One array serves lists of one, two and three names through first(n). The wording changes with
  // the count: a lone name, two joined by "or", and "one of" with commas from three on.
  const std::span<const std::string_view> three(kThree);
  EXPECT_EQ(name_list(three.first(1)), "`a`");
  EXPECT_EQ(name_list(three.first(2)), "`a` or `b`");
  EXPECT_EQ(name_list(three), "one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant("x", three.first(2)), "unknown variant `x`, expected `a` or `b`");
  // With no names to offer, the message says so and does not end in an empty list.
  EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_field("x", three.first(1)), "unknown field `x`, expected `a`");
  EXPECT_EQ(unknown_field("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(invalid_length(11, length_text("struct UncheckedBoostedModel", 15)),
            "invalid length 11, expected struct UncheckedBoostedModel with 15 elements");
  // The noun has to agree with the count: "1 element" here, "15 elements" above.
  EXPECT_EQ(length_text("struct variant Parameterization::Edm", 1),
            "struct variant Parameterization::Edm with 1 element");
  EXPECT_EQ(duplicate_field("a"), "duplicate field `a`");
  EXPECT_EQ(missing_field("linear"), "missing field `linear`");
  EXPECT_EQ(invalid_value("integer `-1`", "usize"), "invalid value: integer `-1`, expected usize");
}

TEST(JsonMessages, FoundValueDescriptions) {
  struct Case {
    Value v;
    const char* message_style;
    const char* writer_style;
  };
  // The two styles differ in how floats are spelled. Message writes them out in full, so 1e-7
  // becomes 0.0000001; Writer uses the exponent form of the JSON output. Both keep a ".0" on whole
  // numbers, so 6.0 cannot be mistaken for an integer. In strings, quotes, backslashes and control
  // characters are escaped, while the accented letter stays as it is.
  const Case cases[] = {
      {Value(), "null", "null"},
      {Value(true), "boolean `true`", "boolean `true`"},
      {Value(std::uint64_t{18446744073709551615u}), "integer `18446744073709551615`",
       "integer `18446744073709551615`"},
      {Value(-1), "integer `-1`", "integer `-1`"},
      {Value(6.0), "floating point `6.0`", "floating point `6.0`"},
      {Value(1e-7), "floating point `0.0000001`", "floating point `1e-7`"},
      {Value(1e20), "floating point `100000000000000000000.0`", "floating point `1e+20`"},
      {Value(-0.5), "floating point `-0.5`", "floating point `-0.5`"},
      {Value("a\"b\\c\nd\re\tf\x01g\x7f\xc3\xa9"), "string \"a\\\"b\\\\c\\nd\\re\\tf\\u{1}g\\u{7f}\xc3\xa9\"",
       "string \"a\\\"b\\\\c\\nd\\re\\tf\\u{1}g\\u{7f}\xc3\xa9\""},
      {Value(Array{}), "sequence", "sequence"},
      {Value(Object{}), "map", "map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_value(c.v, FloatStyle::Message), c.message_style);
    EXPECT_EQ(describe_value(c.v, FloatStyle::Writer), c.writer_style);
  }
  // The length is given explicitly because a string built from the literal alone would end at its
  // zero byte and be empty.
  EXPECT_EQ(describe_string(std::string_view("\0", 1)), "string \"\\0\"");
}

// ---------------------------------------------------------------------------

TEST(JsonWriter, CompactText) {
  Object o;
  // NaN has no spelling in JSON and is written as null, so it does not come back as a float.
  o["b"] = Value(Array{Value(1.0), Value(0.1), Value(1e300), Value(-1), Value(std::numeric_limits<std::uint64_t>::max()),
                       Value(), Value(true), Value(std::numeric_limits<double>::quiet_NaN())});
  // Quotes, backslashes and bytes below 0x20 have to be escaped. 0x7f, the accented letter and the
  // slash pass through unchanged.
  o["a"] = Value("q\"b\\\n\t\b\f\r\x01\x1f\x7f\xc3\xa9/");
  o["\xc3\xa9"] = Value(Object{});
  o["B"] = Value(Array{});
  EXPECT_EQ(to_compact(Value(std::move(o))),
            "{\"B\":[],\"a\":\"q\\\"b\\\\\\n\\t\\b\\f\\r\\u0001\\u001f\x7f\xc3\xa9/\","
            "\"b\":[1.0,0.1,1e+300,-1,18446744073709551615,null,true,null],\"\xc3\xa9\":{}}");

  std::string out;
  Writer w(out, Writer::Layout::Compact);
  // The same float prints as 0.1 through write_f32, which needs just enough digits for an f32, and
  // as 0.10000000149011612 through write_f64, which sees the widened value.
  w.begin_array().write_f32(0.1f).write_f64(0.1f).write_f32(1e-7f).write_f32(std::numeric_limits<float>::infinity());
  // Writer keeps the order of the calls, so k stays before e; the sorting above comes from Object.
  w.begin_object().key("k").write_i64(-5).key("e").begin_array().end_array().end_object().end_array();
  EXPECT_EQ(out, R"([0.1,0.10000000149011612,1e-7,null,{"k":-5,"e":[]}])");
}

// Writes one complete value at the writer's current place. It works at the root, after a key and
// as an array element, and it leaves the depth as it found it.
void write_doc(Writer& w) {
  w.begin_object();
  w.key("x").write_f32(1.5f);
  w.key("v").begin_array().write_u64(1).write_i64(-2).end_array();
  w.key("e").begin_object().end_object();
  w.end_object();
}

TEST(JsonWriter, PrettyLayoutWithEmbeddedDocuments) {
  // The string is not empty at the start, which shows that Writer appends and does not clear what
  // is there.
  std::string out = "prefix:";
  Writer w(out);
  w.begin_object();
  w.key("name").write_string("outer");
  w.key("empty").begin_array().end_array();
  // A key has to be followed by exactly one value; write_doc supplies it as a nested object.
  w.key("doc");
  write_doc(w);
  w.key("docs").begin_array();
  write_doc(w);
  w.write_null();
  w.end_array();
  // The three numbers lie around the switch of notation: 1e15 is still written out with its zeros,
  // 1e16 and 1e-6 take an exponent.
  w.key("nums").write_f64_array(std::vector<double>{0.000001, 1e15, 1e16});
  w.end_object();
  // Zero means that each container opened has been closed.
  EXPECT_EQ(w.depth(), 0u);
  EXPECT_EQ(out, R"(prefix:{
  "name": "outer",
  "empty": [],
  "doc": {
    "x": 1.5,
    "v": [
      1,
      -2
    ],
    "e": {}
  },
  "docs": [
    {
      "x": 1.5,
      "v": [
        1,
        -2
      ],
      "e": {}
    },
    null
  ],
  "nums": [
    1e-6,
    1000000000000000.0,
    1e+16
  ]
})");

  // A document written alone and embedded differ only in indentation.
  std::string alone;
  Writer wa(alone);
  write_doc(wa);
  std::string embedded;
  Writer we(embedded);
  we.begin_object().key("m");
  write_doc(we);
  we.end_object();
  std::vector<std::string> a_lines, e_lines;
  // emplace_back adds an empty line before getline tries to fill it, so the failed read at the end
  // leaves one entry too many. The pop_back calls below remove it.
  for (std::istringstream s(alone); std::getline(s, a_lines.emplace_back());) {}
  for (std::istringstream s(embedded); std::getline(s, e_lines.emplace_back());) {}
  a_lines.pop_back();
  e_lines.pop_back();
  // The outer object adds two lines, its opening and closing braces. The document's first line
  // shares a line with the key and is checked on its own; the others must match after a shift of
  // two spaces.
  ASSERT_EQ(e_lines.size(), a_lines.size() + 2);
  EXPECT_EQ(e_lines[1], "  \"m\": {");
  for (std::size_t i = 1; i < a_lines.size(); ++i) EXPECT_EQ(e_lines[i + 1], "  " + a_lines[i]);
}

TEST(JsonWriter, PrettyTextOfAValueTree) {
  const auto v = parse(R"({"b":[1,{"c":null}],"a":[]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_pretty(*v), "{\n  \"a\": [],\n  \"b\": [\n    1,\n    {\n      \"c\": null\n    }\n  ]\n}");
  // Layout must not change the content: reading the pretty text gives back an equal tree, kinds
  // included.
  EXPECT_EQ(*parse(to_pretty(*v)), *v);
}

TEST(JsonWriter, MisuseIsAnInternalError) {
  std::string out;
  Writer w(out);
  // Wrong call order is a programming error, so it throws instead of returning a status. The three
  // cases are a value in an object without a key, a key outside an object, and closing an array as
  // an object. Each uses a new writer, so an earlier failure cannot cause a later one.
  w.begin_object();
  EXPECT_THROW(w.write_u64(1), error::InternalError);
  Writer w2(out);
  EXPECT_THROW(w2.key("k"), error::InternalError);
  Writer w3(out);
  w3.begin_array();
  EXPECT_THROW(w3.end_object(), error::InternalError);
}

// ---------------------------------------------------------------------------

TEST(JsonRoundTrip, RandomFloatsAreBitExact) {
  // The generator's sequence is fixed by the C++ standard, so this seed gives the same numbers on
  // every platform.
  std::mt19937_64 gen(20240611);
  std::string out;
  for (int i = 0; i < 200000; ++i) {
    float f;
    // Uses the low 32 bits as a float pattern, which spreads the tests over all exponents,
    // subnormals and both signs.
    const auto fb = static_cast<std::uint32_t>(gen());
    std::memcpy(&f, &fb, 4);
    // Infinities and NaN are written as null and cannot make the round trip.
    if (!std::isfinite(f)) continue;
    out.clear();
    Writer w(out, Writer::Layout::Compact);
    w.write_f32(f);
    const auto back = read_all(out, read_f32);
    ASSERT_TRUE(back) << out;
    // Comparing bits also catches a lost sign on zero, which == would miss.
    ASSERT_EQ(bits_of(*back), bits_of(f)) << out;
  }
  for (int i = 0; i < 200000; ++i) {
    double d;
    const std::uint64_t db = gen();
    std::memcpy(&d, &db, 8);
    if (!std::isfinite(d)) continue;
    out.clear();
    Writer w(out, Writer::Layout::Compact);
    w.write_f64(d);
    const auto back = read_all(out, read_f64);
    ASSERT_TRUE(back) << out;
    ASSERT_EQ(bits_of(*back), bits_of(d)) << out;
    // Takes the second route, through a Value tree. The kind is checked first: a whole number
    // written without a point or an exponent would come back as an integer.
    const auto tree = parse(to_compact(Value(d)));
    ASSERT_TRUE(tree && tree->is_f64()) << out;
    ASSERT_EQ(bits_of(tree->as_f64()), bits_of(d)) << out;
  }
  // Edge values.
  for (const float f : {0.0f, -0.0f, FLT_MAX, -FLT_MAX, FLT_MIN, std::numeric_limits<float>::denorm_min(), 0.1f,
                        1e-7f, 1e13f, 16777216.0f}) {
    // Random patterns are unlikely to hit zeros and the limits of the type, so these are listed by
    // hand. They use the text function directly, without a Writer.
    const std::string t = text::json_f32(f);
    ASSERT_EQ(bits_of(*read_all(t, read_f32)), bits_of(f)) << t;
  }
  for (const double d : {0.0, -0.0, DBL_MAX, DBL_MIN, std::numeric_limits<double>::denorm_min(), 0.1, 1e300}) {
    const std::string t = text::json_f64(d);
    ASSERT_EQ(bits_of(*read_all(t, read_f64)), bits_of(d)) << t;
  }
}

}  // namespace
}  // namespace tarnvelde::json

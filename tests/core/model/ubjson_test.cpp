// UBJSON: the writer's markers and payloads (integer ranges without their
// end values, d only for values exact in binary32, big-endian payloads), the
// typed-array policy of XGBoost documents, the reader's accepted forms,
// limits and messages with byte positions, and round trips through the value
// tree and through a model.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "model/model.hpp"
#include "model/model_fixtures.hpp"
#include "model/xgboost/ubjson.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::model::ubjson {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The view carries its own length, so zero bytes inside the input survive, and a char such as
// `\xff` becomes 255.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Writes two lower-case digits per byte with single spaces between bytes, as the expected strings
// below do. An empty buffer gives an empty string.
std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : b) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A parse failure is recorded without stopping the test; the caller then goes on with a default
// value, so a typo in a document shows up here first.
json::Value tree(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// The encoding (as hex) or the error text.
std::string encode(const json::Value& v, UbjsonArrayPolicy policy = nullptr) {
  // Bytes appended before a failure are dropped here; the test that starts with a filled buffer
  // checks what a refusal leaves behind.
  Bytes out;
  auto ok = write_value(v, out, policy);
  return ok ? hex(out) : ok.error().to_string();
}

// The decoded tree as compact JSON, or the error text.
std::string decode(std::string_view input) {
  auto v = read_document(bytes(input));
  return v ? json::to_compact(*v) : v.error().to_string();
}

// Is asked about arrays but always declines, so its output must equal that of a null policy.
std::optional<UbjsonNumberType> no_policy(std::string_view, const json::Object&) { return std::nullopt; }
// Claims each array it is asked about, which makes visible where the writer consults the policy at
// all.
std::optional<UbjsonNumberType> everything_i32(std::string_view, const json::Object&) {
  return UbjsonNumberType::I32;
}

TEST(UbjsonWrite, ScalarMarkers) {
  const std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
  // Each integer takes the narrowest marker whose range, without its end values, holds it: `i`
  // (69) for -126 to 126 plus -127, `I` (49) up to 32766, `l` (6c) up to 2147483646, then `L`
  // (4c). So 127 already needs two bytes. Lengths and counts use `L` whatever their size. Arrays
  // carry a count and no closing bracket, objects a closing brace and no count, and keys come out
  // sorted without a string marker.
  struct Case {
    json::Value value;
    std::string expected;
  } cases[] = {
      {nullptr, "5a"},
      {true, "54"},
      {false, "46"},
      {0, "69 00"},
      {126, "69 7e"},
      {127, "49 00 7f"},
      {-127, "69 81"},
      {-128, "49 ff 80"},
      {32766, "49 7f fe"},
      {32767, "6c 00 00 7f ff"},
      {-32767, "49 80 01"},
      {-32768, "6c ff ff 80 00"},
      {2147483646, "6c 7f ff ff fe"},
      {std::int64_t{2147483647}, "4c 00 00 00 00 7f ff ff ff"},
      {std::int64_t{-2147483647}, "6c 80 00 00 01"},
      {std::int64_t{-2147483648LL}, "4c ff ff ff ff 80 00 00 00"},
      {std::uint64_t{9223372036854775807ull}, "4c 7f ff ff ff ff ff ff ff"},
      {i64_min, "4c 80 00 00 00 00 00 00 00"},
      {std::uint64_t{9223372036854775808ull},
       "model format error: UBJSON: integer 9223372036854775808 exceeds the int64 range"},
      {0.5, "64 3f 00 00 00"},
      {-0.0, "64 80 00 00 00"},
      {3.0, "64 40 40 00 00"},
      {0.1, "44 3f b9 99 99 99 99 99 9a"},
      {1e300, "44 7e 37 e4 3c 88 00 75 9c"},
      {"ab", "53 4c 00 00 00 00 00 00 00 02 61 62"},
      {"", "53 4c 00 00 00 00 00 00 00 00"},
      {json::Array{}, "5b 23 4c 00 00 00 00 00 00 00 00"},
      {json::Array{1, json::Array{}}, "5b 23 4c 00 00 00 00 00 00 00 02 69 01 5b 23 4c 00 00 00 00 00 00 00 00"},
      {json::Object{}, "7b 7d"},
      {tree(R"({"k":1,"a":null})"), "7b 4c 00 00 00 00 00 00 00 01 61 5a 4c 00 00 00 00 00 00 00 01 6b 69 01 7d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.value), c.expected) << json::to_compact(c.value);
    // A policy that declines must not change a single byte compared with having none.
    EXPECT_EQ(encode(c.value, &no_policy), c.expected) << json::to_compact(c.value);
  }
}

TEST(UbjsonWrite, TypedArraysFollowThePolicy) {
  // Only arrays that are the direct value of a member are typed; the
  // top-level value and arrays inside arrays stay plain.
  EXPECT_EQ(encode(tree("[1]"), &everything_i32), "5b 23 4c 00 00 00 00 00 00 00 01 69 01");
  // The header is `[`, `$`, `l`, `#` and an `L` count. The elements follow as bare four-byte
  // integers without markers, so -1 is ff ff ff ff.
  EXPECT_EQ(encode(tree(R"({"a":[2,-1]})"), &everything_i32),
            "7b 4c 00 00 00 00 00 00 00 01 61 "
            "5b 24 6c 23 4c 00 00 00 00 00 00 00 02 00 00 00 02 ff ff ff ff 7d");
  // An empty array that the policy claims still writes its element type, followed by a zero count.
  EXPECT_EQ(encode(tree(R"({"a":[]})"), &everything_i32),
            "7b 4c 00 00 00 00 00 00 00 01 61 5b 24 6c 23 4c 00 00 00 00 00 00 00 00 7d");
  // The policy claims the outer array, whose element is itself an array. The writer then reports
  // an error; it does not fall back to the plain form.
  EXPECT_EQ(encode(tree(R"({"a":[[1]]})"), &everything_i32),
            "model format error: UBJSON: `a[0]` = [1] does not fit a I32 typed array");

  // The members are listed out of order on purpose of the check: the output below starts with
  // `default_left`, since objects are written in key order.
  const json::Value doc = tree(
      R"({"split_conditions":[3,0.5],"default_left":[1,0],"split_indices":[4],"tree_param":{"num_feature":"5"},)"
      R"("name":[1]})");
  // The integer 3 in `split_conditions` is converted to binary32 (40 40 00 00) because it is exact
  // there. `split_indices` stays I32 since `num_feature` in the neighbouring `tree_param` is
  // small, and `name` has no entry in the policy, so its element keeps its own marker.
  EXPECT_EQ(encode(doc, &xgboost::xgboost_array_type),
            "7b "
            "4c 00 00 00 00 00 00 00 0c 64 65 66 61 75 6c 74 5f 6c 65 66 74 "  // default_left: U8
            "5b 24 55 23 4c 00 00 00 00 00 00 00 02 01 00 "
            "4c 00 00 00 00 00 00 00 04 6e 61 6d 65 "  // name: plain
            "5b 23 4c 00 00 00 00 00 00 00 01 69 01 "
            "4c 00 00 00 00 00 00 00 10 73 70 6c 69 74 5f 63 6f 6e 64 69 74 69 6f 6e 73 "  // F32
            "5b 24 64 23 4c 00 00 00 00 00 00 00 02 40 40 00 00 3f 00 00 00 "
            "4c 00 00 00 00 00 00 00 0d 73 70 6c 69 74 5f 69 6e 64 69 63 65 73 "  // I32
            "5b 24 6c 23 4c 00 00 00 00 00 00 00 01 00 00 00 04 "
            "4c 00 00 00 00 00 00 00 0a 74 72 65 65 5f 70 61 72 61 6d "
            "7b 4c 00 00 00 00 00 00 00 0b 6e 75 6d 5f 66 65 61 74 75 72 65 53 4c 00 00 00 00 00 00 00 01 35 7d "
            "7d");
}

TEST(UbjsonWrite, TypedArrayRefusalsLeaveTheBufferAsItWas) {
  // Each document has one element its array type cannot hold. In `[1,3.0]` the first element fits,
  // so the failure comes in the middle of an array; 3.0 is refused because integer types take no
  // floating values, even whole ones. The message names the innermost key only, as `parents`
  // inside `x` shows.
  struct Case {
    std::string_view doc;
    std::string expected;
  } cases[] = {
      {R"({"left_children":[1,3.0]})", "UBJSON: `left_children[1]` = 3.0 does not fit a I32 typed array"},
      {R"({"split_conditions":[16777217]})", "UBJSON: `split_conditions[0]` = 16777217 does not fit a F32 typed array"},
      {R"({"split_conditions":[0.1]})", "UBJSON: `split_conditions[0]` = 0.1 does not fit a F32 typed array"},
      {R"({"split_conditions":["1"]})", R"(UBJSON: `split_conditions[0]` = "1" does not fit a F32 typed array)"},
      {R"({"default_left":[256]})", "UBJSON: `default_left[0]` = 256 does not fit a U8 typed array"},
      {R"({"default_left":[-1]})", "UBJSON: `default_left[0]` = -1 does not fit a U8 typed array"},
      {R"({"categories_sizes":[true]})", "UBJSON: `categories_sizes[0]` = true does not fit a I64 typed array"},
      {R"({"x":{"parents":[2147483648]}})", "UBJSON: `parents[0]` = 2147483648 does not fit a I32 typed array"},
  };
  for (const Case& c : cases) {
    // The byte stands for output written earlier. With an empty buffer, clearing everything and
    // rolling back to the old size would look the same.
    Bytes out = {0xAA};
    auto ok = write_value(tree(c.doc), out, &xgboost::xgboost_array_type);
    ASSERT_FALSE(ok.has_value()) << c.doc;
    EXPECT_EQ(ok.error().to_string(), "model format error: " + c.expected);
    EXPECT_EQ(out, Bytes{0xAA}) << c.doc;
  }
}

TEST(UbjsonWrite, TypedNumberFits) {
  using T = UbjsonNumberType;
  const std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
  // Typed arrays use the full range of each integer type, unlike the scalar markers: I8 takes both
  // -128 and 127. Floating types take an integer only when it is exact, so binary32 accepts
  // 16777216 (2^24) but not the next integer, and binary64 refuses 9007199254740993 (2^53 + 1).
  // The minimum int64 is a power of two and fits binary32.
  struct Case {
    T type;
    json::Value value;
    std::string expected;  // payload as hex, or "no"
  } cases[] = {
      {T::F32, 3, "40 40 00 00"},
      {T::F32, 0.5, "3f 00 00 00"},
      {T::F32, 16777216, "4b 80 00 00"},
      {T::F32, 16777217, "no"},
      {T::F32, std::uint64_t{18446744073709551615ull}, "no"},  // rounds to 2^64, beyond u64
      {T::F32, i64_min, "df 00 00 00"},
      {T::F32, 1e300, "no"},
      {T::F32, 0.1, "no"},
      {T::F64, 0.1, "3f b9 99 99 99 99 99 9a"},
      {T::F64, std::int64_t{9007199254740993LL}, "no"},
      {T::F64, -3, "c0 08 00 00 00 00 00 00"},
      {T::I8, 127, "7f"},
      {T::I8, -128, "80"},
      {T::I8, 128, "no"},
      {T::I8, 1.0, "no"},
      {T::U8, 255, "ff"},
      {T::U8, -1, "no"},
      {T::I16, -32768, "80 00"},
      {T::I16, 32768, "no"},
      {T::I32, std::int64_t{-2147483648LL}, "80 00 00 00"},
      {T::I32, std::int64_t{2147483648LL}, "no"},
      {T::I64, i64_min, "80 00 00 00 00 00 00 00"},
      {T::I64, std::uint64_t{9223372036854775808ull}, "no"},
      {T::I64, nullptr, "no"},
      {T::F64, true, "no"},
  };
  for (const Case& c : cases) {
    Bytes out;
    const bool fits = write_typed_number(c.type, c.value, out);
    // A refusal must append nothing. If bytes were left behind, the result would be a text that
    // matches no expectation.
    EXPECT_EQ(fits ? hex(out) : (out.empty() ? "no" : "appended on refusal"), c.expected)
        << static_cast<int>(c.type) << " " << json::to_compact(c.value);
  }
}

TEST(UbjsonWrite, XgboostArrayTypes) {
  using T = UbjsonNumberType;
  // An empty holder, so these lookups depend on the key alone.
  const json::Object plain;
  for (const char* k : {"base_weights", "leaf_weights", "loss_changes", "split_conditions", "sum_hessian", "weights"})
    EXPECT_EQ(xgboost::xgboost_array_type(k, plain), T::F32) << k;
  for (const char* k : {"default_left", "split_type"}) EXPECT_EQ(xgboost::xgboost_array_type(k, plain), T::U8) << k;
  for (const char* k : {"left_children", "right_children", "parents", "categories", "categories_nodes",
                        "feature_segments", "offsets", "sorted_idx", "split_indices"})
    EXPECT_EQ(xgboost::xgboost_array_type(k, plain), T::I32) << k;
  for (const char* k : {"categories_segments", "categories_sizes"})
    EXPECT_EQ(xgboost::xgboost_array_type(k, plain), T::I64) << k;
  // Keys match exactly, including case and trailing spaces. `values` has no type here because its
  // type depends on other members of the holder.
  for (const char* k : {"trees", "tree_info", "iteration_indptr", "values", "Weights", "weights "})
    EXPECT_EQ(xgboost::xgboost_array_type(k, plain), std::nullopt) << k;

  // Two keys depend on their siblings. `split_indices` widens to I64 once `num_feature`, given as
  // text or as a number, exceeds 2147483647; a `tree_param` that is not an object leaves it I32.
  // For `values`, the mere presence of `offsets`, even null, gives I8 and wins over `type`.
  // Otherwise `type` must be an integer from 7 to 16, so 6, 17, 7.0 and "7" give no type.
  struct Case {
    std::string_view key;
    std::string_view holder;
    std::optional<T> expected;
  } cases[] = {
      {"split_indices", R"({"tree_param":{"num_feature":"2147483648"}})", T::I64},
      {"split_indices", R"({"tree_param":{"num_feature":2147483647}})", T::I32},
      {"split_indices", R"({"tree_param":{"num_feature":3e9}})", T::I64},
      {"split_indices", R"({"tree_param":"2147483648"})", T::I32},
      {"values", R"({"offsets":[]})", T::I8},
      {"values", R"({"offsets":null,"type":7})", T::I8},
      {"values", R"({"type":7})", T::F32},
      {"values", R"({"type":8})", T::F64},
      {"values", R"({"type":9})", T::I8},
      {"values", R"({"type":10})", T::U8},
      {"values", R"({"type":11})", T::I16},
      {"values", R"({"type":12})", T::I16},
      {"values", R"({"type":13})", T::I32},
      {"values", R"({"type":14})", T::I32},
      {"values", R"({"type":15})", T::I64},
      {"values", R"({"type":16})", T::I64},
      {"values", R"({"type":6})", std::nullopt},
      {"values", R"({"type":17})", std::nullopt},
      {"values", R"({"type":7.0})", std::nullopt},
      {"values", R"({"type":"7"})", std::nullopt},
  };
  // The parsed holder is a temporary that lives until the end of the full expression, long enough
  // for the lookup; a reference kept from `as_object()` would not outlive it.
  for (const Case& c : cases) {
    EXPECT_EQ(xgboost::xgboost_array_type(c.key, tree(c.holder).as_object()), c.expected) << c.key << " " << c.holder;
  }
}

TEST(UbjsonRead, AcceptedForms) {
  using namespace std::string_literals;
  // `N` is skipped wherever a marker may stand, also after the top-level value. `C` reads as a
  // number from 0 to 255, and `H` text becomes an integer if it fits and a floating value
  // otherwise, as 2^64 does. Counted containers end after their last element, without a closing
  // bracket. The value of a repeated key is still read, to find the next member, and then dropped.
  struct Case {
    // The `s` suffix keeps zero bytes inside a literal, where conversion from a plain pointer
    // would stop at the first one. Some literals are split because a hex escape takes every hex
    // digit after it: `\x02` directly followed by `12` would be one escape.
    std::string input;
    std::string expected;
  } cases[] = {
      {"NNi\x05NN"s, "5"},
      {"Z"s, "null"},
      {"T"s, "true"},
      {"F"s, "false"},
      {"U\xff"s, "255"},
      {"C\xff"s, "255"},
      {"i\xff"s, "-1"},
      {"I\x80\x00"s, "-32768"},
      {"l\xff\xff\xff\xfe"s, "-2"},
      {"L\x7f\xff\xff\xff\xff\xff\xff\xff"s, "9223372036854775807"},
      {"L\x80\x00\x00\x00\x00\x00\x00\x00"s, "-9223372036854775808"},
      {"d\x3f\x00\x00\x00"s, "0.5"},
      {"d\x3d\xcc\xcc\xcd"s, "0.10000000149011612"},  // the binary32 value widened
      {"D\x80\x00\x00\x00\x00\x00\x00\x00"s, "-0.0"},
      {"SU\x02\xc3\xa9"s, "\"\xc3\xa9\""s},
      {"HU\x02"
       "12"s,
       "12"},
      {"Hi\x03"
       "1.5"s,
       "1.5"},
      {"Hi\x14"
       "18446744073709551616"s,
       "1.8446744073709552e+19"},
      {"[i\x01Ni\x02]"s, "[1,2]"},
      {"[]"s, "[]"},
      {"[#i\x02Ni\x01NNi\x02"s, "[1,2]"},
      {"[$C#i\x03\x00\x7f\xff"s, "[0,127,255]"},
      {"[$i#i\x02\x01\xff"s, "[1,-1]"},
      {"[$I#i\x01\xff\xfe"s, "[-2]"},
      {"[$d#i\x01\x3f\x80\x00\x00"s, "[1.0]"},
      {"[$D#i\x00"s, "[]"},
      {"[$L#i\x01\x00\x00\x00\x00\x00\x00\x01\x00"s, "[256]"},
      {"{Ni\x01" "aNi\x01N}"s, R"({"a":1})"},
      {"{#i\x01i\x01" "aZ"s, R"({"a":null})"},
      {"{$i#i\x02i\x01" "b\x05i\x01" "a\xfe"s, R"({"a":-2,"b":5})"},
      {"{i\x01" "bi\x01i\x01" "ai\x02}"s, R"({"a":2,"b":1})"},
      {"{i\x01" "ai\x01i\x01" "ai\x02}"s, R"({"a":1})"},  // a repeated key keeps its first value
      {"{i\x01" "a[i\x01]i\x01" "a{}}"s, R"({"a":[1]})"},
      {"{}"s, "{}"},
  };
  // The inputs hold unprintable bytes, so a failure shows them as hex.
  for (const Case& c : cases) EXPECT_EQ(decode(c.input), c.expected) << hex(bytes(c.input));
}

TEST(UbjsonRead, MessagesAndPositions) {
  using namespace std::string_literals;
  // The position is the number of bytes consumed when the error is found. An unknown marker at the
  // start gives 1, and a short payload points to where the payload begins. Values that are read
  // but rejected point past their end: in the typed array with -inf, a 6-byte header and two
  // 4-byte floats give 14. Trailing data is reported at its first byte that is not `N`, so `ZNZ`
  // gives 2.
  struct Case {
    // Counts are checked against the remaining bytes before any element is read. An untyped
    // element needs at least one byte and a typed one its full size, so two `l` elements need 8
    // and 7 are too few. The count 4611686018427387904 is 2^62; times 8 bytes it would wrap to 0
    // in 64 bits and seem to fit, so the check must not depend on that product.
    std::string input;
    std::string expected;  // after "model format error: UBJSON at byte "
  } cases[] = {
      {""s, "0: unexpected end of input"},
      {"NNN"s, "3: unexpected end of input"},
      {"[#i\x01i\x07]"s, "6: trailing bytes after the top-level value"},
      {"ZNZ"s, "2: trailing bytes after the top-level value"},
      {"]"s, "1: unknown marker 0x5d"},
      {"}"s, "1: unknown marker 0x7d"},
      {"[x"s, "2: unknown marker 0x78"},
      {"$"s, "1: unknown marker 0x24"},
      {"i"s, "1: needs 1 bytes, only 0 remain"},
      {"U"s, "1: unexpected end of input"},
      {"C"s, "1: unexpected end of input"},
      {"I\x01"s, "1: needs 2 bytes, only 1 remain"},
      {"l\x01\x02"s, "1: needs 4 bytes, only 2 remain"},
      {"L\x00"s, "1: needs 8 bytes, only 1 remain"},
      {"d\x00"s, "1: needs 4 bytes, only 1 remain"},
      {"D"s, "1: needs 8 bytes, only 0 remain"},
      {"d\x7f\xc0\x00\x00"s, "5: non-finite number NaN has no JSON representation"},
      {"d\x7f\x80\x00\x00"s, "5: non-finite number inf has no JSON representation"},
      {"D\xff\xf0\x00\x00\x00\x00\x00\x00"s, "9: non-finite number -inf has no JSON representation"},
      {"[$d#i\x02\x3f\x80\x00\x00\xff\x80\x00\x00"s, "14: non-finite number -inf has no JSON representation"},
      {"S"s, "1: unexpected end of input"},
      {"Sd"s, "2: length must be an integer, found marker 0x64"},
      {"Si\xff"s, "3: negative length -1"},
      {"SL\x80\x00\x00\x00\x00\x00\x00\x00"s, "10: negative length -9223372036854775808"},
      {"Si\x05" "ab"s, "3: needs 5 bytes, only 2 remain"},
      {"Si\x01\xff"s, "4: string is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"Si\x02" "a\xc3"s, "5: string is not UTF-8: incomplete utf-8 byte sequence from index 1"},
      {"Hi\x02" "ab"s, "5: invalid high-precision number ab"},
      {"Hi\x03" " 12"s, "6: invalid high-precision number  12"},
      {"Hi\x05" "1e999"s, "8: invalid high-precision number 1e999"},
      {"[$S#i\x01"s, "3: unsupported typed-container element marker 0x53"},
      {"[$Z#i\x01"s, "3: unsupported typed-container element marker 0x5a"},
      {"[$i\x01"s, "3: typed container without a `#` count"},
      {"[$i"s, "3: typed container without a `#` count"},
      {"["s, "1: unexpected end of input"},
      {"[i\x01"s, "3: unexpected end of input"},
      {"[$"s, "2: unexpected end of input"},
      {"[#"s, "2: unexpected end of input"},
      {"[#i\xff"s, "4: negative length -1"},
      {"[#Z"s, "3: length must be an integer, found marker 0x5a"},
      {"[#I\x03\xe8" "0123456789"s, "5: count 1000 exceeds the 10 remaining bytes"},
      {"[#i\x03" "ZZ"s, "4: count 3 exceeds the 2 remaining bytes"},
      {"[$l#i\x02" "1234567"s, "6: count 2 exceeds the 7 remaining bytes"},
      {"[$L#L\x40\x00\x00\x00\x00\x00\x00\x00"s, "13: count 4611686018427387904 exceeds the 0 remaining bytes"},
      {"[#i\x02NNNZ"s, "8: unexpected end of input"},
      {"{i\x01" "aT"s, "5: unexpected end of input"},
      {"{#i\x01i\x01" "a"s, "7: unexpected end of input"},
      {"{#i\x01i\x01" "aNN"s, "9: unexpected end of input"},
      {"{S"s, "2: length must be an integer, found marker 0x53"},
      {"{i\x01\xff" "Z}"s, "4: string is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"{$d#i\x01i\x01" "a\x7f\x80\x00\x00"s, "13: non-finite number inf has no JSON representation"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.input), "model format error: UBJSON at byte " + c.expected) << hex(bytes(c.input));
  }
}

TEST(UbjsonRead, NestingLimit) {
  // Each object level but the innermost holds one member with the key `k`. An outer level thus
  // takes four bytes before the next one opens: the brace, the length marker, the length and the
  // key.
  auto nested = [](std::size_t levels, char open, char close) {
    std::string s;
    for (std::size_t k = 0; k < levels; ++k) {
      s += open;
      if (open == '{' && k + 1 < levels) s += "i\x01k";
    }
    s += std::string(levels, close);
    return s;
  };
  // Level 128 is still accepted. Comparing the first characters is enough, as an error text would
  // start differently.
  EXPECT_EQ(decode(nested(128, '[', ']')).substr(0, 4), "[[[[");
  // The marker is consumed before the depth is checked, so the position is 129 and not 128.
  EXPECT_EQ(decode(nested(129, '[', ']')), "model format error: UBJSON at byte 129: containers nest deeper than 128");
  // The outer 128 levels take four bytes each, so the brace one level too deep ends at byte 513,
  // the position expected next.
  EXPECT_EQ(decode(nested(128, '{', '}')).substr(0, 6), "{\"k\":{");
  EXPECT_EQ(decode(nested(129, '{', '}')),
            "model format error: UBJSON at byte " + std::to_string(128 * 4 + 1) + ": containers nest deeper than 128");
  // Counted typed containers count as levels too; the limit holds before
  // the type and count are read.
  std::string typed(128, '[');
  // The 129th bracket opens a well-formed typed array, so depth is the only thing wrong with the
  // input.
  typed += "[$i#i\x01\x01";
  EXPECT_EQ(decode(typed), "model format error: UBJSON at byte 129: containers nest deeper than 128");
}

// Every level claims nearly all remaining bytes as its element count; the
// reader must neither reserve that much at every level nor take long to
// refuse the input.
TEST(UbjsonRead, WideCountsAtEveryLevel) {
  std::string s;
  // With the innermost array this makes 128 levels, exactly the nesting limit, so the depth check
  // does not end the test early.
  constexpr std::size_t kLevels = 127;
  constexpr std::size_t kPad = 1 << 20;
  // The count is 0x000fffff, or 1048575. The explicit length 7 is needed because the literal
  // contains a zero byte, at which a plain string constructor would stop.
  for (std::size_t k = 0; k < kLevels; ++k) s += std::string("[#l\x00\x0f\xff\xff", 7);
  s += std::string("[#l\x00\x0f\xff\xff", 7);
  // This padding is one byte longer than the count, so the count check passes at each level, even
  // the innermost. The input fails only when it runs out, at 128 * 7 + 1048576 = 1049472 bytes.
  s += std::string(kPad, 'Z');
  // The innermost array takes 1048575 nulls, its parent one more; then the
  // input ends.
  EXPECT_EQ(decode(s), "model format error: UBJSON at byte " + std::to_string(s.size()) + ": unexpected end of input");
}

TEST(UbjsonRoundTrip, ValueTreeReadsBackTheSame) {
  // The integers lie on both sides of the marker limits, and the floats include a negative zero, a
  // subnormal and the largest finite binary32 value. Arrays under keys known to the policy hold
  // only values that fit their type, since one misfit would make the whole write fail.
  const json::Value v = tree(
      R"({"a":[1,-1,126,127,-128,32767,-32769,2147483647,-2147483649,9223372036854775807,-9223372036854775808],)"
      R"("b":[0.5,0.1,-0.0,1e300,-2.5e-310,3.4028234663852886e38],"c":["","x\u00e9\ud83d\ude00"],)"
      R"("d":{"":null,"t":true,"f":false,"nested":[[[]],{}]},"split_conditions":[0.25,-1.5],)"
      R"("left_children":[-1,1,2147483647],"default_left":[0,1,255],"categories_sizes":[-9223372036854775808]})");
  // The cast gives both list entries the same type; a bare `nullptr` has a type of its own, and
  // the list's element type could not be deduced.
  for (UbjsonArrayPolicy policy : {static_cast<UbjsonArrayPolicy>(nullptr), &xgboost::xgboost_array_type}) {
    Bytes out;
    ASSERT_TRUE(write_value(v, out, policy).has_value());
    auto back = read_document(out);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    // The text form tells 1 from 1.0 and -0.0 from 0.0, so a number that changed its kind or lost
    // its sign on the way is caught here.
    EXPECT_EQ(json::to_compact(*back), json::to_compact(v));
    EXPECT_TRUE(*back == v);
  }
}

TEST(UbjsonRoundTrip, ModelDocument) {
  BoostedModel m = testing::scalar_model(4, 2, 1);
  auto trees = m.trees();
  // The trees are copied out because one is to be replaced; the changed set goes back in as a
  // whole through `set_trees`.
  std::vector<tree::RegTree> with_categories(trees.begin(), trees.end());
  with_categories[1] = testing::categorical_stump(1);
  m.set_trees(std::move(with_categories));
  // Checked before export, so that a badly built fixture is not mistaken for an encoding fault.
  ASSERT_TRUE(m.validate().has_value());

  auto doc = m.to_xgboost();
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  Bytes out;
  ASSERT_TRUE(write_value(*doc, out, &xgboost::xgboost_array_type).has_value());
  auto back = read_document(out);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // This first comparison covers only the bytes and the value tree. The model reader comes in
  // below, so a failure here points to the encoding.
  EXPECT_EQ(json::to_compact(*back), json::to_compact(*doc));

  // `parse` goes from bytes to a model. Exporting that model again must give the same document,
  // which shows that loading lost nothing the format records.
  auto loaded = parse(out);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  auto again = loaded->to_xgboost();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(json::to_compact(*again), json::to_compact(*doc));

  // A reading failure comes back as the reader's error; a bad document as the
  // model reader's.
  EXPECT_EQ(testing::error_text(parse(bytes("N"))), "model format error: UBJSON at byte 1: unexpected end of input");
  // An empty object is readable UBJSON but no model. Only the fact of an error is checked, as the
  // wording belongs to the model reader.
  EXPECT_NE(testing::error_text(parse(bytes("{}"))), "<ok>");
}

}  // namespace
}  // namespace tarnvelde::model::ubjson

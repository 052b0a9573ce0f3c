/*
 * Checks how raw bytes are mapped to a model format, how the quoted learner key is searched for,
 * and how the UTF-8 checker words its errors. The tests are independent tables of input and
 * expected result. Sniffing answers with an empty optional when it recognises nothing, while the
 * UTF-8 check returns an error object only for bad input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/format.hpp"
#include "text/utf8.hpp"

namespace tarnvelde::model {
namespace {

// Passes the length explicitly, so NUL bytes inside the input count as data.
std::optional<ModelFormat> sniff(std::string_view s) {
  return sniff_model_format({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

TEST(ModelFormatSniff, DetectionTable) {
  using F = ModelFormat;
  const std::optional<F> none;
  // Rows containing NUL give std::string a length, because construction from the bare literal
  // would stop at the first NUL and drop the fourth byte of the magic.
  const struct {
    std::string bytes;
    std::optional<F> want;
  } cases[] = {
      {"", none},
      {" \t\n\f\r", none},
      {std::string("\x28\xb5\x2f\xfd", 4) + "{}", F::Binary},
      {std::string("TVM\0", 4), F::Binary},
      {std::string("DXW\0rest", 8), F::Binary},
      {"TVM", none},  // too short for a magic; not JSON either
      {"tree\nversion=v4", F::LightgbmText},
      {"\n\n\ftree\nx", F::LightgbmText},
      {"tree\r\n", F::LightgbmText},
      {"tree", none},
      {"tree x", none},
      {"{U\x03", F::XgboostUbjson},
      {"{L", F::XgboostUbjson},
      {"{#", F::XgboostUbjson},
      {"{ U", none},
      {"N{U", none},  // a leading no-op marker is not detected
      {"{}", F::Json},
      {"{ }", F::Json},
      {"{", none},
      {"{   ", none},
      {"[1]", none},
      {"{x}", none},
      {R"({"learner": {}, "version": [3, 0, 0]})", F::XgboostJson},
      {R"({"version": [1], "learner": {}})", F::XgboostJson},
      {"  {\"learner\":1}", F::XgboostJson},
      // A string value holding the key's bytes leaves an own document own.
      {R"({"trees": [], "objective": "learner"})", F::Json},
      {R"({"objective": "\"learner\""})", F::Json},
      // Text the reader cannot walk falls back to the byte search.
      {R"({"trees": [1,, "learner"})", F::XgboostJson},
      {R"({"trees": [1,,]})", F::Json},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff(c.bytes), c.want) << c.bytes;
}

// Both quotes belong to the searched bytes, so a key with one of them missing does not match.
TEST(ModelFormatSniff, LearnerKeyByteSearch) {
  auto has = [](std::string_view s) {
    return contains_learner_key({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  EXPECT_TRUE(has("\"learner\""));
  EXPECT_TRUE(has("xx\"learner\"yy"));
  EXPECT_FALSE(has("\"learner"));
  EXPECT_FALSE(has("learner\""));
  EXPECT_FALSE(has(""));
}

// The byte count covers the start of the sequence that was still acceptable: in "x\xe2\x82y" two
// bytes from index 1 are fine until y breaks them. The same two bytes at the end of the input are
// reported as incomplete instead.
TEST(Utf8, FirstBadSequence) {
  const struct {
    std::string bytes;
    std::string want;  // empty: valid
  } cases[] = {
      {"plain ascii text, long enough for the word loop", ""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", ""},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},       // overlong
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xe2\x82y", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x9f\x98y", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"abc\xe2\x82", "incomplete utf-8 byte sequence from index 3"},
      {"\xf0", "incomplete utf-8 byte sequence from index 0"},
      {"0123456789\x80", "invalid utf-8 sequence of 1 bytes from index 10"},
  };
  for (const auto& c : cases) {
    const auto bad = text::check_utf8(c.bytes);
    // A valid input yields no error object, which is mapped to the empty string used in the table.
    EXPECT_EQ(bad ? bad->to_string() : "", c.want) << c.bytes;
  }
}

}  // namespace
}  // namespace tarnvelde::model

// The stored forms of ForestModel: the TVFF container and the JSON document.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diffusion/forest/codec.hpp"
#include "forest_fixtures.hpp"
#include "model/format.hpp"
#include "model/native/container.hpp"
#include "model/native/zstd_frames.hpp"

namespace tarnvelde::diffusion::forest {
namespace {

using namespace forest::testing;
namespace nat = model::native;
using Bytes = std::vector<std::uint8_t>;

// One container section held as plain bytes. Name and payload are copies, so a test can edit, drop
// or insert sections and pass the list to `container_of`.
struct RawSection {
  std::string name;
  std::uint8_t tag;
  Bytes payload;
};

// Reads `n` bytes, lowest first. Going from the last byte down leaves `p[0]` in the low bits: 02
// 01 gives 0x0102, or 258. `n` must be at most 8, or the upper bytes are shifted out.
std::uint64_t le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The sections of a (maybe framed) TVFF container, in table order.
std::vector<RawSection> sections_of(const Bytes& stored) {
  // Takes framed and plain containers alike. The bytes are then walked without bounds checks, so
  // the input must be a well-formed container.
  auto raw = nat::decompress_if_zstd(stored);
  const auto v = raw->view();
  // Five header bytes come before the four-byte section count.
  std::size_t pos = 5;
  const std::uint64_t count = le(v.data() + pos, 4);
  pos += 4;
  std::vector<RawSection> out;
  std::vector<std::uint64_t> lengths;
  // A table entry is a one-byte name length, the name, a one-byte tag and an eight-byte payload
  // length. `forest.n_t` has 10 characters, so its entry takes 1 + 10 + 1 + 8 = 20 bytes.
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t n = v[pos++];
    RawSection s{std::string(reinterpret_cast<const char*>(v.data() + pos), n), 0, {}};
    pos += n;
    s.tag = v[pos++];
    lengths.push_back(le(v.data() + pos, 8));
    pos += 8;
    out.push_back(std::move(s));
  }
  // Payloads follow the whole table, back to back in table order, which is why the lengths were
  // collected first. `pos` now stands on the first payload.
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].payload.assign(v.begin() + pos, v.begin() + pos + lengths[i]);
    pos += lengths[i];
  }
  return out;
}

// The reverse of `sections_of`. Entries carry no length of their own, so an edited payload still
// gives a consistent table and the forest reader is what refuses it. `magic` can be replaced to
// test the header check.
Bytes container_of(std::vector<RawSection> sections, std::uint32_t magic = nat::kForestModelMagic) {
  nat::SectionList list;
  static std::vector<std::string> names;  // the list borrows its names
  names.clear();
  // Reserving keeps the strings in place while more are added; a reallocation would leave the
  // names already in `list` dangling.
  names.reserve(sections.size());
  for (auto& s : sections) {
    names.push_back(s.name);
    list.push_back({names.back(), s.tag, std::move(s.payload)});
  }
  Bytes out;
  nat::write_container(magic, 1, std::move(list), out);
  return out;
}

// Returns a reference into the list, so writing through it edits the section; it holds until the
// list itself changes. An absent name throws, so a mistyped one can't pass unnoticed.
RawSection& section(std::vector<RawSection>& s, std::string_view name) {
  for (auto& x : s)
    if (x.name == name) return x;
  throw std::runtime_error("no section");
}

// Writes the lowest byte first, matching `le(p, 8)`: 258 becomes 02 01 and six zero bytes.
Bytes u64_bytes(std::uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}

// One model per method. The flow model is fitted without labels and the diffusion model with two
// classes, so empty and filled class sections both get stored.
struct Models {
  ForestModel flow = fit_or_die(small_params(ForestMethod::flow(), 2), matrix_of(mixed_values(), 3));
  ForestModel diffusion = fit_or_die(small_params(ForestMethod::diffusion(0.1, 8.0), 2),
                                     matrix_of(mixed_values(4), 3, two_class_labels()));
};

// The fits run once, on first use, and the tests share the result. It is const, so tests that need
// a broken model alter its stored form.
const Models& models() {
  static const Models m;
  return m;
}

TEST(ForestContainer, RoundTripAndSectionTable) {
  for (const ForestModel* m : {&models().flow, &models().diffusion}) {
    auto bytes = to_sections(*m);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(nat::is_zstd_frame(*bytes));
    auto back = from_sections(*bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    // Writing the model read back must give identical bytes, so nothing that gets stored may be
    // lost or reordered on the way.
    EXPECT_EQ(*to_sections(*back), *bytes);
    EXPECT_EQ(to_json_document(*back), to_json_document(*m));
    // The uncompressed container reads the same way.
    auto raw = nat::decompress_if_zstd(*bytes);
    auto again = from_sections(Bytes(raw->view().begin(), raw->view().end()));
    ASSERT_TRUE(again);
    EXPECT_EQ(to_json_document(*again), to_json_document(*m));

    std::string table;
    for (const auto& s : sections_of(*bytes)) table += s.name + ":" + std::to_string(s.tag) + " ";
    // The two rate sections exist for diffusion alone and stand right after the method, which
    // moves the later sections back by two places.
    const std::string betas = m->method.is_diffusion() ? "forest.beta_min:1 forest.beta_max:1 " : "";
    EXPECT_EQ(table, "forest.writer:0 forest.method:1 " + betas +
                         "forest.n_t:1 forest.per_output:1 columns.kind:1 columns.min:1 columns.max:1 "
                         "columns.category_counts:1 columns.categories:1 scales.min:1 scales.range:1 "
                         "classes.values:1 classes.probs:1 models.lengths:1 models.data:1 ");
  }
  // The fixed positions below hold for the diffusion table: 4 is `forest.n_t`, 6 `columns.kind`
  // and 9 `columns.category_counts`. In the flow table they would be two lower.
  const auto s = sections_of(*to_sections(models().diffusion));
  EXPECT_EQ(s[0].payload, Bytes({'t', 'a', 'r', 'n', 'v', 'e', 'l', 'd', 'e', ' ', '0', '.', '2', '.', '4'}));
  EXPECT_EQ(s[1].payload, Bytes({'d', 'i', 'f', 'f', 'u', 's', 'i', 'o', 'n'}));
  EXPECT_EQ(s[6].payload, Bytes({0, 1, 2}));                              // kinds
  // Starts with the first column's count; the loop appends the other two, for 24 bytes in all.
  Bytes counts = u64_bytes(0);
  for (std::uint64_t c : {0, 3}) {
    const Bytes b = u64_bytes(c);
    counts.insert(counts.end(), b.begin(), b.end());
  }
  EXPECT_EQ(s[9].payload, counts);  // category counts 0, 0, 3
}

TEST(ForestContainer, Refusals) {
  const Bytes stored = *to_sections(models().flow);
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing and so convert to it.
    void (*mutate)(std::vector<RawSection>&);
    const char* message;
  };
  // Each case makes its change on fresh sections of the flow model and expects the exact message,
  // so it also pins which check answers first.
  const Case cases[] = {
      {[](auto& s) { section(s, "forest.n_t").payload = u64_bytes(1); },
       "model format error: section `forest.n_t` must be at least 2"},
      {[](auto& s) { section(s, "columns.kind").payload[1] = 3; },
       "model format error: unknown `columns.kind` value `3`"},
      {[](auto& s) { section(s, "forest.per_output").payload = u64_bytes(2); },
       "model format error: unknown `forest.per_output` value `2`"},
      {[](auto& s) { section(s, "forest.method").payload = {'f', 'l', 'o', 'w', 's'}; },
       "model format error: unknown `forest.method` value `flows`"},
      {[](auto& s) { section(s, "columns.category_counts").payload = [] {
         // Counts 0, 0, 2 add up to fewer categories than are stored. The next case writes byte
         // 16, the low byte of the third count, to claim 4; the length must match the sum exactly
         // in both directions.
         Bytes b = u64_bytes(0);
         Bytes c = u64_bytes(0);
         Bytes d = u64_bytes(2);
         b.insert(b.end(), c.begin(), c.end());
         b.insert(b.end(), d.begin(), d.end());
         return b;
       }(); },
       "model format error: section `columns.categories` has the wrong length"},
      {[](auto& s) { section(s, "columns.category_counts").payload[16] = 4; },
       "model format error: section `columns.categories` has the wrong length"},
      {[](auto& s) { section(s, "columns.category_counts").payload.resize(16); },
       "model format error: section `columns.category_counts` has the wrong length"},
      {[](auto& s) { section(s, "scales.range").payload.resize(24); },
       "model format error: section `scales.range` has the wrong length"},
      {[](auto& s) { section(s, "classes.values").payload.assign(12, 0); },
       "model format error: section `classes.values` is not a whole number of values"},
      {[](auto& s) { section(s, "models.lengths").payload.clear(); },
       "model format error: section `models.data` has bytes past its models"},
      {[](auto& s) { section(s, "columns.min").payload.clear(); },
       "model format error: section `columns.min` has the wrong length"},
      {[](auto& s) {
         std::erase_if(s, [](const RawSection& x) { return x.name == "models.data"; });
       },
       "model format error: missing section `models.data`"},
      {[](auto& s) {
         // The per-column sections are emptied together so that their lengths still agree, at zero
         // columns. Emptying one alone gives a length error, as the `columns.min` case shows.
         section(s, "columns.kind").payload.clear();
         section(s, "columns.min").payload.clear();
         section(s, "columns.max").payload.clear();
         section(s, "columns.category_counts").payload.clear();
         section(s, "columns.categories").payload.clear();
       },
       "model format error: a forest model needs a column"},
  };
  for (const Case& c : cases) {
    auto s = sections_of(stored);
    c.mutate(s);
    auto r = from_sections(container_of(std::move(s)));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // A booster error is reported before a bad n_t.
  auto s = sections_of(stored);
  section(s, "forest.n_t").payload = u64_bytes(1);
  auto& lengths = section(s, "models.lengths").payload;
  // Leaves one booster with a length of zero and no data, so its header can't be read. With `n_t`
  // also bad, the message shows which of the two is met first.
  lengths.resize(8);
  for (int i = 0; i < 8; ++i) lengths[i] = 0;
  section(s, "models.data").payload.clear();
  auto both = from_sections(container_of(std::move(s)));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().to_string(), "model format error: invalid native model header");
  // Another magic fails the header check with this label.
  auto other = from_sections(container_of(sections_of(stored), nat::kDiffusionModelMagic));
  EXPECT_EQ(other.error().to_string(), "model format error: invalid forest model header");
  // "flow" beside the two rate sections reads; they stay unread.
  auto with_betas = sections_of(stored);
  // Position 2 is right after `forest.method`, where a diffusion model keeps its rates. A single
  // rate without its partner is accepted too.
  with_betas.insert(with_betas.begin() + 2, RawSection{"forest.beta_max", 1, u64_bytes(7)});
  EXPECT_TRUE(from_sections(container_of(std::move(with_betas))));
}

TEST(ForestContainer, EmbeddedZstdFramesAreRefused) {
  // A booster stored as a zstd frame inside models.data would get its own
  // decompression budget; the reader refuses it.
  const Bytes stored = *to_sections(models().flow);
  auto s = sections_of(stored);
  const Bytes first = *model::encode_native_model(models().flow.models[0]);
  // Confirms the premise: if the encoder gave an unframed booster, the refusal below would test
  // nothing.
  ASSERT_TRUE(nat::is_zstd_frame(first));
  // Replace the first stored form by its framed equivalent.
  auto& len_section = section(s, "models.lengths").payload;
  auto& data_section = section(s, "models.data").payload;
  const std::uint64_t first_len = le(len_section.data(), 8);
  // The boosters after the first are copied out before `data_section` is overwritten, since they
  // live in that same buffer.
  Bytes rest(data_section.begin() + static_cast<std::ptrdiff_t>(first_len), data_section.end());
  data_section = first;
  data_section.insert(data_section.end(), rest.begin(), rest.end());
  const Bytes n = u64_bytes(first.size());
  // The first length is updated to the framed size so that the lengths still add up to the data.
  // Otherwise a length error could hide the refusal meant here.
  std::copy(n.begin(), n.end(), len_section.begin());
  auto r = from_sections(container_of(std::move(s)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "model format error: section `models.data` holds a zstd frame; embedded boosters are stored uncompressed");
}

std::string doc_of(const ForestModel& m) { return to_json_document(m); }

TEST(ForestJson, DocumentShapeAndRoundTrip) {
  const std::string flow = doc_of(models().flow);
  // `rfind(text, 0)` can match at position 0 alone, so comparing it with 0 is a prefix test.
  EXPECT_EQ(flow.rfind("{\n  \"method\": \"flow\",\n  \"n_t\": 2,\n  \"columns\": [\n    {\n      \"kind\": "
                       "\"continuous\",\n      \"min\": -1.0,\n",
                       0),
            0u)
      << flow.substr(0, 200);
  EXPECT_NE(flow.find("\"classes\": [],\n  \"class_probs\": [],\n  \"per_output\": false,\n  \"models\": ["),
            std::string::npos);
  EXPECT_NE(flow.back(), '\n');
  const std::string diff = doc_of(models().diffusion);
  // The method is a bare string for flow but an object for diffusion, which has two rates to
  // carry.
  EXPECT_EQ(diff.rfind("{\n  \"method\": {\n    \"diffusion\": {\n      \"beta_min\": 0.1,\n      \"beta_max\": 8.0\n"
                       "    }\n  },\n",
                       0),
            0u);
  for (const ForestModel* m : {&models().flow, &models().diffusion}) {
    const std::string text = doc_of(*m);
    auto back = from_json_document(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(doc_of(*back), text);
    // Goes on through the binary form and back to JSON; equal text means the values survive both
    // encodings.
    auto bin = decode(*encode(*back, GenerativeFormat::Binary), GenerativeFormat::Binary);
    ASSERT_TRUE(bin);
    EXPECT_EQ(doc_of(*bin), text);
  }
}

TEST(ForestJson, Refusals) {
  const std::string doc = doc_of(models().flow);
  // Edits the first match in a fresh copy of the document. `from` must occur in it: otherwise
  // `find` gives `npos` and `std::string::replace` throws.
  auto replace = [&](std::string from, std::string to) {
    std::string s = doc;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  auto err = [](const std::string& text) {
    auto r = from_json_document(text);
    return r ? std::string("ok") : r.error().to_string();
  };
  // The column is that of the value: two spaces, five characters for the quoted key, a colon and a
  // space put the 1 at column 10.
  EXPECT_EQ(err(replace("\"n_t\": 2", "\"n_t\": 1")),
            "invalid parameter `n_t`: needs at least 2 noise levels, got 1 at line 3 column 10");
  // The other fields are absent here, yet `n_t` is what gets reported: its value is checked as it
  // is read, before missing fields are.
  EXPECT_EQ(err("{\"n_t\": 1}"), "invalid parameter `n_t`: needs at least 2 noise levels, got 1 at line 1 column 9");
  // Just the start of the message is compared where the position that follows doesn't matter.
  EXPECT_EQ(err(replace("\"n_t\": 2", "\"n_t\": 2.5")).rfind("invalid type: floating point `2.5`, expected usize", 0), 0u);
  EXPECT_EQ(err(replace("\"n_t\": 2", "\"n_t\": -2")).rfind("invalid value: integer `-2`, expected usize", 0), 0u);
  EXPECT_EQ(err(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(err("7").rfind("invalid type: integer `7`, expected struct UncheckedForestModel", 0), 0u);
  // The check is reported before trailing characters, without a position.
  EXPECT_EQ(err(replace("\"scales\": [", "\"scales\": [ {\"min\": 0, \"range\": 1},") + " x"),
            "model format error: 5 scales for 4 encoded columns");
  EXPECT_EQ(err(doc + " {}").rfind("trailing characters at line", 0), 0u);
  // Trailing whitespace is fine, unlike the second value in the line before.
  EXPECT_EQ(err(doc + " \n\t"), "ok");
  EXPECT_EQ(err(replace("\"per_output\": false,", "")).rfind("missing field `per_output`", 0), 0u);
  EXPECT_EQ(err(replace("\"n_t\": 2,", "\"n_t\": 2, \"extra\": [1, {\"a\": null}],")), "ok");
  // A repeated field is refused even when both values agree.
  EXPECT_EQ(err(replace("\"n_t\": 2,", "\"n_t\": 2, \"n_t\": 2,")).rfind("duplicate field `n_t`", 0), 0u);
  // The object and 128 open arrays make 129 levels. None is closed, so the depth must be refused
  // before the end of input is noticed, even inside an unknown field that would be skipped.
  std::string deep = "{\"extra\": ";
  for (int i = 0; i < 128; ++i) deep += "[";
  EXPECT_EQ(err(deep).rfind("recursion limit exceeded", 0), 0u);
  // A model may also be written as an array with its fields in order. Seven elements are one
  // short, and column 34 is the closing bracket.
  EXPECT_EQ(err("[\"flow\", 2, [], [], [], [], false]"),
            "invalid length 7, expected struct UncheckedForestModel with 8 elements at line 1 column 34");
  // With the eighth element the array parses, and the check of the finished model then refuses it
  // for having no columns, without a position.
  EXPECT_EQ(err("[\"flow\", 2, [], [], [], [], false, []]"), "model format error: a forest model needs a column");
  EXPECT_EQ(err(replace("\"kind\": \"continuous\"", "\"kind\": \"float\"")).rfind(
                "unknown variant `float`, expected one of `continuous`, `integer`, `categorical`", 0),
            0u);
}

}  // namespace
}  // namespace tarnvelde::diffusion::forest

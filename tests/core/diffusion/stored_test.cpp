// The TVDM container and the JSON document of a DiffusionModel.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "diffusion/model.hpp"
#include "model/format.hpp"
#include "model/native/container.hpp"
#include "support/diffusion_models.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::diffusion {
namespace {

using testing::error_text;
using testing::StoredSection;
namespace native = model::native;

// Views the string's bytes without copying them, so the string must outlive the span. It lets a
// JSON text go through decode, which takes bytes, as well as through from_json.
std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Equal models write equal documents (every number in shortest round-trip
// form, every tree member).
void expect_same(const DiffusionModel& a, const DiffusionModel& b) {
  EXPECT_EQ(a.to_json(), b.to_json());
  // The method is also compared in memory, so a difference that the JSON text does not show still
  // fails.
  EXPECT_EQ(a.method, b.method);
}

// Each handmade model takes three routes: compressed bytes and back, the same sections repacked as
// a raw container, and a second encode of the decoded model. The first two must give an equal
// model, the third equal sections.
TEST(DiffusionStored, BinaryRoundTripsCompressedAndRaw) {
  for (const DiffusionModel& m : testing::handmade_diffusion_models()) {
    // The fixture is checked first, so a later failure points at the encoder or reader and not at
    // an invalid model.
    ASSERT_TRUE(m.check()) << m.check().error().to_string();
    auto bytes = m.encode(GenerativeFormat::Binary);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    // If the encoder wrote uncompressed bytes, the raw container further down would no longer
    // exercise a second form.
    ASSERT_TRUE(native::is_zstd_frame(*bytes));
    auto back = DiffusionModel::decode(*bytes, GenerativeFormat::Binary);
    ASSERT_TRUE(back) << back.error().to_string();
    expect_same(m, *back);
    // The raw container the writer keeps for huge models reads the same.
    const auto sections = testing::stored_sections(*bytes, native::kDiffusionModelMagic, 1);
    // An empty list would let the section comparison at the end pass without comparing anything.
    ASSERT_FALSE(sections.empty());
    auto raw = DiffusionModel::from_sections(testing::raw_container(native::kDiffusionModelMagic, 1, sections));
    ASSERT_TRUE(raw) << raw.error().to_string();
    expect_same(m, *raw);
    // Re-encoding gives the same sections, order and tags byte for byte.
    auto again = back->encode(GenerativeFormat::Binary);
    const auto sections2 = testing::stored_sections(*again, native::kDiffusionModelMagic, 1);
    // This has to stop the test on a mismatch, because the loop indexes both lists with the same
    // i.
    ASSERT_EQ(sections.size(), sections2.size());
    for (std::size_t i = 0; i < sections.size(); ++i) {
      EXPECT_EQ(sections[i].name, sections2[i].name);
      EXPECT_EQ(sections[i].tag, sections2[i].tag);
      EXPECT_EQ(sections[i].payload, sections2[i].payload);
    }
  }
}

// Returns the section names in stored order and appends "?" to a name whose tag is 0. One list of
// strings thus pins both the order and the tags, as in "diffusion.writer?" against
// "diffusion.method".
std::vector<std::string> names_of(const DiffusionModel& m) {
  std::vector<std::string> out;
  for (const StoredSection& s : testing::stored_sections(*m.to_sections(), native::kDiffusionModelMagic, 1)) {
    out.push_back(s.name + (s.tag ? "" : "?"));
  }
  return out;
}

// Pins which sections are written and in what order for a score model with residual models, a flow
// model without them, and a score model whose sigma_data does not apply.
TEST(DiffusionStored, SectionCatalogue) {
  const auto models = testing::handmade_diffusion_models();
  EXPECT_EQ(names_of(models[0]),
            (std::vector<std::string>{"diffusion.writer?", "diffusion.method", "score.sde", "score.sde_min", "score.sde_max",
                                      "score.parameterization", "score.sigma_data", "score.noise_level_feature",
                                      "time.sampling", "time.mean", "time.std", "diffusion.n_steps", "diffusion.n_features",
                                      "diffusion.n_outputs", "target.mean", "target.scale", "residual.center",
                                      "residual.scale", "residual.model_lengths", "residual.models", "regressor.model"}));
  // Sections that do not apply are left out, not written empty: this model has no score entries,
  // no time.mean or time.std, and no residual entries.
  EXPECT_EQ(names_of(models[4]),
            (std::vector<std::string>{"diffusion.writer?", "diffusion.method", "flow.path", "flow.solver", "time.sampling",
                                      "diffusion.n_steps", "diffusion.n_features", "diffusion.n_outputs", "target.mean",
                                      "target.scale", "regressor.model"}));
  // Index 5 is the same place as in models[0]. The difference starts at index 6, where models[0]
  // has score.sigma_data.
  EXPECT_EQ(names_of(models[1])[5], "score.parameterization");
  EXPECT_EQ(names_of(models[1])[6], "score.noise_level_feature");  // no sigma_data for "noise"
}

// The container of models[0] with one section changed (or removed, or one
// added).
std::vector<std::uint8_t> edited(const std::string& name, std::optional<std::vector<std::uint8_t>> payload,
                                 std::uint8_t tag = 1) {
  // The model is built afresh on each call, so edits never carry over from one case to the next.
  const DiffusionModel m = testing::handmade_diffusion_models()[0];
  auto sections = testing::stored_sections(*m.to_sections(), native::kDiffusionModelMagic, 1);
  bool found = false;
  for (auto it = sections.begin(); it != sections.end(); ++it) {
    // A section that is already present keeps its own tag; the tag argument is used just for an
    // added one.
    if (it->name != name) continue;
    found = true;
    // An empty optional means removal, while a present payload replaces the stored bytes whatever
    // their length.
    if (payload) it->payload = *payload;
    else sections.erase(it);
    // The loop must end here, because erase has made the iterator invalid.
    break;
  }
  // A name that was not found is appended at the end. Without a payload there is nothing to add,
  // and the container stays as it was.
  if (!found && payload) sections.push_back(StoredSection{name, tag, *payload});
  return testing::raw_container(native::kDiffusionModelMagic, 1, sections);
}

// Copies the value in the host's byte order; on a little-endian host 7 becomes one byte 7 followed
// by seven zero bytes.
std::vector<std::uint8_t> u64_bytes(std::uint64_t v) {
  std::vector<std::uint8_t> out(8);
  std::memcpy(out.data(), &v, 8);
  return out;
}

// Each case starts from a valid container and changes one thing, so the full error text shows
// which rule refused it.
TEST(DiffusionStored, BinaryRefusals) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string expected;
  };
  std::vector<std::uint8_t> tvff = edited("diffusion.n_steps", u64_bytes(7));
  // The container starts with its four magic bytes. They are overwritten after building, which
  // leaves the sections behind them intact.
  std::memcpy(tvff.data(), "TVFF", 4);
  std::vector<std::uint8_t> v2 = edited("diffusion.n_steps", u64_bytes(7));
  model::BoostedModel regressor = testing::scalar_model(2, 2);
  regressor.n_features = 7;
  // encode_native_model gives the booster in its framed form. Stored as regressor.model it must be
  // refused, although the same booster would be readable as a file of its own.
  const std::vector<std::uint8_t> framed_regressor = *model::encode_native_model(regressor);
  // Byte 4 comes right after the magic and begins the version, which raw_container was given as 1.
  v2[4] = 2;
  // The length cases differ in kind: 4 bytes are too short for the single time.mean value, while
  // 24 bytes are divisible by 8 and still do not fit target.mean. The future.section case has tag
  // 1, which makes an unknown section an error.
  const Case cases[] = {
      {edited("diffusion.n_steps", u64_bytes(0)), "model format error: section `diffusion.n_steps` must be at least 1"},
      {edited("score.noise_level_feature", u64_bytes(2)),
       "model format error: unknown `score.noise_level_feature` value `2`"},
      {edited("time.mean", std::vector<std::uint8_t>(4, 0)), "model format error: section `time.mean` is not one value"},
      {edited("target.mean", std::vector<std::uint8_t>(24, 0)), "model format error: section `target.mean` has the wrong length"},
      {edited("residual.model_lengths", std::nullopt), "model format error: missing section `residual.model_lengths`"},
      {edited("diffusion.method", std::vector<std::uint8_t>{'e', 'd', 'm'}), "model format error: unknown `diffusion.method` value `edm`"},
      {edited("future.section", std::vector<std::uint8_t>{1}, 1),
       "model format error: the data needs section `future.section`, which this version cannot read"},
      {std::move(tvff), "model format error: invalid diffusion model header"},
      {edited("regressor.model", framed_regressor),
       "model format error: section `regressor.model` holds a zstd frame; embedded boosters are stored uncompressed"},
      {std::move(v2), "model format error: unsupported diffusion model version 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(DiffusionModel::from_sections(c.bytes)), c.expected);
  // Unused known sections and unknown optional ones are accepted.
  EXPECT_TRUE(DiffusionModel::from_sections(edited("flow.beta_min", u64_bytes(3))));
  // Tag 0 in place of 1 is what separates this accepted section from the refused future.section
  // above.
  EXPECT_TRUE(DiffusionModel::from_sections(edited("future.note", std::vector<std::uint8_t>{1}, 0)));
  // n_features 0 passes the reader and fails the model check.
  EXPECT_EQ(error_text(DiffusionModel::from_sections(edited("diffusion.n_features", u64_bytes(0)))),
            "model format error: a diffusion model needs at least one feature and one output");
}

// Reading a document and writing it again must give the same text. After that, the start of one
// document is compared with a literal, so a change in member order, indentation or number form is
// noticed.
TEST(DiffusionStored, JsonRoundTripAndLayout) {
  for (const DiffusionModel& m : testing::handmade_diffusion_models()) {
    const std::string text = m.to_json();
    auto back = DiffusionModel::from_json(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->to_json(), text);
    // The byte route must accept the same text that from_json accepts.
    auto via_bytes = DiffusionModel::decode(span_of(text), GenerativeFormat::Json);
    ASSERT_TRUE(via_bytes);
  }
  const std::string text = testing::handmade_diffusion_models()[1].to_json();
  // The literal fixes details that a round trip alone would miss: two-space indentation, whole
  // numbers in floating members written as 20.0 and -1.0, counts written without a fraction, and a
  // missing residualizer written as null.
  const std::string head =
      "{\n  \"method\": {\n    \"score\": {\n      \"sde\": {\n        \"variance_preserving\": {\n          "
      "\"beta_min\": 0.1,\n          \"beta_max\": 20.0\n        }\n      },\n      \"parameterization\": "
      "\"noise\",\n      \"noise_level_feature\": false,\n      \"time_sampling\": \"uniform\"\n    }\n  },\n  "
      "\"n_steps\": 7,\n  \"n_features\": 3,\n  \"n_outputs\": 2,\n  \"target_mean\": [\n    0.5,\n    -1.0\n  ],\n"
      "  \"target_scale\": [\n    2.0,\n    0.1\n  ],\n  \"residualizer\": null,\n  \"regressor\": {\n";
  // The comparison stops where the regressor object opens, so the booster's own layout is not
  // pinned here.
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find("\"residualizer\": null,\n  \"regressor\": {\n"), std::string::npos);
  // The document ends at its last brace, with no newline after it.
  EXPECT_NE(text.back(), '\n');
}

// Replaces the first occurrence of a fragment. A fragment that is absent is reported here, and the
// replace call then throws for the npos position, so a case cannot go on with an unedited
// document.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// Each case edits one member of a valid document. Most expected texts are cut to a fixed length,
// which keeps the line and column at the end of the message out of the comparison.
TEST(DiffusionStored, JsonRefusals) {
  const std::string text = testing::handmade_diffusion_models()[1].to_json();
  const auto read = [](const std::string& t) { return error_text(DiffusionModel::from_json(t)); };
  EXPECT_EQ(read(replaced(text, "\"n_steps\": 7", "\"n_steps\": 0")).substr(0, 54),
            "invalid value: integer `0`, expected a nonzero usize a");
  EXPECT_EQ(read(replaced(text, "\"n_steps\": 7", "\"n_steps\": 7.5")).substr(0, 63),
            "invalid type: floating point `7.5`, expected a nonzero usize at");
  EXPECT_EQ(read(replaced(text, "\"n_features\": 3", "\"n_features\": -1")).substr(0, 47),
            "invalid value: integer `-1`, expected usize at ");
  // The member may be null, as in the unedited text, but it may not be absent.
  EXPECT_EQ(read(replaced(text, "  \"residualizer\": null,\n", "")).substr(0, 30), "missing field `residualizer` a");
  EXPECT_EQ(read(replaced(text, "\"target_mean\": [\n    0.5,", "\"target_mean\": [\n    null,")).substr(0, 13),
            "invalid type:");
  // An array of seven values.
  EXPECT_EQ(read(R"([{"flow_matching":{"path":"linear","time_sampling":"uniform","solver":"euler"}},1,3,2,[0,0],[1,1],null])")
                .substr(0, 73),
            "invalid length 7, expected struct UncheckedDiffusionModel with 8 elements");
  // A regressor that fails the booster's own check: its text at the reader's position.
  const std::string bad_regressor = read(replaced(text, "\"num_parallel_tree\": 1", "\"num_parallel_tree\": 0"));
  // The exact position depends on the booster's layout, so the test asks just for the presence of
  // one.
  EXPECT_NE(bad_regressor.find(" at line "), std::string::npos) << bad_regressor;
  // The model check: its text, no position, even with garbage after the document.
  const std::string short_mean = replaced(text, "\"target_mean\": [\n    0.5,\n    -1.0\n  ]", "\"target_mean\": [0.5]");
  // The document says n_outputs is 2 but has one mean. The reader reports this before it looks at
  // the trailing text, so the model check runs ahead of the check for trailing characters.
  EXPECT_EQ(read(short_mean + " garbage"), "the label standardization needs 2 finite means and positive scales");
  // Extra members are skipped; whitespace may follow, nothing else.
  EXPECT_TRUE(DiffusionModel::from_json(replaced(text, "{\n  \"method\"", "{\"note\": [1, {\"a\": null}], \"method\"")));
  // Appended line breaks and spaces are fine, while the single x in the next case is refused.
  EXPECT_TRUE(DiffusionModel::from_json(text + "\n   "));
  EXPECT_NE(read(text + "\n x").find("trailing characters"), std::string::npos);
}

}  // namespace
}  // namespace tarnvelde::diffusion

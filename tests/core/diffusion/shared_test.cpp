// The checks, booster lists and format detection both generative models use.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "config/params.hpp"
#include "diffusion/boosters.hpp"
#include "diffusion/checks.hpp"
#include "diffusion/format.hpp"
#include "model/format.hpp"
#include "model/model_fixtures.hpp"
#include "support/matrices.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::diffusion::shared_test {
namespace {

using testing::error_text;

// Covers the helpers that vet parameters, embedded boosters and input data, tell JSON from binary
// files, and pack boosters into one byte buffer. The checks take the caller's name for the
// parameter, section or model kind and build their messages from it, so the tests pass different
// names and compare the text. Packing yields a buffer and a list of lengths; unpacking cuts the
// buffer by those lengths and decodes each piece, so a fault may surface either in the framing or
// in a single booster.
std::string status_text(const Status& s) { return s ? "<ok>" : s.error().to_string(); }

TEST(GenerativeChecks, EmbeddedTrainingParams) {
  // Default parameters pass, so each block below fails on account of the one field it changes.
  config::TrainingParams ok;
  EXPECT_EQ(status_text(check_embedded_gbdt_params("training", ok)), "<ok>");

  config::TrainingParams logistic;
  // The weight is already 1, so the message names just the objective. In the next block the
  // objective is right and the weight is 2, and the message adds the weight.
  logistic.objective = objective::ObjectiveSpec::with_scale_pos_weight(objective::ObjectiveId::RegLogistic, 1.0);
  EXPECT_EQ(status_text(check_embedded_gbdt_params("training", logistic)),
            "invalid parameter `training`: the diffusion targets are regressed with squared error: objective must be "
            "`reg:squarederror` with `scale_pos_weight = 1`, got `reg:logistic`");

  config::TrainingParams weighted;
  weighted.objective = objective::ObjectiveSpec::with_scale_pos_weight(objective::ObjectiveId::SquaredError, 2.0);
  EXPECT_EQ(status_text(check_embedded_gbdt_params("residualizer.training", weighted)),
            "invalid parameter `residualizer.training`: the diffusion targets are regressed with squared error: "
            "objective must be `reg:squarederror` with `scale_pos_weight = 1`, got `reg:squarederror` with "
            "`scale_pos_weight = 2`");

  config::TrainingParams update;
  update.process_type = config::Process::update(true);
  const Status s = check_embedded_gbdt_params("training", update);
  ASSERT_FALSE(s);
  // Only the parameter's name is required in the text here, which leaves the wording of this
  // refusal free to change.
  EXPECT_NE(s.error().to_string().find("training"), std::string::npos);
}

TEST(GenerativeChecks, Submodel) {
  model::BoostedModel m = testing::scalar_model(1, 2);
  // The feature count is set by hand, so the same model passes when 6 features are expected and
  // fails when 7 are.
  m.n_features = 6;
  EXPECT_EQ(status_text(check_generative_submodel("regressor", m, 6, 2)), "<ok>");
  EXPECT_EQ(status_text(check_generative_submodel("regressor", m, 7, 2)),
            "model format error: the regressor must be a reg:squarederror model (scale_pos_weight 1) with 7 "
            "features and 2 outputs, got `reg:squarederror` with 6 and 2");
}

TEST(GenerativeChecks, DataMetadataInOrder) {
  data::DMatrix base = testing::dense_matrix({1, 2, 3, 4}, 2, NAN);
  // Each setter returns a new matrix and leaves its source alone. That gives three inputs: one
  // with margin and weights, one with the margin only, and the bare base that later receives
  // labels.
  auto with_margin = data::DMatrix::set_base_margin(base, std::vector<float>{0.f, 0.f});
  ASSERT_TRUE(with_margin);
  auto both = data::DMatrix::set_weights(*with_margin, std::vector<float>{1.f, 1.f});
  ASSERT_TRUE(both);
  // This matrix breaks two rules, and the weights are the one reported, which fixes the order of
  // the checks.
  EXPECT_EQ(status_text(check_generative_data("diffusion", *both)),
            "invalid weights: diffusion models do not support instance weights");
  EXPECT_EQ(status_text(check_generative_data("diffusion", *with_margin)),
            "invalid base_margin: diffusion models do not support base margins");
  // Four values in two columns make a label matrix for the two rows. It suits diffusion, which can
  // have several outputs, but not the forest, whose labels are classes, so the kind argument
  // decides the outcome and not just the wording.
  auto labels = data::DMatrix::set_labels(base, std::vector<float>{1, 2, 3, 4}, 2);
  ASSERT_TRUE(labels);
  EXPECT_EQ(status_text(check_generative_data("diffusion", *labels)), "<ok>");
  EXPECT_EQ(status_text(check_generative_data("forest", *labels)),
            "invalid labels: forest models do not support label matrices (labels are class labels)");
}

TEST(GenerativeChecks, DenseFeatureMatrixMarksMissing) {
  const std::vector<float> cells{1.f, NAN, 3.f, 4.f, NAN, 6.f};
  // The missing marker is -1 and no real cell has that value, so a -1 in the output would mean the
  // marker leaked through.
  const data::DMatrix dense = testing::dense_matrix(cells, 3, -1.0f);  // NaN cells hold -1
  const data::DMatrix csr = testing::csr_matrix(cells, 3);
  // The dense and the sparse matrix hold the same cells and must expand to the same row-major
  // array, with NaN for a missing cell whatever the matrix uses inside.
  for (const data::DMatrix* m : {&dense, &csr}) {
    const std::vector<float> out = dense_feature_matrix(*m);
    ASSERT_EQ(out.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
      // NaN is not equal to itself, so missing cells need their own test.
      if (std::isnan(cells[i])) EXPECT_TRUE(std::isnan(out[i])) << i;
      else EXPECT_EQ(out[i], cells[i]) << i;
    }
  }
}

TEST(GenerativeFormatSniff, Table) {
  struct Case {
    std::string bytes;
    std::optional<GenerativeFormat> expected;
  };
  // A brace counts as JSON only when a quote or a closing brace follows, with whitespace allowed
  // between, so "{" and "{ 1" stay undecided. Whitespace may also come first, and that includes a
  // form feed. Binary data is recognized by its first four bytes whatever comes after, so
  // "TVFFxyz" matches and the three bytes of "TVD" are too few. Explicit lengths keep the zero
  // byte in "TVM\0", where a plain C string would end.
  const Case cases[] = {
      {"{\"a\":1}", GenerativeFormat::Json},
      {"{}", GenerativeFormat::Json},
      {"{ }", GenerativeFormat::Json},
      {"\n{\"method\"", GenerativeFormat::Json},
      {"\f{\"x\"", GenerativeFormat::Json},
      {"{", std::nullopt},
      {"{ 1", std::nullopt},
      {"[1, 2]", std::nullopt},
      {"  [", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::string("\x28\xB5\x2F\xFD", 4), GenerativeFormat::Binary},
      {std::string("\x28\xB5\x2F\xFD garbage", 12), GenerativeFormat::Binary},
      {"TVDM", GenerativeFormat::Binary},
      {"TVFFxyz", GenerativeFormat::Binary},
      {std::string("TVM\0", 4), std::nullopt},
      {"TVD", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = sniff_generative_format(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
    EXPECT_EQ(got, c.expected) << ::testing::PrintToString(c.bytes);
  }
}

// The result is a view that owns nothing, so the vector passed in must outlive it.
std::span<const std::uint8_t> span_of(const std::vector<std::uint8_t>& v) { return v; }

TEST(GenerativeBoosterList, FramingAndRefusals) {
  // The two boosters differ in their number of outputs, so a swapped order would show after
  // decoding.
  const std::vector<model::BoostedModel> models{testing::scalar_model(2), testing::scalar_model(2, 2)};
  auto encoded = encode_model_list(models);
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  // These names refer into the encoded result, which has to stay alive while they are used.
  const auto& [data, lengths] = *encoded;
  ASSERT_EQ(lengths.size(), 2u);
  // The lengths have to account for the buffer to the last byte, because decoding refuses
  // leftovers.
  EXPECT_EQ(lengths[0] + lengths[1], data.size());

  auto back = decode_model_list(lengths, data, "models.lengths", "models.data");
  ASSERT_TRUE(back) << back.error().to_string();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].n_outputs, 2u);
  EXPECT_EQ((*back)[0].trees().size(), 2u);

  const std::vector<std::uint8_t> none;
  const std::vector<std::uint8_t> one_byte{0};
  const std::vector<std::uint8_t> nine(9, 0);
  const std::vector<std::uint64_t> no_lengths;
  const std::vector<std::uint64_t> ten{10};
  const std::vector<std::uint64_t> zero{0};
  // No lengths with no bytes is a valid empty list, while the same empty lengths with one byte is
  // an error.
  auto empty = decode_model_list(no_lengths, none, "models.lengths", "models.data");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(error_text(decode_model_list(no_lengths, one_byte, "models.lengths", "models.data")),
            "model format error: section `models.data` has bytes past its models");
  // A length of 10 against 9 bytes is caught before anything is decoded, and the blame falls on
  // the lengths section, not on the data.
  EXPECT_EQ(error_text(decode_model_list(ten, nine, "residual.model_lengths", "residual.models")),
            "model format error: section `residual.model_lengths` is out of range");
  // A length of zero is within range, so the framing accepts it and the booster decoder then fails
  // on an empty header.
  EXPECT_EQ(error_text(decode_model_list(zero, none, "models.lengths", "models.data")),
            "model format error: invalid native model header");
  // One length too short: the first booster is cut.
  const std::vector<std::uint64_t> short_first{lengths[0] - 1, lengths[1] + 1};
  // The second length grows by the byte the first one loses, so the total still matches the buffer
  // and only decoding the pieces can expose the bad cut.
  EXPECT_FALSE(decode_model_list(short_first, data, "models.lengths", "models.data"));
}

TEST(GenerativeBoosterList, CompressedBoosterRefused) {
  auto framed = model::encode_native_model(testing::scalar_model(3));
  ASSERT_TRUE(framed);
  // Showing that the bytes decode by themselves proves the refusals below come from the rule for
  // embedded boosters and not from damaged data.
  ASSERT_TRUE(model::decode_native_model(*framed));  // a sound native file on its own
  const std::vector<std::uint64_t> lengths{framed->size()};
  EXPECT_EQ(error_text(decode_model_list(lengths, span_of(*framed), "residual.model_lengths", "residual.models")),
            "model format error: section `residual.models` holds a zstd frame; embedded boosters are stored "
            "uncompressed");
  // The single-booster entry point applies the same rule as the list, under its own section name.
  EXPECT_EQ(error_text(decode_embedded_booster(*framed, "regressor.model")),
            "model format error: section `regressor.model` holds a zstd frame; embedded boosters are stored "
            "uncompressed");
  // The counterpart encoder stores the same model uncompressed, and that form is accepted.
  auto raw = encode_embedded_booster(testing::scalar_model(3));
  ASSERT_TRUE(raw);
  EXPECT_TRUE(decode_embedded_booster(*raw, "regressor.model"));
}

}  // namespace
}  // namespace tarnvelde::diffusion::shared_test

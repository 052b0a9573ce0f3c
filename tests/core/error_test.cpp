/*
 * Pins the text and kind of the library's errors, which are built by named functions on Error and
 * handed back through Result. Callers can print an error with to_string, test its kind or fetch
 * the stored payload with get_if. Broken internal assumptions take another path: they throw
 * InternalError and are not returned. The expected strings are literals, so a change of wording
 * fails here.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "error/error.hpp"
#include "error/internal.hpp"

namespace tarnvelde {
namespace {

TEST(Error, DisplayTextOfEveryKind) {
  struct Case {
    Error err;
    Error::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {Error::dimension_mismatch("labels", 10, 9), Error::Kind::DimensionMismatch,
       "dimension mismatch: labels (expected 10, got 9)"},
      {Error::invalid_parameter("eta", "must be > 0, got -1"), Error::Kind::InvalidParameter,
       "invalid parameter `eta`: must be > 0, got -1"},
      {Error::invalid_data("labels", "all labels must be finite"), Error::Kind::InvalidData,
       "invalid labels: all labels must be finite"},
      {Error::invalid_data_in("labels", "D", "all labels must be finite"), Error::Kind::InvalidData,
       "invalid labels in dataset `D`: all labels must be finite"},
      {Error::incompatible_model("predict", "expected 3 features, got 4"),
       Error::Kind::IncompatibleModel, "incompatible model for `predict`: expected 3 features, got 4"},
      {Error::empty_dataset("from_dense: zero rows or columns"), Error::Kind::EmptyDataset,
       "empty dataset: from_dense: zero rows or columns"},
      {Error::feature_out_of_bounds(7, 5), Error::Kind::FeatureOutOfBounds,
       "feature index 7 out of bounds (num_features = 5)"},
      {Error::unknown("objective", "reg:squarederr", "reg:squarederror"), Error::Kind::Unknown,
       "unknown objective `reg:squarederr` (did you mean `reg:squarederror`?)"},
      {Error::unknown("metric", "foo"), Error::Kind::Unknown, "unknown metric `foo`"},
      {Error::parse(3, "bad line"), Error::Kind::Parse, "parse error at line 3: bad line"},
      {Error::model_format("bad magic"), Error::Kind::ModelFormat, "model format error: bad magic"},
      {Error::gpu("no adapter"), Error::Kind::Gpu, "GPU backend error: no adapter"},
      {Error::io_errno(ENOENT), Error::Kind::Io, "No such file or directory (os error 2)"},
      {Error::io(error::IoError::custom(error::IoKind::UnexpectedEof, "failed to fill whole buffer")),
       Error::Kind::Io, "failed to fill whole buffer"},
      {Error::json({"trailing characters", 1, 5}), Error::Kind::Json,
       "trailing characters at line 1 column 5"},
      {Error::json({"invalid model", 0, 0}), Error::Kind::Json, "invalid model"},
  };
  // The text is attached to the kind check, because it tells which row of the table failed.
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.kind(), c.kind) << c.text;
    EXPECT_EQ(c.err.to_string(), c.text);
  }
}

// The first and last ordinals are fixed at 0 and 11, so a kind inserted between them would be
// noticed.
TEST(Error, KindOrdinalsFollowDeclarationOrder) {
  EXPECT_EQ(static_cast<int>(Error::Kind::DimensionMismatch), 0);
  EXPECT_EQ(static_cast<int>(Error::Kind::Json), 11);
  // The system error number is also mapped to a portable kind, which is stored in the payload next
  // to the message.
  EXPECT_EQ(Error::io_errno(ENOENT).get_if<error::IoError>()->kind, error::IoKind::NotFound);
  EXPECT_EQ(Error::io_errno(ENOMEM).get_if<error::IoError>()->kind, error::IoKind::OutOfMemory);
}

TEST(Error, DisplayDoesNotChangeTheValue) {
  // The name contains a backtick, which is printed as it is and not escaped.
  const Error e = Error::unknown("metric", "x`y", "rmse");
  const std::string a = e.to_string();
  EXPECT_EQ(a, e.to_string());
  EXPECT_EQ(a, "unknown metric `x`y` (did you mean `rmse`?)");
}

TEST(Error, ResultCarriesValueOrError) {
  // Returns the half of an even number and an error for an odd one, so 4 takes the value path and
  // 3 the error path.
  auto half = [](int x) -> Result<int> {
    if (x % 2) return fail(Error::invalid_parameter("x", "must be even"));
    return x / 2;
  };
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().to_string(), "invalid parameter `x`: must be even");
}

TEST(InternalError, CarriesItsFixedText) {
  try {
    error::unreachable("one column source is always built");
    // This is reached only if the call returns, which it must never do.
    FAIL();
  } catch (const error::InternalError& e) {
    EXPECT_STREQ(e.what(), "internal error: entered unreachable code: one column source is always built");
  }
  // An index must be below the length: with length 3, index 3 throws and index 2 is the last one
  // accepted.
  EXPECT_THROW(error::check_index(3, 3), error::InternalError);
  EXPECT_NO_THROW(error::check_index(2, 3));
}

}  // namespace
}  // namespace tarnvelde

#pragma once
// Split-conformal and conformalized-quantile calibration: built once from a
// labelled calibration matrix and a miscoverage level, immutable afterwards,
// giving float32 intervals (computed in f64, rounded outward) for any matrix
// the model accepts.

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "util/stop.hpp"

namespace tarnvelde::conformal {

using ModelRef = std::shared_ptr<const model::BoostedModel>;

// Intervals: rows x 2 float32, row-major, lower bound first.
struct Intervals {
  std::vector<float> bounds;
  std::size_t n_rows = 0;
};

// The calibration set's labels after its checks: rows, labels, one label
// column, uniform weights.
Result<std::span<const float>> check_calibration_set(const data::DMatrix& data);

// The whole model's predictions, checked for `expected` values per row and
// for finiteness; stopped_error() once `stop` is set.
Result<model::PredictionMatrix> predict_checked(const model::BoostedModel& model, const data::DMatrix& data,
                                                std::uint64_t expected, const util::StopSignal& stop = {});

class SplitConformal {
 public:
  // stopped_error() once `stop` is set (polled while the calibration rows
  // are predicted).
  static Result<SplitConformal> calibrate(ModelRef model, const data::DMatrix& data, double alpha,
                                          const util::StopSignal& stop = {});
  Result<Intervals> predict_interval(const data::DMatrix& data) const;

  const ModelRef& model() const noexcept { return model_; }
  double alpha() const noexcept { return alpha_; }
  std::uint64_t n_calibration() const noexcept { return n_calibration_; }
  double half_width() const noexcept { return half_width_; }

 private:
  ModelRef model_;
  double alpha_ = 0.0;
  std::uint64_t n_calibration_ = 0;
  double half_width_ = 0.0;
};

struct TwoModels {
  ModelRef lower;
  ModelRef upper;
};
struct Outputs {
  ModelRef model;
  std::uint64_t lower_output = 0;
  std::uint64_t upper_output = 0;
};
struct Distribution {
  ModelRef model;
  double lower_level = 0.0;
  double upper_level = 0.0;
  // The levels 0.5 x alpha and 1 - 0.5 x alpha.
  static Distribution from_alpha(ModelRef model, double alpha);
};

class QuantileBand {
 public:
  using Source = std::variant<TwoModels, Outputs, Distribution>;
  explicit QuantileBand(Source source) : source_(std::move(source)) {}

  const Source& source() const noexcept { return source_; }
  // The band's model checks on the data; the predictions are dropped.
  Status validate(const data::DMatrix& data) const;
  // One (lower, upper) float32 pair per row, row-major.
  Result<std::vector<float>> predict(const data::DMatrix& data) const;

 private:
  Source source_;
};

class ConformalizedQuantile {
 public:
  static Result<ConformalizedQuantile> calibrate(QuantileBand band, const data::DMatrix& data, double alpha);
  // The output indices are checked before anything else.
  static Result<ConformalizedQuantile> calibrate_outputs(ModelRef model, std::uint64_t lower_output,
                                                         std::uint64_t upper_output, const data::DMatrix& data,
                                                         double alpha);
  Result<Intervals> predict_interval(const data::DMatrix& data) const;

  const QuantileBand& band() const noexcept { return band_; }
  double alpha() const noexcept { return alpha_; }
  std::uint64_t n_calibration() const noexcept { return n_calibration_; }
  double correction() const noexcept { return correction_; }

 private:
  explicit ConformalizedQuantile(QuantileBand band) : band_(std::move(band)) {}
  QuantileBand band_;
  double alpha_ = 0.0;
  std::uint64_t n_calibration_ = 0;
  double correction_ = 0.0;
};

}  // namespace tarnvelde::conformal

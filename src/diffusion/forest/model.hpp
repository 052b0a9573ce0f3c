#pragma once
// Forest flow / forest diffusion models of whole tables.
//
// A ForestModel holds one boosted regressor per (class, noise level, output):
// C = max(1, classes) class sets, n_t levels at t_k = (k * 0.999) / (n_t - 1)
// + 0.001, and P outputs per level (P = Z one-slot regressors when the
// training table had missing values, else one Z-output regressor). Model
// (c, k, o) is number (c * n_t + k) * P + o. Every model reads the Z encoded
// slots; predictions always use all of its trees (forest fits never stop
// early, so the full range is the model's).
//
// ForestModel::check is the one gate of fitted and decoded models; sampling
// and imputation rely on its invariants.

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "diffusion/forest/encoding.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "util/stop.hpp"

namespace tarnvelde::diffusion::forest {

struct ForestParams {
  ForestMethod method;
  config::TrainingParams training;
  std::optional<std::vector<ColumnKind>> column_kinds;  // absent: every column continuous
  std::uint64_t duplicate_k = 1;
  std::uint64_t num_boost_round = 1;
  std::uint64_t n_t = 2;
  std::uint64_t seed = 0;

  // The method's schedule (InvalidParameter renamed `method`), then the
  // embedded-booster parameter check under "training".
  Status validate() const;
};

// Repaint setting of an imputation: `resample` >= 1, `jump` in (0, 1].
struct Repaint {
  std::uint64_t resample = 1;
  double jump = 1.0;
};

// Output of sampling: n_rows x n_columns f32 values, row-major; labels
// (classes narrowed to f32) exactly when the model has classes.
struct SyntheticTable {
  std::vector<float> values;
  std::optional<std::vector<float>> labels;
  std::size_t n_columns = 0;
};

// Output of imputation: n_imputations blocks of rows x columns.
struct ImputedTable {
  std::vector<float> values;
  std::size_t n_imputations = 0;
  std::size_t n_rows = 0;
  std::size_t n_columns = 0;
};

struct ForestModel {
  ForestMethod method;
  std::uint64_t n_t = 2;
  std::vector<Column> columns;
  std::vector<Scale> scales;
  std::vector<double> classes;
  std::vector<double> class_probs;
  bool per_output = false;
  std::vector<model::BoostedModel> models;

  std::size_t n_classes() const noexcept { return classes.empty() ? 1 : classes.size(); }
  std::size_t width() const noexcept { return scales.size(); }
  std::size_t outputs_per_level() const noexcept { return per_output ? scales.size() : 1; }

  Status check() const;

  // `stop` is polled by the fit between regressors and after every boosting
  // round, and by sampling and imputation before every level's predictions
  // and between row chunks; once it is set they end with
  // util::stopped_error().
  static Result<ForestModel> fit(const ForestParams& params, const data::DMatrix& data,
                                 const util::StopSignal& stop = {});

  Result<SyntheticTable> sample(std::uint64_t n_rows, std::uint64_t seed, const util::StopSignal& stop = {}) const;
  Result<SyntheticTable> sample_for_labels(std::span<const float> labels, std::uint64_t seed,
                                           const util::StopSignal& stop = {}) const;
  Result<ImputedTable> impute(const data::DMatrix& data, std::uint64_t n_imputations,
                              const std::optional<Repaint>& repaint, std::uint64_t seed,
                              const util::StopSignal& stop = {}) const;

  // One class index per label: IncompatibleModel `labels` without classes,
  // InvalidData "labels", "label {} was not a training class".
  Result<std::vector<std::uint32_t>> map_labels_to_classes(std::span<const float> labels) const;
  // The driver of both sampling entries.
  Result<SyntheticTable> generate(std::span<const std::uint32_t> class_of_row, std::uint64_t seed,
                                  const util::StopSignal& stop = {}) const;
};

// n_t when it is at least 2; else InvalidParameter `n_t`, "needs at least 2
// noise levels, got {}".
Result<std::uint64_t> check_noise_levels(std::uint64_t n_t);

// The schedule check of a diffusion method; nothing for flow. The error of
// the process check, an InvalidParameter renamed `method`.
Status check_forest_method(const ForestMethod& method);

// The jump length in levels of a repaint setting: max(1, ceil(jump * n_t)).
inline std::uint64_t repaint_jump_levels(double jump, std::uint64_t n_t) noexcept {
  const double j = std::ceil(jump * static_cast<double>(n_t));
  return j < 1.0 ? 1 : static_cast<std::uint64_t>(j);
}

// The time of level k of n_t.
inline double level_time(std::uint64_t k, std::uint64_t n_t) noexcept {
  return (static_cast<double>(k) * 0.999) / static_cast<double>(n_t - 1) + 0.001;
}

}  // namespace tarnvelde::diffusion::forest

#pragma once
// The conditional diffusion model: its fit configuration (DiffusionParams,
// with the three named presets) and the fitted record (DiffusionModel) with
// the one check every fitted or decoded model passes.
//
// The regressor's inputs are, in order: the n_outputs state columns, the
// n_features data columns, the time, and for a score model with
// noise_level_feature the log noise level; it has n_outputs outputs. Each
// fold model of the residualizer takes the data columns alone.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "diffusion/format.hpp"
#include "diffusion/process.hpp"
#include "error/error.hpp"
#include "model/model.hpp"
#include "util/stop.hpp"

namespace tarnvelde::diffusion {

struct ResidualizerParams {
  std::uint64_t folds = 5;  // at least 2
  config::TrainingParams training;
  std::uint64_t num_boost_round = 100;
};

struct EarlyStopping {
  std::uint64_t rounds = 50;   // the training entry's patience
  double eval_fraction = 0.1;  // share of rows held out, in (0, 1)
};

struct DiffusionParams {
  config::TrainingParams training;
  Method method;
  std::optional<ResidualizerParams> residualizer;
  std::uint64_t n_repeats = 30;
  std::uint64_t n_steps = 50;
  std::uint64_t num_boost_round = 3000;
  std::optional<EarlyStopping> early_stopping;
  std::uint64_t seed = 0;

  // The method's process, both training configurations, eval_fraction and
  // folds; the counts are the constructor's concern.
  Status validate() const;
  // "default", "treeffuser" or "flow_matching"; nothing for another name.
  static std::optional<DiffusionParams> preset(std::string_view name);
};

struct Residualizer {
  std::vector<model::BoostedModel> models;  // one per fold, in fold order
  std::vector<double> center;               // per output
  std::vector<double> scale;                // per output
};

struct DiffusionModel {
  model::BoostedModel regressor;
  Method method;
  std::vector<double> target_mean;
  std::vector<double> target_scale;
  std::optional<Residualizer> residualizer;
  std::uint64_t n_steps = 0;
  std::uint64_t n_features = 0;
  std::uint64_t n_outputs = 0;

  // The invariants of a usable model; every failure is Error::ModelFormat.
  Status check() const;

  // Fits p(labels | features) (fit.cpp). `stop` is polled after every
  // boosting round and between the stages; once set, the fit ends with
  // util::stopped_error().
  static Result<DiffusionModel> fit(const DiffusionParams& params, const data::DMatrix& data,
                                    const util::StopSignal& stop = {});

  // n_samples draws per row of `data`, row-major (rows, n_samples,
  // n_outputs); `n_steps` absent or 0 means the model's own (sample.cpp).
  // `stop` is polled before every step of every batch.
  Result<std::vector<float>> sample(const data::DMatrix& data, std::uint64_t n_samples, std::uint64_t seed,
                                    std::optional<std::uint64_t> n_steps, const util::StopSignal& stop = {}) const;

  // The stored forms: the TVDM container (container.cpp) and the JSON
  // document (document.cpp).
  Result<std::vector<std::uint8_t>> to_sections() const;
  static Result<DiffusionModel> from_sections(std::span<const std::uint8_t> bytes);
  std::string to_json() const;
  static Result<DiffusionModel> from_json(std::string_view text);

  Result<std::vector<std::uint8_t>> encode(GenerativeFormat format) const;
  static Result<DiffusionModel> decode(std::span<const std::uint8_t> bytes, GenerativeFormat format);
};

// The regressor's feature count n_features + n_outputs + tail, or nothing
// when it overflows.
std::optional<std::uint64_t> regressor_feature_count(const Method& method, std::uint64_t n_features,
                                                     std::uint64_t n_outputs) noexcept;

}  // namespace tarnvelde::diffusion

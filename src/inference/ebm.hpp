#pragma once
// Leaf-kernel inference of a Boulevard EBM: every stage (main terms, then
// pairs) is a kernel ridge smoother over the training rows, its centred
// stage kernel factored with ridge 1 / learning rate. From it the variance
// factors and intervals of the model's predictions and the standard errors
// and bands of single terms.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "data/dmatrix.hpp"
#include "ebm/grid.hpp"
#include "error/error.hpp"
#include "inference/boulevard.hpp"
#include "inference/data_checks.hpp"
#include "inference/term_kernel.hpp"
#include "model/model.hpp"
#include "util/stop.hpp"

namespace tarnvelde::inference {

struct TermBands {
  ebm::TermShape shape;
  std::vector<double> standard_errors;
  std::vector<double> lower;
  std::vector<double> upper;
};

class EbmInference {
 public:
  using ModelRef = std::shared_ptr<const model::BoostedModel>;

  // `stop` is polled between terms and through every stage's solver build.
  static Result<EbmInference> fit(ModelRef model, const data::DMatrix& train, NoiseVariance noise,
                                  std::uint64_t landmarks, std::uint64_t seed, const util::StopSignal& stop = {});

  Result<std::vector<double>> variance_factors(const data::DMatrix& data) const;
  Result<IntervalPairs> confidence_intervals(const data::DMatrix& data, double alpha) const;
  Result<IntervalPairs> prediction_intervals(const data::DMatrix& data, double alpha) const;
  Result<std::vector<double>> term_standard_errors(std::size_t term, const data::DMatrix& data) const;
  Result<TermBands> term_bands(std::size_t term, double alpha) const;
  Result<std::vector<double>> term_cell_standard_errors(std::size_t term, std::span<const std::uint64_t> cells) const;
  // (I - S0^T) v for each of the k vectors of n values in `vectors`.
  void correct_for_main_stage(std::span<double> vectors, std::size_t k) const;

  double noise_variance() const noexcept { return noise_variance_; }
  double intercept_standard_error() const noexcept;
  std::size_t n_stages() const noexcept { return stages_.size(); }
  const StageKernel& stage(std::size_t s) const noexcept { return stages_[s]; }
  std::pair<std::uint64_t, std::uint64_t> term_slot(std::size_t t) const noexcept { return term_slots_[t]; }
  double ridge() const noexcept { return ridge_; }
  double scale() const noexcept { return scale_; }
  const model::BoostedModel& model() const noexcept { return *model_; }
  const ModelRef& model_ref() const noexcept { return model_; }

 private:
  EbmInference() = default;
  Result<IntervalPairs> intervals(bool prediction, const data::DMatrix& data, double alpha) const;
  Status check_term(std::size_t term) const;

  std::vector<StageKernel> stages_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> term_slots_;
  ModelRef model_;
  double ridge_ = 0.0;
  double scale_ = 0.0;
  std::uint64_t n_train_ = 0;
  double noise_variance_ = 0.0;
};

// The shape of term t; IncompatibleModel for a model without an EBM record
// or a term beyond its terms.
Result<ebm::TermShape> model_term_shape(const model::BoostedModel& model, std::size_t term);

}  // namespace tarnvelde::inference

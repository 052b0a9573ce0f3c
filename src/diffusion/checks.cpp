/*
 * Turns the requirements of the generative models into Status errors, and copies a dataset's
 * features into one dense array. The checks keep no state and return at the first condition that
 * fails, so the order of the tests decides which error a caller sees. The parameter check and the
 * booster check share one predicate for plain squared error. The dense copy has no Status: a size
 * that overflows is reported by throwing std::bad_alloc.
 */
#include "diffusion/checks.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "objective/choice.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::diffusion {

namespace {

// Squared error with a weight of exactly 1 (NaN fails).
bool is_plain_squared_error(const objective::ObjectiveSpec& objective) {
  if (objective.id() != objective::ObjectiveId::SquaredError) return false;
  // An unset weight counts as 1.
  const std::optional<double> w = objective.scale_pos_weight();
  return !w || *w == 1.0;
}

}  // namespace

Status check_embedded_gbdt_params(std::string_view name, const config::TrainingParams& training) {
  if (auto s = training.validate(); !s) return s;
  if (!is_plain_squared_error(training.objective)) {
    std::string suffix;
    // The predicate has already failed, so with squared error the weight must be set and differ
    // from 1; the dereference below relies on that.
    if (training.objective.id() == objective::ObjectiveId::SquaredError) {
      suffix = text::cat(" with `scale_pos_weight = ", text::format_f64(*training.objective.scale_pos_weight()), "`");
    }
    return fail(Error::invalid_parameter(
        name, text::cat("the diffusion targets are regressed with squared error: objective must be "
                        "`reg:squarederror` with `scale_pos_weight = 1`, got `",
                        training.objective.name(), "`", suffix)));
  }
  if (training.process_type.is_update()) {
    return fail(Error::invalid_parameter(
        name, "the diffusion GBDTs are trained from scratch: process_type must be `default`, not `update` (refresh)"));
  }
  return {};
}

Status check_generative_submodel(std::string_view label, const model::BoostedModel& model,
                                 std::uint64_t n_features, std::uint64_t n_outputs) {
  if (is_plain_squared_error(model.objective()) && model.n_features == n_features && model.n_outputs == n_outputs) {
    return {};
  }
  return fail(Error::model_format(text::cat("the ", label, " must be a reg:squarederror model (scale_pos_weight 1) with ",
                                            n_features, " features and ", n_outputs, " outputs, got `",
                                            model.objective().name(), "` with ", model.n_features, " and ",
                                            model.n_outputs)));
}

Status check_generative_data(std::string_view kind, const data::DMatrix& data) {
  const auto refuse = [&](std::string_view what, std::string_view description) {
    return fail(Error::invalid_data(what, text::cat(kind, " models do not support ", description)));
  };
  if (data.weights()) return refuse("weights", "instance weights");
  if (data.base_margin()) return refuse("base_margin", "base margins");
  if (data.group_ptr()) return refuse("group_sizes", "ranking groups");
  if (data.label_lower_bound() || data.label_upper_bound()) return refuse("label_bounds", "label bounds");
  if (data.feature_weights()) return refuse("feature_weights", "feature weights");
  // Only the forest kind is limited to one label column, and a dataset without labels passes.
  if (kind == "forest" && data.labels() && data.n_targets() != 1) {
    return fail(Error::invalid_data("labels", "forest models do not support label matrices (labels are class labels)"));
  }
  return {};
}

std::vector<float> dense_feature_matrix(const data::DMatrix& data) {
  const std::size_t rows = data.n_rows();
  const std::size_t cols = data.n_cols();
  std::size_t count = 0;
  // A wrapped product would give a vector shorter than the range the loops below write to.
  if (__builtin_mul_overflow(rows, cols, &count)) throw std::bad_alloc();
  // Starting from NaN, only present values need writing. With 3 columns, a CSR row 1 that holds
  // just column 2 writes out[5] and leaves out[3] and out[4] NaN.
  std::vector<float> out(count, std::numeric_limits<float>::quiet_NaN());
  const data::MissingRule missing = data.missing_rule();
  if (const data::DenseStorage* dense = data.dense()) {
    const std::span<const float> values = dense->values();
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (missing.is_present(values[i])) out[i] = values[i];
    }
  } else if (const data::CsrStorage* csr = data.csr()) {
    for (std::size_t r = 0; r < rows; ++r) {
      const auto idx = csr->row_indices(r);
      const auto val = csr->row_values(r);
      float* row = out.data() + r * cols;
      for (std::size_t k = 0; k < idx.size(); ++k) {
        // The column bound keeps a stray index from writing into the next row or past the end of
        // the array.
        if (idx[k] < cols && missing.is_present(val[k])) row[idx[k]] = val[k];
      }
    }
  }
  return out;
}

}  // namespace tarnvelde::diffusion

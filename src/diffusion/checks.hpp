#pragma once
// Checks and conversions shared by the two generative models (the
// conditional diffusion model and the forest models): the training
// parameters of their embedded regressors, the shape of one embedded
// booster, the dataset metadata they refuse, and the dense copy of a
// dataset's features.

#include <cstdint>
#include <string_view>
#include <vector>

#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "error/error.hpp"
#include "model/model.hpp"

namespace tarnvelde::diffusion {

// The regressors are trained from scratch with plain squared error:
// TrainingParams::validate, then objective `reg:squarederror` with
// scale_pos_weight exactly 1, then process_type default. Failures are
// Error::InvalidParameter under `name` (a static text such as "training").
Status check_embedded_gbdt_params(std::string_view name, const config::TrainingParams& training);

// One embedded booster: a `reg:squarederror` model (scale_pos_weight 1) with
// the given feature and output counts, else Error::ModelFormat naming
// `label` ("regressor", "residualizer model", "forest GBDT").
Status check_generative_submodel(std::string_view label, const model::BoostedModel& model,
                                 std::uint64_t n_features, std::uint64_t n_outputs);

// Refuses the dataset metadata generative models do not use, the first of
// weights, base margins, ranking groups, label bounds and feature weights;
// for kind "forest" also a label matrix of more than one column.
// Error::InvalidData "{kind} models do not support {description}".
Status check_generative_data(std::string_view kind, const data::DMatrix& data);

// The features as a row-major rows x columns list, NaN wherever a value is
// missing (the matrix's marker, or absent in CSR storage).
std::vector<float> dense_feature_matrix(const data::DMatrix& data);

}  // namespace tarnvelde::diffusion

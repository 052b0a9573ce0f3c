#pragma once
// What the SHAP row chunks share read-only: the model, the rows, the
// prepared setup and tables, the quadrature, and the caller's stop signal,
// polled before each chunk: once it is set the rows not reached keep their
// zeros and the caller drops the values.

#include "data/dmatrix.hpp"
#include "model/model.hpp"
#include "model/shap/quadrature.hpp"
#include "model/shap/setup.hpp"
#include "model/shap/tables.hpp"
#include "util/stop.hpp"

namespace tarnvelde::model::shap {

struct ShapContext {
  const BoostedModel* model = nullptr;
  const data::DMatrix* data = nullptr;
  const ShapSetup* setup = nullptr;
  const ShapTables* tables = nullptr;
  const QuadratureTable* quadrature = nullptr;
  util::StopSignal stop;  // never set: none
};

// Contributions of every row: out holds rows x n_outputs x (F + 1) zeros.
// Chunks of 8 rows run on the pool; a full chunk walks each tree once for
// its 8 rows, the last partial chunk row by row, with identical bits.
void shap_contributions(const ShapContext& context, std::span<float> out);

// Interactions of every row: out holds rows x n_outputs x (F + 1)^2 zeros.
// One-row chunks on the pool.
void shap_interactions(const ShapContext& context, std::span<float> out);

}  // namespace tarnvelde::model::shap

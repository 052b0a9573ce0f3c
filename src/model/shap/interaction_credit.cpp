#include "model/shap/interaction_credit.hpp"

#include <cmath>

#include "error/internal.hpp"
#include "model/shap/edge.hpp"

namespace tarnvelde::model::shap {

namespace {

// c / (c t_k + 1) per node at c = x - 1, the f64 form where f32 is not finite.
void edge_terms(const QuadratureTable& q, double x, float* out) {
  const float d = static_cast<float>(x) - 1.0f;
  for (std::size_t k = 0; k < kPoints; ++k) {
    float u = d / (d * q.nodes[k] + 1.0f);
    if (!std::isfinite(u)) {
      const double c = x - 1.0;
      u = static_cast<float>(c / (static_cast<double>(q.nodes[k]) * c + 1.0));
    }
    out[k] = u;
  }
}

}  // namespace

void shap_interaction_credit(InteractionState& state, const QuadratureTable& table, std::uint32_t feature,
                             const float* s, double x_new, double x_old) {
  const float e = unwind_sum(table, s, x_new, x_old);
  error::check_index(feature, state.contributions.size());
  float& main = state.contributions[feature];
  main = e * state.weight + main;
  TARNVELDE_ASSERT(!state.path.empty(), "return follows a push");
  if (state.path.size() == 1) return;
  float dk[kPoints];
  edge_terms(table, x_new, dk);
  if (x_old != 1.0) {
    float v[kPoints];
    edge_terms(table, x_old, v);
    for (std::size_t k = 0; k < kPoints; ++k) dk[k] = dk[k] - v[k];
  }
  error::check_index(feature, state.width);
  float* row = state.interactions.data() + static_cast<std::size_t>(feature) * state.width;
  // Every feature on the path other than `feature` is paired once, through
  // its latest (unshadowed) entry; each writes its own cell, so the order of
  // the features does not change any result.
  for (const std::uint32_t j : state.features) {
    if (j == feature) continue;
    error::check_index(j, state.top.size());
    error::check_index(state.top[j], state.path.size());
    const PathEntry& entry = state.path[state.top[j]];
    const double qr = entry.ratio;
    float r = 0.0f;
    if (qr != 1.0) {
      const float u = static_cast<float>(qr) - 1.0f;
      for (std::size_t k = 0; k < kPoints; ++k) r = r + ((s[k] * u) * dk[k]) / (u * table.nodes[k] + 1.0f);
      if (!std::isfinite(r)) {
        const double u64 = qr - 1.0;
        double r64 = 0.0;
        for (std::size_t k = 0; k < kPoints; ++k) {
          r64 = r64 + ((static_cast<double>(s[k]) * u64) * static_cast<double>(dk[k])) /
                          (u64 * static_cast<double>(table.nodes[k]) + 1.0);
        }
        r = static_cast<float>(r64);
      }
    }
    error::check_index(entry.feature, state.width);
    float& cell = row[entry.feature];
    cell = r * state.weight + cell;
  }
}

}  // namespace tarnvelde::model::shap

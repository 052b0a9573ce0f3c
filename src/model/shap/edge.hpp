#pragma once
// The arithmetic of one SHAP recursion step, shared by contributions and
// interactions. A path is summarised by its product polynomial at the 8
// quadrature nodes (8 f32 lanes); a feature's ratio is the product over its
// edges on the path of 1/fraction where the row follows the edge, 0 where it
// does not, and kNotOnPath while the feature is not on the path. Every
// operation is a plain f32 operation (never fused); f64 is used only when an
// f32 result is not finite.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "error/internal.hpp"
#include "model/shap/quadrature.hpp"
#include "model/shap/tables.hpp"
#include "tree/node.hpp"

namespace tarnvelde::model::shap {

inline constexpr double kNotOnPath = -999.0;

// Whether a row with value x (NaN: missing) takes the node's first child.
inline bool takes_first(const ShapNode& nd, const TreeShapTable& table, float x) {
  bool left;
  if (std::isnan(x)) {
    left = nd.default_left != 0;
  } else if (nd.categorical) {
    if (nd.category_begin > nd.category_end || nd.category_end > table.categories.size()) [[unlikely]]
      error::index_out_of_bounds(nd.category_end, table.categories.size());
    const std::uint32_t c = tree::Node::category_of(x);
    const std::uint32_t* run = table.categories.data() + nd.category_begin;
    const std::size_t n = nd.category_end - nd.category_begin;
    unsigned found = 0;
    for (std::size_t i = 0; i < n; ++i) found |= static_cast<unsigned>(run[i] == c);
    left = found != 0;
  } else {
    left = x < nd.condition;
  }
  return left != (nd.categorical != 0);
}

// Extends the incoming lanes `p` by an edge of fraction z that the row
// follows (hot) or leaves, given the feature's ratio before the edge; writes
// the new lanes to `out` and returns the feature's new ratio.
inline double extend_edge(const QuadratureTable& q, bool hot, float z, double old, const float* p,
                          float* out) {
  double nw;
  if (hot) {
    float cn;
    if (old == kNotOnPath) {
      const float r = 1.0f / z;
      nw = static_cast<double>(r);
      cn = r - 1.0f;
    } else {
      const float x = static_cast<float>(old) / z;
      nw = std::isfinite(x) ? static_cast<double>(x) : old / static_cast<double>(z);
      cn = static_cast<float>(nw) - 1.0f;
    }
    for (std::size_t k = 0; k < kPoints; ++k) out[k] = (q.nodes[k] * cn + 1.0f) * p[k];
  } else {
    nw = 0.0;
    for (std::size_t k = 0; k < kPoints; ++k) out[k] = (1.0f - q.nodes[k]) * p[k];
  }
  if (old != kNotOnPath) {
    const float co = static_cast<float>(old) - 1.0f;
    if (co != 0.0f) {
      for (std::size_t k = 0; k < kPoints; ++k) {
        const float d = q.nodes[k] * co + 1.0f;
        if (std::isfinite(out[k]) && std::isfinite(d)) {
          out[k] = out[k] / d;
        } else {
          const double t = static_cast<double>(q.nodes[k]);
          out[k] = static_cast<float>(static_cast<double>(p[k]) * (t * (nw - 1.0) + 1.0) /
                                      (t * (old - 1.0) + 1.0));
        }
      }
    }
  }
  return nw;
}

// A leaf's sums: w_k x (p_k x (value x scale)).
inline void leaf_sums(const QuadratureTable& q, const float* p, float value, float scale, float* s) {
  const float v = value * scale;
  for (std::size_t k = 0; k < kPoints; ++k) s[k] = q.weights[k] * (p[k] * v);
}

// The credit of an edge whose feature's ratio went from `old` (1 when it was
// not on the path) to `nw`, over the subtree sums s: sum_k s_k c/(t_k c + 1)
// at c = nw - 1 minus the same at c = old - 1, in f32 with the f64 form when
// the f32 sum is not finite.
inline float unwind_sum(const QuadratureTable& q, const float* s, double nw, double old) {
  float g = 0.0f;
  if (nw != 1.0) {
    const float cn = static_cast<float>(nw) - 1.0f;
    for (std::size_t k = 0; k < kPoints; ++k) g = g + (s[k] * cn) / (q.nodes[k] * cn + 1.0f);
  }
  if (old != 1.0) {
    const float co = static_cast<float>(old) - 1.0f;
    for (std::size_t k = 0; k < kPoints; ++k) g = g - (s[k] * co) / (q.nodes[k] * co + 1.0f);
  }
  if (!std::isfinite(g)) g = quadrature_log_ratio(q.nodes, s, nw, old);
  return g;
}

}  // namespace tarnvelde::model::shap

#pragma once
// The crediting step of the interaction recursion: after an edge on feature
// i has been walked, its main effect goes to contributions[i] and, for every
// other feature still on the path (through its latest entry), the pairwise
// term goes to row i of the row's interaction matrix.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/shap/quadrature.hpp"

namespace tarnvelde::model::shap {

struct PathEntry {
  double ratio = 0.0;          // the feature's ratio after the edge
  std::uint32_t feature = 0;
  std::uint32_t previous = 0;  // the same feature's previous entry, kNoEntry when none
  std::uint8_t shadowed = 0;   // set while a later entry of the feature is on the path
};

inline constexpr std::uint32_t kNoEntry = 0xffffffffu;

struct InteractionState {
  std::vector<PathEntry> path;
  // The distinct features on the path (their latest entries are the only
  // ones not shadowed), kept beside the stack so that crediting costs one
  // step per feature rather than one per edge of a deep path.
  std::vector<std::uint32_t> features;
  std::vector<std::uint32_t> top;  // per feature: its latest entry, kNoEntry when off the path
  std::span<float> contributions;  // main effects of the current output
  std::span<float> interactions;   // the row's (F + 1) x (F + 1) block
  std::size_t width = 0;           // F + 1
  float weight = 1.0f;             // the current table's weight
};

// s: the subtree's 8 sums below the edge; x_new and x_old: the feature's
// ratio after and before the edge (1 when it was not on the path).
void shap_interaction_credit(InteractionState& state, const QuadratureTable& table, std::uint32_t feature,
                             const float* s, double x_new, double x_old);

}  // namespace tarnvelde::model::shap

#pragma once
// The model-shrinkage record: the factor that multiplied every margin at the
// start of each round, and the intercepts before any shrinkage. A model with
// a record stores its tree weights and base_score already folded by it.

#include <cstddef>
#include <vector>

#include "error/error.hpp"

namespace tarnvelde::model {

class BoostedModel;

struct Shrinkage {
  std::vector<double> factors;    // one per round; the first is exactly 1.0, all in (0, 1]
  std::vector<float> base_score;  // one per output, before shrinkage

  struct Folded {
    std::vector<float> weights;     // rounds x trees_per_round, tree order
    std::vector<float> intercepts;  // one per base_score entry
  };

  // The folded weights of R rounds of T trees: round r weighs the product of
  // the factors of rounds r+1 .. R-1, formed in f64 from the last round
  // backwards and rounded only when stored; the intercepts are base_score x
  // all R factors. Needs R <= factors.size() and T > 0 (asserted).
  Folded effective_weights(std::size_t rounds, std::size_t trees_per_round) const;

  // Error::ModelFormat: "the shrinkage record holds {} coefficients for {}
  // iterations", "shrinkage coefficients must be in (0, 1], the first one 1",
  // "the shrinkage record must hold one finite intercept per output ({}
  // outputs, got {})".
  Status validate(std::size_t rounds, std::size_t n_outputs) const;

  // The model of the first k rounds of `model` (which has a record with at
  // least k factors and at least k rounds): copies of those trees, the
  // k-round weights and intercepts, the first k factors, no best iteration,
  // no linear, Boulevard or EBM record; the output transform carried over
  // when built.
  static BoostedModel slice(const BoostedModel& model, std::size_t k);

  friend bool operator==(const Shrinkage&, const Shrinkage&) = default;
};

}  // namespace tarnvelde::model

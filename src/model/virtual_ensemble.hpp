#pragma once
// Virtual ensembles: `count` prefixes of a model's rounds, evenly spaced over
// the second half, predicted as if they were independently trained members in
// one pass over the trees; and the uncertainty of their predictions by
// objective family.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "error/error.hpp"

namespace tarnvelde::data {
class DMatrix;
}

namespace tarnvelde::model {

class BoostedModel;

struct VirtualEnsemble {
  std::vector<std::uint64_t> rounds;  // member i predicts rounds [0, rounds[i]), increasing
  std::vector<float> margins;         // count x rows x n_outputs, member-major then row-major
  std::vector<float> values;          // count x rows x width
  std::size_t rows = 0;
  std::size_t n_outputs = 0;
  std::size_t width = 0;  // 1 for the argmax of multi:softmax, else n_outputs
};

// One statistic per row: n_rows x width, row-major.
struct UncertaintyPart {
  std::vector<double> values;
  std::size_t n_rows = 0;
  std::size_t width = 0;
};

// `data` and `total` are absent for the regression family.
struct Uncertainty {
  UncertaintyPart mean;
  UncertaintyPart knowledge;
  std::optional<UncertaintyPart> data;
  std::optional<UncertaintyPart> total;
};

// base + i x step for i = 1 .. count.
std::vector<std::uint64_t> virtual_ensemble_rounds(std::uint64_t base, std::uint64_t step, std::uint64_t count);

// The members' margins and values. Refuses gblinear, EBM and Boulevard models
// (incompatible model for `model`), a count of 0 (`virtual_ensembles_count`),
// a model of fewer than 2 x count rounds up to its best iteration, and a
// matrix whose feature count or base-margin length does not fit.
Result<VirtualEnsemble> predict_virtual_ensembles(const BoostedModel& model, const data::DMatrix& data,
                                                  std::uint64_t count);

// mean, knowledge (disagreement between members), data (the members' own
// noise) and total, by the family of the model's objective: regression,
// binary, multiclass or distributional; other objectives are refused.
Result<Uncertainty> predict_uncertainty(const BoostedModel& model, const data::DMatrix& data, std::uint64_t count);

}  // namespace tarnvelde::model

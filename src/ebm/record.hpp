#pragma once
// The EBM record of a model trained as an explainable boosting machine:
// which term each tree belongs to and each term's mean contribution, with
// the checks every loaded or trained EBM passes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ebm/grid.hpp"
#include "error/error.hpp"
#include "tree/regtree.hpp"

namespace tarnvelde::data {
class DMatrix;
}
namespace tarnvelde::model {
class BoostedModel;
}

namespace tarnvelde::ebm {

struct EbmBoulevard {
  double learning_rate = 1.0;
  double subsample = 1.0;
  double reg_lambda = 0.0;
  friend bool operator==(const EbmBoulevard&, const EbmBoulevard&) = default;
};

// One non-empty stage of a Boulevard EBM: main terms (stage 0), then pairs.
struct EbmStage {
  std::uint64_t term_begin = 0;
  std::uint64_t term_end = 0;
  std::uint64_t tree_begin = 0;
  std::uint64_t tree_end = 0;
  std::uint64_t stage = 0;
  std::uint64_t rounds = 0;
  friend bool operator==(const EbmStage&, const EbmStage&) = default;
};

struct EbmInfo {
  std::vector<std::vector<std::uint32_t>> terms;  // one or two ascending features each
  std::vector<std::uint32_t> tree_terms;          // term of every tree
  std::vector<double> term_means;                 // one per term
  std::optional<EbmBoulevard> boulevard;

  // Error::ModelFormat "invalid EBM record: {}" with the first failing check.
  Status validate(const model::BoostedModel& model) const;
  // The stages of a Boulevard EBM's tree order, or the same error kind.
  Result<std::vector<EbmStage>> check_boulevard_layout() const;

  // The grid of term t (t below the term count) over the model's trees.
  // Fails only for a grid above kMaxTermCells, which validate refuses.
  Result<TermGrid> term_grid(std::span<const tree::RegTree> trees, std::size_t t) const;
  // Per term, the mean of its value over the rows of `data`, summed in row
  // order from -0.0 (NaN without rows).
  Result<std::vector<double>> compute_term_means(std::span<const tree::RegTree> trees,
                                                 const data::DMatrix& data) const;
  // Term t's shape: its cell values minus its stored mean.
  Result<TermShape> term_shape(const model::BoostedModel& model, std::size_t t) const;

  friend bool operator==(const EbmInfo&, const EbmInfo&) = default;
};

// An EBM as an intercept plus one centred shape function per term.
struct ShapeFunctions {
  double intercept = 0.0;  // the first base score + the sum of the term means
  std::vector<TermShape> shapes;  // one per term, in term order
};

// The shape functions of an EBM; IncompatibleModel "not an EBM: train it
// with `booster = ebm`" for a model without an EBM record.
Result<ShapeFunctions> shape_functions_of(const model::BoostedModel& model);

}  // namespace tarnvelde::ebm

#pragma once
// The EBM record of a model trained as an explainable boosting machine:
// which term each tree belongs to and each term's mean contribution, with
// the checks every loaded or trained EBM passes.

#include <cstdint>
#include <optional>
#include <vector>

#include "error/error.hpp"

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

  friend bool operator==(const EbmInfo&, const EbmInfo&) = default;
};

}  // namespace tarnvelde::ebm

#pragma once
// Why some models have no round prefixes: those with an EBM or Boulevard
// record (the refusals of slicing and of iteration ranges that select fewer
// rounds), and shrunk models asked for rounds not starting at 0.

#include <cstdint>
#include <string_view>

#include "error/error.hpp"
#include "text/cat.hpp"

namespace tarnvelde::model::detail {

inline constexpr std::string_view kEbmNoPrefix =
    "an EBM's trees are ordered by bag, stage, and term, so its iteration prefixes are not the "
    "models of fewer rounds";

inline constexpr std::string_view kBoulevardNoPrefix =
    "a Boulevard model's leaves carry its average over every round, so its iteration prefixes are "
    "not the models of fewer rounds; its variance comes from `inference::BoulevardInference`";

// The refusal of rounds b..e (b > 0) of a model trained with model shrinkage.
inline Error shrunk_range_error(std::uint64_t b, std::uint64_t e) {
  return Error::incompatible_model(
      "iterations", text::cat("a model trained with model shrinkage rescales its earlier iterations every "
                              "iteration, so ",
                              b, "..", e, " has no meaning; use a range starting at 0"));
}

}  // namespace tarnvelde::model::detail

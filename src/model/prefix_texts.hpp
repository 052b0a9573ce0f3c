#pragma once
// Why the models with an EBM or Boulevard record have no round prefixes: the
// refusals of slicing and of iteration ranges that select fewer rounds.

#include <string_view>

namespace tarnvelde::model::detail {

inline constexpr std::string_view kEbmNoPrefix =
    "an EBM's trees are ordered by bag, stage, and term, so its iteration prefixes are not the "
    "models of fewer rounds";

inline constexpr std::string_view kBoulevardNoPrefix =
    "a Boulevard model's leaves carry its average over every round, so its iteration prefixes are "
    "not the models of fewer rounds; its variance comes from `inference::BoulevardInference`";

}  // namespace tarnvelde::model::detail

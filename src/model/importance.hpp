#pragma once
// Feature importance: per feature used in a split, a score summed (or
// averaged) over every split node of every tree.

#include <cstdint>
#include <map>

namespace tarnvelde::model {

class BoostedModel;

enum class ImportanceType : std::uint8_t { Weight = 0, TotalGain = 1, Gain = 2, TotalCover = 3, Cover = 4 };

// {feature index: score} in ascending feature order over every tree (no
// range, no best-iteration cut): the split count (weight), the summed gain
// or cover (total_gain, total_cover), or their mean per split (gain, cover),
// gains and covers widened from f32. Features no split uses are absent.
std::map<std::uint64_t, double> feature_importance(const BoostedModel& model, ImportanceType type);

}  // namespace tarnvelde::model

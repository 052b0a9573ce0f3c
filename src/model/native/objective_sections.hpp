#pragma once
// Two section groups shared by the native model and the compact model's
// metadata: the objective's stored parameters (the twelve "objective.*"
// sections) and the shrinkage pair ("shrinkage.factors",
// "shrinkage.base_score").

#include <array>
#include <optional>
#include <string_view>

#include "error/error.hpp"
#include "model/native/container.hpp"
#include "model/native/section_map.hpp"
#include "model/shrinkage.hpp"
#include "objective/factory.hpp"

namespace tarnvelde::model::native {

// The objective parameter sections, in the order written and read.
inline constexpr std::array<std::string_view, 12> kObjectiveSectionNames{
    "objective.scale_pos_weight",
    "objective.max_delta_step",
    "objective.tweedie_variance_power",
    "objective.huber_slope",
    "objective.lambdarank_num_pair_per_sample",
    "objective.quantile_alpha",
    "objective.expectile_alpha",
    "objective.aft_loss_distribution",
    "objective.aft_loss_distribution_scale",
    "objective.dist_gradient",
    "objective.dist_split_direction",
    "objective.distribution",
};

// Appends the group (tag 1 each); "objective.distribution" only for the
// family codes 0..4.
void write_native_objective_params(SectionList& sections, const objective::StoredObjectiveParams& params);

// Each field from its section when present, else from `defaults`; the first
// failing section in group order wins.
Result<objective::StoredObjectiveParams> read_native_objective_params(
    const SectionMap& map, const objective::StoredObjectiveParams& defaults);

// The shrinkage pair, or nothing when neither section is present.
Result<std::optional<Shrinkage>> read_native_shrinkage(const SectionMap& map);

// Error::ModelFormat "unknown `{section}` value `{value}`", the value cut to
// at most 64 bytes at a character boundary.
Error unknown_section_value_error(std::string_view section, std::string_view value);

}  // namespace tarnvelde::model::native

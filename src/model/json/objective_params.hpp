#pragma once
// The objective of the own JSON model document: the `objective` name and the
// `objective_params` record of the twelve stored parameters. Reading is
// objective::PartialStoredObjectiveParams::deserialize (objective_params.cpp).

#include <cstdint>
#include <span>
#include <string_view>

#include "json/writer.hpp"
#include "objective/factory.hpp"

namespace tarnvelde::model::json {

// Stored spellings of the enumerated parameters, in code order.
std::span<const std::string_view> aft_distribution_spellings() noexcept;
std::span<const std::string_view> dist_gradient_spellings() noexcept;
std::span<const std::string_view> dist_split_direction_spellings() noexcept;
// "normal", "log_normal", "gamma", "poisson", "negative_binomial".
std::span<const std::string_view> dist_family_spellings() noexcept;

// The `objective_params` object: all twelve members in stored order; the
// enumerations as their spellings, `distribution` null for no family.
void write_objective_params(const objective::StoredObjectiveParams& params, ::tarnvelde::json::Writer& w);

}  // namespace tarnvelde::model::json

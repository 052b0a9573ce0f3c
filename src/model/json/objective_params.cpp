/*
 * Writes the twelve stored objective parameters as one JSON object and reads them back into a
 * partial record in which any of them may be missing. Enumerated parameters are small integer
 * codes in memory and spellings in the text. One list per enumeration serves both directions: the
 * writer uses the code as an index into the list, and the reader returns the index of the spelling
 * it finds. The order of a list therefore fixes what a code means.
 */
#include "model/json/objective_params.hpp"

#include <array>
#include <optional>

#include "config/enums.hpp"
#include "error/internal.hpp"
#include "json/record.hpp"

namespace tarnvelde::model::json {

namespace tj = ::tarnvelde::json;

namespace {

// The position is the stored code, so "gamma" is 2. A new family can only go at the end: inserting
// one earlier would shift the codes after it, and records already in memory would be written under
// the wrong name.
constexpr std::array<std::string_view, 5> kFamilySpellings = {"normal", "log_normal", "gamma", "poisson",
                                                              "negative_binomial"};

// Serves the three enumerations that must hold a valid code. The family does not come through
// here, because for it a code outside the list is a legal value meaning none.
std::string_view spelling(std::span<const std::string_view> names, std::uint8_t code) {
  TARNVELDE_ASSERT(code < names.size(), "stored objective parameter code out of range");
  return names[code];
}

}  // namespace

std::span<const std::string_view> aft_distribution_spellings() noexcept {
  return config::enum_names<config::AftDistribution>();
}
std::span<const std::string_view> dist_gradient_spellings() noexcept {
  return config::enum_names<config::DistGradient>();
}
std::span<const std::string_view> dist_split_direction_spellings() noexcept {
  return config::enum_names<config::DistSplitDirection>();
}
std::span<const std::string_view> dist_family_spellings() noexcept { return kFamilySpellings; }

// Members go out in the order of kFields below. Keep the two in step, since the array form of a
// record is matched by position instead of by name.
void write_objective_params(const objective::StoredObjectiveParams& p, tj::Writer& w) {
  w.begin_object();
  w.key("scale_pos_weight").write_f64(p.scale_pos_weight);
  w.key("max_delta_step").write_f64(p.max_delta_step);
  w.key("tweedie_variance_power").write_f64(p.tweedie_variance_power);
  w.key("huber_slope").write_f64(p.huber_slope);
  w.key("lambdarank_num_pair_per_sample").write_u64(p.lambdarank_num_pair_per_sample);
  w.key("quantile_alpha").write_f64_array(p.quantile_alpha);
  w.key("expectile_alpha").write_f64_array(p.expectile_alpha);
  w.key("aft_loss_distribution").write_string(spelling(aft_distribution_spellings(), p.aft_loss_distribution));
  w.key("aft_loss_distribution_scale").write_f64(p.aft_loss_distribution_scale);
  w.key("dist_gradient").write_string(spelling(dist_gradient_spellings(), p.dist_gradient));
  w.key("dist_split_direction").write_string(spelling(dist_split_direction_spellings(), p.dist_split_direction));
  w.key("distribution");
  // Every code from 5 up is written as null, not just 255. A null is read back as 255, so the
  // exact value of such a code does not survive a save and load.
  if (p.distribution < kFamilySpellings.size()) {
    w.write_string(kFamilySpellings[p.distribution]);
  } else {
    w.write_null();
  }
  w.end_object();
}

}  // namespace tarnvelde::model::json

namespace tarnvelde::objective {

namespace {

namespace tj = ::tarnvelde::json;
using P = PartialStoredObjectiveParams;

// An enumeration's code by its spelling (a string, or {"spelling": null}).
template <std::span<const std::string_view> (*Names)() noexcept>
tj::JsonResult<std::uint8_t> read_code(tj::Reader& r) {
  // The index is narrowed to eight bits, which holds only while a list has at most 256 spellings.
  // For families the limit is tighter, since 255 is taken by "none".
  TARNVELDE_JSON_LET(std::size_t i, tj::read_unit_variant(r, Names()));
  return static_cast<std::uint8_t>(i);
}

// null: explicitly no family (255); else a family spelling.
tj::JsonResult<std::uint8_t> read_distribution(tj::Reader& r) {
  // The null has to be taken before the spelling is tried, since it is a value of its own here. It
  // also differs from a missing member: null stores 255, while a missing member leaves the field
  // as it was initialised.
  TARNVELDE_JSON_LET(bool null, r.take_null());
  if (null) return std::uint8_t{255};
  return read_code<model::json::dist_family_spellings>(r);
}

// Each entry ties a member name to the field it fills and the function that reads it. All are
// optional, so a document that lacks some of these parameters still loads.
constexpr tj::Field<P> kFields[] = {
    {"scale_pos_weight", tj::Absence::Optional, tj::into<&P::scale_pos_weight, tj::read_f64>},
    {"max_delta_step", tj::Absence::Optional, tj::into<&P::max_delta_step, tj::read_f64>},
    {"tweedie_variance_power", tj::Absence::Optional, tj::into<&P::tweedie_variance_power, tj::read_f64>},
    {"huber_slope", tj::Absence::Optional, tj::into<&P::huber_slope, tj::read_f64>},
    {"lambdarank_num_pair_per_sample", tj::Absence::Optional,
     tj::into<&P::lambdarank_num_pair_per_sample, tj::read_usize>},
    {"quantile_alpha", tj::Absence::Optional, tj::into<&P::quantile_alpha, tj::read_f64_array>},
    {"expectile_alpha", tj::Absence::Optional, tj::into<&P::expectile_alpha, tj::read_f64_array>},
    {"aft_loss_distribution", tj::Absence::Optional,
     tj::into<&P::aft_loss_distribution, read_code<model::json::aft_distribution_spellings>>},
    {"aft_loss_distribution_scale", tj::Absence::Optional, tj::into<&P::aft_loss_distribution_scale, tj::read_f64>},
    {"dist_gradient", tj::Absence::Optional, tj::into<&P::dist_gradient, read_code<model::json::dist_gradient_spellings>>},
    {"dist_split_direction", tj::Absence::Optional,
     tj::into<&P::dist_split_direction, read_code<model::json::dist_split_direction_spellings>>},
    {"distribution", tj::Absence::Optional, tj::into<&P::distribution, read_distribution>},
};
constexpr tj::RecordLayout<P> kLayout{"struct PartialStoredObjectiveParams", kFields};

}  // namespace

// Starts from a default record, so members missing from the input keep their initial state and the
// caller can tell what was stored. An error returns at once and the half-filled record is dropped.
tj::JsonResult<PartialStoredObjectiveParams> PartialStoredObjectiveParams::deserialize(tj::Reader& reader) {
  PartialStoredObjectiveParams out;
  TARNVELDE_JSON_TRY(tj::read_record(reader, kLayout, out));
  return out;
}

}  // namespace tarnvelde::objective

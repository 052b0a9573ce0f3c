/*
 * Converts the stored objective parameters and the shrinkage pair to and from container sections.
 * Both directions walk kObjectiveSectionNames by index, so position in that array ties a section
 * to its field. Writing emits a full group, leaving out only a distribution code outside the
 * family table; reading starts from the caller's defaults and overwrites just the fields whose
 * section is present. Enumerated settings are small integer codes in memory but names in the
 * sections, so a bad name can be reported as text.
 */
#include "model/native/objective_sections.hpp"

#include <cstdint>
#include <string>

#include "objective/distribution.hpp"
#include "text/cat.hpp"

namespace tarnvelde::model::native {

namespace {

// A name's index is its in-memory code, for writing and for reading: "cyclic" is 1 in
// kDirectionNames. Reordering a table would change the meaning of sections already written.
constexpr std::array<std::string_view, 3> kAftNames{"normal", "logistic", "extreme"};
constexpr std::array<std::string_view, 3> kGradientNames{"fisher", "hessian", "natural"};
constexpr std::array<std::string_view, 3> kDirectionNames{"random", "cyclic", "all"};
// Used for writing only. Reading goes through objective::distribution_code_of, so the order here
// has to agree with the codes that function returns.
constexpr std::array<std::string_view, 5> kFamilyNames{"dist:normal", "dist:lognormal", "dist:gamma",
                                                       "dist:poisson", "dist:negbinomial"};

// The longest prefix of at most 64 bytes that ends on a character boundary.
std::string_view quote_cut(std::string_view s) {
  if (s.size() <= 64) return s;
  // s[n] is the first byte left out, and it exists because the size is above 64. A continuation
  // byte there means the cut would split a character, so the cut moves back: for a three-byte
  // character at 63..65 it ends up at 63.
  std::size_t n = 64;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::vector<std::uint8_t> text_payload(std::string_view s) { return {s.begin(), s.end()}; }

// Every field passed here is a double or a std::uint64_t, which fits the reader: f64_value and
// u64_value accept exactly 8 bytes.
void push_one(SectionList& sections, std::string_view name, auto value) {
  std::vector<std::uint8_t> payload;
  detail::append_le(payload, value);
  sections.push_back(Section{name, kRequired, std::move(payload)});
}

template <std::size_t N>
std::string_view code_name(const std::array<std::string_view, N>& names, std::uint8_t code) {
  // Codes outside the table come only from a record built by hand; they
  // are written as the first (default) name.
  return code < N ? names[code] : names[0];
}

// An absent section is success and leaves the field alone, which is how the defaults survive. A
// section that is present but has the wrong length is an error, not a reason to fall back.
Status read_f64(const SectionMap& map, std::string_view name, double& field) {
  if (!map.contains(name)) return {};
  auto v = map.f64_value(name);
  if (!v) return fail(std::move(v.error()));
  field = *v;
  return {};
}

Status read_u64(const SectionMap& map, std::string_view name, std::uint64_t& field) {
  if (!map.contains(name)) return {};
  auto v = map.u64_value(name);
  if (!v) return fail(std::move(v.error()));
  field = *v;
  return {};
}

Status read_list(const SectionMap& map, std::string_view name, std::vector<double>& field) {
  if (!map.contains(name)) return {};
  auto v = map.f64_array(name);
  if (!v) return fail(std::move(v.error()));
  field = std::move(*v);
  return {};
}

// The match is exact, and the field is written only on a match, as the index of the name found.
template <std::size_t N>
Status read_choice(const SectionMap& map, std::string_view name, const std::array<std::string_view, N>& names,
                   std::uint8_t& field) {
  if (!map.contains(name)) return {};
  auto t = map.text(name);
  if (!t) return fail(std::move(t.error()));
  for (std::size_t i = 0; i < N; ++i) {
    if (*t == names[i]) {
      field = static_cast<std::uint8_t>(i);
      return {};
    }
  }
  return fail(unknown_section_value_error(name, *t));
}

}  // namespace

Error unknown_section_value_error(std::string_view section, std::string_view value) {
  return Error::model_format(text::cat("unknown `", section, "` value `", quote_cut(value), "`"));
}

void write_native_objective_params(SectionList& sections, const objective::StoredObjectiveParams& p) {
  const auto& n = kObjectiveSectionNames;
  push_one(sections, n[0], p.scale_pos_weight);
  push_one(sections, n[1], p.max_delta_step);
  push_one(sections, n[2], p.tweedie_variance_power);
  push_one(sections, n[3], p.huber_slope);
  push_one(sections, n[4], p.lambdarank_num_pair_per_sample);
  push_section_f64(sections, n[5], p.quantile_alpha);
  push_section_f64(sections, n[6], p.expectile_alpha);
  sections.push_back(Section{n[7], kRequired, text_payload(code_name(kAftNames, p.aft_loss_distribution))});
  push_one(sections, n[8], p.aft_loss_distribution_scale);
  sections.push_back(Section{n[9], kRequired, text_payload(code_name(kGradientNames, p.dist_gradient))});
  sections.push_back(Section{n[10], kRequired, text_payload(code_name(kDirectionNames, p.dist_split_direction))});
  // For a code past the table no section is written, so reading back keeps the distribution of the
  // reader's defaults.
  if (p.distribution < kFamilyNames.size()) {
    sections.push_back(Section{n[11], kRequired, text_payload(kFamilyNames[p.distribution])});
  }
}

Result<objective::StoredObjectiveParams> read_native_objective_params(
    const SectionMap& map, const objective::StoredObjectiveParams& defaults) {
  objective::StoredObjectiveParams p = defaults;
  const auto& n = kObjectiveSectionNames;
  Status s = read_f64(map, n[0], p.scale_pos_weight);
  // Each read runs only while the status is still good, so s ends up holding the first error in
  // group order. The fields are filled in a local copy, which is dropped on failure.
  if (s) s = read_f64(map, n[1], p.max_delta_step);
  if (s) s = read_f64(map, n[2], p.tweedie_variance_power);
  if (s) s = read_f64(map, n[3], p.huber_slope);
  if (s) s = read_u64(map, n[4], p.lambdarank_num_pair_per_sample);
  if (s) s = read_list(map, n[5], p.quantile_alpha);
  if (s) s = read_list(map, n[6], p.expectile_alpha);
  if (s) s = read_choice(map, n[7], kAftNames, p.aft_loss_distribution);
  if (s) s = read_f64(map, n[8], p.aft_loss_distribution_scale);
  if (s) s = read_choice(map, n[9], kGradientNames, p.dist_gradient);
  if (s) s = read_choice(map, n[10], kDirectionNames, p.dist_split_direction);
  if (s && map.contains(n[11])) {
    auto t = map.text(n[11]);
    if (!t) return fail(std::move(t.error()));
    const std::uint8_t code = objective::distribution_code_of(*t);
    // 255 is the code that stands for a name with no known family.
    if (code == 255) return fail(unknown_section_value_error(n[11], *t));
    p.distribution = code;
  }
  if (!s) return fail(std::move(s.error()));
  return p;
}

Result<std::optional<Shrinkage>> read_native_shrinkage(const SectionMap& map) {
  // Only the absence of both means no shrinkage. With one of the two present, the getter for the
  // other fails with the missing section error.
  if (!map.contains("shrinkage.factors") && !map.contains("shrinkage.base_score")) return std::optional<Shrinkage>{};
  auto factors = map.f64_array("shrinkage.factors");
  if (!factors) return fail(std::move(factors.error()));
  auto base = map.f32_array("shrinkage.base_score");
  if (!base) return fail(std::move(base.error()));
  return std::optional<Shrinkage>(Shrinkage{std::move(*factors), std::move(*base)});
}

}  // namespace tarnvelde::model::native

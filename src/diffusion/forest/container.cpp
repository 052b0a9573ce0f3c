// The TVFF section container of a ForestModel.

#include <algorithm>
#include <array>
#include <string_view>

#include "diffusion/boosters.hpp"
#include "diffusion/forest/codec.hpp"
#include "model/native/container.hpp"
#include "model/native/model_sections.hpp"
#include "model/native/objective_sections.hpp"
#include "model/native/section_map.hpp"
#include "model/native/zstd_frames.hpp"
#include "text/cat.hpp"

namespace tarnvelde::diffusion::forest {

namespace {

namespace nat = model::native;

// Turns a ForestModel into named byte sections and back. The writer splits the column and scale
// records into parallel arrays and lays category lists and booster bytes end to end, each beside a
// section of counts or lengths; the reader uses those to cut the joined data up again. Reading
// goes from zstd frame and header to the section map, then section by section until the first
// error, and a finished model must still pass ForestModel::check. SectionMap::parse recognises
// names through this list, so a section added to to_sections belongs here too.
constexpr std::array<std::string_view, 17> kSectionNames = {
    "forest.writer",       "forest.method",         "forest.beta_min",          "forest.beta_max",
    "forest.n_t",          "forest.per_output",     "columns.kind",             "columns.min",
    "columns.max",         "columns.category_counts", "columns.categories",     "scales.min",
    "scales.range",        "classes.values",        "classes.probs",            "models.lengths",
    "models.data",
};

bool known_section(std::string_view name) {
  return std::find(kSectionNames.begin(), kSectionNames.end(), name) != kSectionNames.end();
}

std::vector<std::uint8_t> text_payload(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// A scalar takes the full eight bytes of a 64-bit value, the per_output flag included.
std::vector<std::uint8_t> u64_payload(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  nat::detail::append_le<std::uint64_t>(out, v);
  return out;
}

std::vector<std::uint8_t> f64_payload(double v) {
  std::vector<std::uint8_t> out;
  nat::detail::append_le<double>(out, v);
  return out;
}

// T cannot be deduced from a vector argument, which is why the callers spell out the element type.
template <class T>
std::vector<std::uint8_t> list_payload(std::span<const T> values) {
  return nat::detail::payload_of<T>(values);
}

}  // namespace

Result<std::vector<std::uint8_t>> to_sections(const ForestModel& m) {
  // Boosters are encoded first, so a failure there returns before any section is built. The result
  // pairs the joined bytes (first) with the length of each model (second).
  auto boosters = encode_model_list(m.models);
  if (!boosters) return fail(std::move(boosters.error()));
  nat::SectionList s;
  // Marked optional, and from_sections does not ask for it: the writer's name has no effect on the
  // model read back.
  s.push_back({"forest.writer", nat::kOptional, text_payload(nat::kNativeWriter)});
  s.push_back({"forest.method", nat::kRequired, text_payload(m.method.is_diffusion() ? "diffusion" : "flow")});
  // The reader asks for the two betas under the same condition, after it has seen the text
  // "diffusion", so both sides must change together.
  if (m.method.is_diffusion()) {
    s.push_back({"forest.beta_min", nat::kRequired, f64_payload(m.method.beta_min)});
    s.push_back({"forest.beta_max", nat::kRequired, f64_payload(m.method.beta_max)});
  }
  s.push_back({"forest.n_t", nat::kRequired, u64_payload(m.n_t)});
  s.push_back({"forest.per_output", nat::kRequired, u64_payload(m.per_output ? 1 : 0)});
  std::vector<std::uint8_t> kinds;
  std::vector<double> mins, maxs, categories;
  std::vector<std::uint64_t> counts;
  for (const Column& c : m.columns) {
    // The enumerator's number is what gets stored, so renumbering ColumnKind would change the
    // meaning of existing containers.
    kinds.push_back(static_cast<std::uint8_t>(c.kind));
    mins.push_back(c.min);
    maxs.push_back(c.max);
    // Columns without categories push a 0, which keeps this array as long as the kinds. Category
    // lists {1, 2}, {} and {5, 7, 9} give the counts 2, 0, 3 and five joined values.
    counts.push_back(c.categories.size());
    categories.insert(categories.end(), c.categories.begin(), c.categories.end());
  }
  std::vector<double> scale_min, scale_range;
  for (const Scale& sc : m.scales) {
    scale_min.push_back(sc.min);
    scale_range.push_back(sc.range);
  }
  s.push_back({"columns.kind", nat::kRequired, std::move(kinds)});
  s.push_back({"columns.min", nat::kRequired, list_payload<double>(mins)});
  s.push_back({"columns.max", nat::kRequired, list_payload<double>(maxs)});
  s.push_back({"columns.category_counts", nat::kRequired, list_payload<std::uint64_t>(counts)});
  s.push_back({"columns.categories", nat::kRequired, list_payload<double>(categories)});
  s.push_back({"scales.min", nat::kRequired, list_payload<double>(scale_min)});
  s.push_back({"scales.range", nat::kRequired, list_payload<double>(scale_range)});
  s.push_back({"classes.values", nat::kRequired, list_payload<double>(m.classes)});
  s.push_back({"classes.probs", nat::kRequired, list_payload<double>(m.class_probs)});
  s.push_back({"models.lengths", nat::kRequired, list_payload<std::uint64_t>(boosters->second)});
  s.push_back({"models.data", nat::kRequired, std::move(boosters->first)});
  return nat::write_compressed_container(nat::kForestModelMagic, kForestContainerVersion, std::move(s));
}

Result<ForestModel> from_sections(std::span<const std::uint8_t> bytes) {
  // Accepts both forms that to_sections can produce, framed or plain.
  auto raw = nat::decompress_if_zstd(bytes);
  if (!raw) return fail(std::move(raw.error()));
  auto body = nat::open_container(raw->view(), nat::kForestModelMagic, kForestContainerVersion, "forest model");
  if (!body) return fail(std::move(body.error()));
  auto map = nat::SectionMap::parse(*body, known_section);
  if (!map) return fail(std::move(map.error()));
  // Runs before any section is read, so this error is reported ahead of a bad value inside a
  // section.
  if (auto st = map->expect_no_remainder(); !st) return fail(std::move(st.error()));

  ForestModel m;
  auto method = map->text("forest.method");
  if (!method) return fail(std::move(method.error()));
  if (*method == "diffusion") {
    auto lo = map->f64_value("forest.beta_min");
    if (!lo) return fail(std::move(lo.error()));
    auto hi = map->f64_value("forest.beta_max");
    if (!hi) return fail(std::move(hi.error()));
    m.method = ForestMethod::diffusion(*lo, *hi);
  } else if (*method == "flow") {
    m.method = ForestMethod::flow();
  } else {
    // Any other text is an error; it does not fall back to the default method, flow.
    return fail(nat::unknown_section_value_error("forest.method", *method));
  }

  auto per_output = map->u64_value("forest.per_output");
  if (!per_output) return fail(std::move(per_output.error()));
  // The flag is stored as a u64, so values above 1 are refused before the comparison below turns
  // it into a bool.
  if (*per_output > 1) return fail(nat::unknown_section_value_error("forest.per_output", text::cat(*per_output)));
  m.per_output = *per_output == 1;

  auto kinds = map->bytes("columns.kind");
  if (!kinds) return fail(std::move(kinds.error()));
  // One byte per column: this length defines the column count. The next three arrays must have
  // exactly n elements, which keeps the indexing by i in the loop within bounds.
  const std::size_t n = kinds->size();
  auto mins = map->f64_array_exact("columns.min", n);
  if (!mins) return fail(std::move(mins.error()));
  auto maxs = map->f64_array_exact("columns.max", n);
  if (!maxs) return fail(std::move(maxs.error()));
  auto counts_raw = map->payload_exact("columns.category_counts", n, 8);
  if (!counts_raw) return fail(std::move(counts_raw.error()));
  const std::vector<std::uint64_t> counts = nat::decode_values<std::uint64_t>(*counts_raw);
  auto categories = map->f64_array("columns.categories");
  if (!categories) return fail(std::move(categories.error()));
  // Number of joined categories already handed out. It stays at or below categories->size(), so
  // the subtraction in the loop cannot wrap.
  std::size_t taken = 0;
  m.columns.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t kind = (*kinds)[i];
    // Checked before the cast, so that no value outside the three enumerators gets into a Column.
    if (kind >= kColumnKindCount) return fail(nat::unknown_section_value_error("columns.kind", text::cat(unsigned{kind})));
    // Compares with what is left instead of adding first. With 5 values, 3 of them taken, a count
    // of 2^64 - 1 is compared with 2 and refused, while the sum would wrap around to 2 and pass.
    if (counts[i] > categories->size() - taken) return fail(nat::wrong_length("columns.categories"));
    Column c;
    c.kind = static_cast<ColumnKind>(kind);
    c.min = (*mins)[i];
    c.max = (*maxs)[i];
    c.categories.assign(categories->begin() + static_cast<std::ptrdiff_t>(taken),
                        categories->begin() + static_cast<std::ptrdiff_t>(taken + counts[i]));
    taken += counts[i];
    m.columns.push_back(std::move(c));
  }
  // The counts must use up the joined array: counts 2 and 0 beside three values are refused. With
  // no columns the array has to be empty.
  if (taken != categories->size()) return fail(nat::wrong_length("columns.categories"));

  auto scale_min = map->f64_array("scales.min");
  if (!scale_min) return fail(std::move(scale_min.error()));
  // The length of scales.min sets the number of slots, and the ranges must match it one for one.
  auto scale_range = map->f64_array_exact("scales.range", scale_min->size());
  if (!scale_range) return fail(std::move(scale_range.error()));
  m.scales.resize(scale_min->size());
  for (std::size_t i = 0; i < m.scales.size(); ++i) m.scales[i] = Scale{(*scale_min)[i], (*scale_range)[i]};

  auto classes = map->f64_array("classes.values");
  if (!classes) return fail(std::move(classes.error()));
  auto probs = map->f64_array_exact("classes.probs", classes->size());
  if (!probs) return fail(std::move(probs.error()));
  m.classes = std::move(*classes);
  m.class_probs = std::move(*probs);

  auto lengths = map->u64_array("models.lengths");
  if (!lengths) return fail(std::move(lengths.error()));
  auto data = map->bytes("models.data");
  if (!data) return fail(std::move(data.error()));
  // Cuts the joined bytes into single models by the stored lengths, the inverse of
  // encode_model_list in to_sections.
  auto models = decode_model_list(*lengths, *data, "models.lengths", "models.data");
  if (!models) return fail(std::move(models.error()));
  m.models = std::move(*models);

  // Sections are looked up by name, so reading this one last is independent of its early place in
  // the written list. The order here decides which error is reported first.
  auto n_t = map->u64_value("forest.n_t");
  if (!n_t) return fail(std::move(n_t.error()));
  if (*n_t < 2) return fail(Error::model_format("section `forest.n_t` must be at least 2"));
  m.n_t = *n_t;

  // The tests above compare section lengths and single values; the model's own rules are left to
  // check, which needs every member filled in.
  if (auto st = m.check(); !st) return fail(std::move(st.error()));
  return m;
}

}  // namespace tarnvelde::diffusion::forest

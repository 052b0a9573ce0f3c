/*
 * Turns a JSON object into a ParamSettings record by walking a table of fields. from_map calls
 * deserialize, which finds each key's index among the canonical names and uses that same index to
 * pick the row of FIELDS that reads and stores the value. The name list and the table must
 * therefore stay in the same order, which a static_assert enforces. A setting counts as given once
 * its optional is engaged, and both the duplicate test and is_given rely on that. The first
 * failure ends the read and the partly filled record is dropped.
 */
#include "config/settings.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "config/reader_text.hpp"

namespace tarnvelde::config {

namespace {

// Result of reading one value: either the typed value or the error text. The readers below know
// nothing of the parameter's name, so their errors speak of the value alone.
template <class T>
using Read = std::expected<T, json::JsonError>;
using Fail = std::unexpected<json::JsonError>;
using json::Value;

// float: any number; integers to the nearest double.
Read<double> read_float(const Value& v) {
  if (v.is_number()) return v.number_as_f64();
  return Fail(reader_text::invalid_type(v, "f64"));
}

// count ("usize") and seed ("u64"): a non-negative integer over the whole
// 64-bit range.
Read<std::uint64_t> read_unsigned(const Value& v, std::string_view expected) {
  // The order of the tests picks the message. An integer that gets past the first test, such as
  // -3, has the right kind but a value out of range, so it is reported as an invalid value;
  // whatever is no integer at all is an invalid type.
  if (v.is_u64()) return v.as_u64();
  if (v.is_i64()) return Fail(reader_text::invalid_value_of(v, expected));
  return Fail(reader_text::invalid_type(v, expected));
}
Read<std::uint64_t> read_count(const Value& v) { return read_unsigned(v, "usize"); }
Read<std::uint64_t> read_seed(const Value& v) { return read_unsigned(v, "u64"); }

Read<bool> read_flag(const Value& v) {
  if (v.is_bool()) return v.as_bool();
  return Fail(reader_text::invalid_type(v, "a boolean"));
}

// The reader owns the map it reads, so the text is moved out of the value
// (the value tree offers read access to strings only; the value itself is not
// const).
Read<std::string> read_text(Value& v) {
  // Afterwards the string inside v is in a moved-from state, so a caller must not use v again.
  // deserialize meets this by passing a local value that it drops after the read.
  if (v.is_string()) return std::move(const_cast<std::string&>(v.as_string()));
  return Fail(reader_text::invalid_type(v, "a string"));
}

Read<std::vector<double>> read_float_list(const Value& v) {
  if (!v.is_array()) return Fail(reader_text::invalid_type(v, "a sequence"));
  const auto& items = v.as_array();
  std::vector<double> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    auto x = read_float(item);
    // One bad element fails the whole list. An empty array is accepted and gives an empty vector,
    // which still counts as a given setting.
    if (!x) return Fail(std::move(x.error()));
    out.push_back(*x);
  }
  return out;
}

Read<std::vector<std::string>> read_text_list(Value& v) {
  if (!v.is_array()) return Fail(reader_text::invalid_type(v, "a sequence"));
  auto& items = v.as_array();
  std::vector<std::string> out;
  out.reserve(items.size());
  for (auto& item : items) {
    // Elements are moved out one by one, so the array must be non-const and is used up even when a
    // later element fails.
    auto s = read_text(item);
    if (!s) return Fail(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

Read<std::vector<MonotoneDirection>> read_direction_list(const Value& v) {
  if (!v.is_array()) return Fail(reader_text::invalid_type(v, "a sequence"));
  const auto& items = v.as_array();
  std::vector<MonotoneDirection> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    auto d = read_enum<MonotoneDirection>(item);
    if (!d) return Fail(std::move(d.error()));
    out.push_back(*d);
  }
  return out;
}

Read<std::uint32_t> read_u32(const Value& v) {
  if (v.is_u64()) {
    // The bound is tested before the narrowing cast: 4294967295 is accepted, while 4294967296 is
    // refused instead of wrapping to 0.
    if (v.as_u64() <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v.as_u64());
    return Fail(reader_text::invalid_value_of(v, "u32"));
  }
  if (v.is_i64()) return Fail(reader_text::invalid_value_of(v, "u32"));
  return Fail(reader_text::invalid_type(v, "u32"));
}

Read<std::vector<std::vector<std::uint32_t>>> read_index_sets(const Value& v) {
  if (!v.is_array()) return Fail(reader_text::invalid_type(v, "a sequence"));
  const auto& sets = v.as_array();
  std::vector<std::vector<std::uint32_t>> out;
  out.reserve(sets.size());
  for (const auto& set : sets) {
    // Each inner entry must itself be an array, so [0, 1] is refused at its first element while
    // [[0, 1], []] gives two sets, the second empty. Order and repeated indices are kept as given.
    if (!set.is_array()) return Fail(reader_text::invalid_type(set, "a sequence"));
    const auto& items = set.as_array();
    std::vector<std::uint32_t> indices;
    indices.reserve(items.size());
    for (const auto& item : items) {
      auto i = read_u32(item);
      if (!i) return Fail(std::move(i.error()));
      indices.push_back(*i);
    }
    out.push_back(std::move(indices));
  }
  return out;
}

Read<FloatOrNull> read_float_or_null(const Value& v) {
  // Null has to be handled first, because read_float refuses it as a wrong type. The result is an
  // engaged setting with an empty inner value, so a null stays distinct from a setting that was
  // left out.
  if (v.is_null()) return FloatOrNull{std::nullopt};
  auto x = read_float(v);
  if (!x) return Fail(std::move(x.error()));
  return FloatOrNull{*x};
}

Read<FloatZeroOff> read_float_zero_off(const Value& v) {
  auto x = read_float(v);
  if (!x) return Fail(std::move(x.error()));
  // Zero is stored as an empty inner value, so 0.0 and -0.0 end up as equal records, while 0.25 is
  // kept as it is.
  if (*x == 0.0) return FloatZeroOff{std::nullopt};
  return FloatZeroOff{*x};
}

// Gives the enumerated readers the same one-argument shape as the others, so that FIELD can take
// them by name.
template <class E>
Read<E> read_enumerated(const Value& v) {
  return read_enum<E>(v);
}

using ReadFn = Read<void> (*)(ParamSettings&, Value&);
using GivenFn = bool (*)(const ParamSettings&);

// One row of the table: the accepted key, a function that reads a value into its member, and a
// function that tells whether that member is set. Plain function pointers suffice because the
// lambdas in FIELD capture nothing, which also lets the table be constexpr.
struct Field {
  std::string_view name;
  ReadFn read;
  GivenFn given;
};

// The key is the member's own name turned into text, so renaming a member changes the key and
// breaks the name check below. On failure the member is left untouched; on success the assignment
// engages its optional, even for an empty list or a null.
#define FIELD(member, reader)                                          \
  Field {                                                              \
    #member,                                                           \
        [](ParamSettings& s, Value& v) -> Read<void> {                 \
          auto r = reader(v);                                          \
          if (!r) return Fail(std::move(r.error()));                   \
          s.member = std::move(*r);                                    \
          return {};                                                   \
        },                                                             \
        [](const ParamSettings& s) { return s.member.has_value(); }    \
  }

// A new setting needs a member, a row here at the position of its canonical name, and a larger
// array size. Rows left out would be filled with empty names and null function pointers, which the
// name check below turns into a build failure.
constexpr std::array<Field, 70> FIELDS = {
    FIELD(booster, read_enumerated<BoosterKind>),
    FIELD(nthread, read_count),
    FIELD(seed, read_seed),
    FIELD(device, read_enumerated<Device>),
    FIELD(objective, read_text),
    FIELD(num_class, read_count),
    FIELD(base_score, read_float_or_null),
    FIELD(eval_metric, read_text_list),
    FIELD(tweedie_variance_power, read_float),
    FIELD(huber_slope, read_float),
    FIELD(lambdarank_num_pair_per_sample, read_count),
    FIELD(quantile_alpha, read_float_list),
    FIELD(expectile_alpha, read_float_list),
    FIELD(aft_loss_distribution, read_enumerated<AftDistribution>),
    FIELD(aft_loss_distribution_scale, read_float),
    FIELD(dist_gradient, read_enumerated<DistGradient>),
    FIELD(dist_split_direction, read_enumerated<DistSplitDirection>),
    FIELD(eta, read_float),
    FIELD(gamma, read_float),
    FIELD(max_depth, read_count),
    FIELD(max_leaves, read_count),
    FIELD(min_child_weight, read_float),
    FIELD(max_delta_step, read_float_or_null),
    FIELD(subsample, read_float),
    FIELD(colsample_bytree, read_float),
    FIELD(colsample_bylevel, read_float),
    FIELD(colsample_bynode, read_float),
    FIELD(lambda, read_float),
    FIELD(alpha, read_float),
    FIELD(scale_pos_weight, read_float),
    FIELD(tree_method, read_enumerated<TreeMethod>),
    FIELD(grow_policy, read_enumerated<GrowPolicy>),
    FIELD(max_bin, read_count),
    FIELD(monotone_constraints, read_direction_list),
    FIELD(interaction_constraints, read_index_sets),
    FIELD(num_parallel_tree, read_count),
    FIELD(sampling_method, read_enumerated<SamplingMethod>),
    FIELD(pos_bagging_fraction, read_float),
    FIELD(neg_bagging_fraction, read_float),
    FIELD(bagging_by_query, read_flag),
    FIELD(multi_strategy, read_enumerated<MultiStrategy>),
    FIELD(process_type, read_enumerated<ProcessType>),
    FIELD(refresh_leaf, read_flag),
    FIELD(extra_trees, read_flag),
    FIELD(extra_seed, read_seed),
    FIELD(path_smooth, read_float),
    FIELD(linear_tree, read_flag),
    FIELD(linear_lambda, read_float),
    FIELD(use_quantized_grad, read_flag),
    FIELD(num_grad_quant_bins, read_count),
    FIELD(stochastic_rounding, read_flag),
    FIELD(quant_train_renew_leaf, read_flag),
    FIELD(rate_drop, read_float),
    FIELD(skip_drop, read_float),
    FIELD(one_drop, read_flag),
    FIELD(toad_penalty_feature, read_float),
    FIELD(toad_penalty_threshold, read_float),
    FIELD(langevin, read_flag),
    FIELD(diffusion_temperature, read_float),
    FIELD(model_shrink_rate, read_float_zero_off),
    FIELD(model_shrink_mode, read_enumerated<ShrinkMode>),
    FIELD(posterior_sampling, read_flag),
    FIELD(boulevard_dropout, read_float),
    FIELD(boulevard_truncation, read_float_zero_off),
    FIELD(ebm_interactions, read_count),
    FIELD(ebm_outer_bags, read_count),
    FIELD(ebm_bag_fraction, read_float),
    FIELD(ebm_boulevard, read_flag),
    FIELD(ebm_early_stopping_rounds, read_count),
    FIELD(ebm_early_stopping_tolerance, read_float),
};

#undef FIELD

// Compares the table with the canonical names position by position at compile time. Without it, a
// swapped pair of rows would store a value under the wrong setting, or refuse it, with no sign of
// the cause.
constexpr bool fields_follow_names() {
  for (std::size_t i = 0; i < FIELDS.size(); ++i)
    if (FIELDS[i].name != SETTINGS_FIELD_NAMES[i]) return false;
  return true;
}
static_assert(fields_follow_names(), "settings fields out of name order");

}  // namespace

std::optional<std::size_t> settings_field_index(std::string_view name) {
  // A linear search for an exact, case-sensitive match. The index counts from zero, so eta,
  // numbered 18 in the record, gives 17.
  const auto it = std::find(SETTINGS_FIELD_NAMES.begin(), SETTINGS_FIELD_NAMES.end(), name);
  if (it == SETTINGS_FIELD_NAMES.end()) return std::nullopt;
  return static_cast<std::size_t>(it - SETTINGS_FIELD_NAMES.begin());
}

// The bound is tested first, so an index past the table answers false and never reaches the array.
bool ParamSettings::is_given(std::size_t index) const { return index < FIELDS.size() && FIELDS[index].given(*this); }

std::expected<ParamSettings, json::JsonError> ParamSettings::deserialize(json::Object map) {
  ParamSettings out;
  for (auto& [name, value] : map) {
    const auto index = settings_field_index(name);
    if (!index) return Fail(reader_text::unknown_field(name, SETTINGS_FIELD_NAMES));
    const Field& field = FIELDS[*index];
    // The record doubles as the list of names already seen: a member that is engaged before its
    // read means the name came up earlier. The test must precede the read, which would otherwise
    // overwrite the first value.
    if (field.given(out)) return Fail(reader_text::duplicate_field(field.name));
    // The value goes into a local because a text reader may empty it. Only the value is moved, so
    // the key stays intact.
    Value taken = std::move(value);
    if (auto r = field.read(out, taken); !r) return Fail(std::move(r.error()));
  }
  return out;
}

Result<ParamSettings> ParamSettings::from_map(std::string_view context, json::Object map) {
  auto r = deserialize(std::move(map));
  if (!r) return fail(Error::invalid_parameter(context, r.error().to_string()));
  // The explicit move is needed because *r is an lvalue of a different type than the function
  // returns; without it the whole record, strings and lists included, would be copied.
  return std::move(*r);
}

}  // namespace tarnvelde::config

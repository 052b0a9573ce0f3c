// The feature map and the per-feature dictionaries of a compact model.

#include "model/compact/decode_steps.hpp"
#include "text/cat.hpp"

namespace tarnvelde::model::compact {

namespace {

// Bits of a feature map entry before its variable-width fields.
constexpr std::uint64_t kMinEntryBits = kNumericTypeBits + kWidthCodeBits;

}  // namespace

// Reads one entry per used feature: column, value type, width code, dictionary size and, for
// categorical features, the bit width of the set lengths. These widths and sizes are what
// read_dictionaries needs to cut up the bits that follow, so an entry is checked before it is
// kept.
Result<std::vector<FeatureMapEntry>> read_feature_map(BitReader& reader, const CompactHeader& header,
                                                      const CompactWidths& widths) {
  // kMinEntryBits leaves out the variable-width fields, so it is a lower bound per entry. The
  // check comes before the reserve because the count is read from the model.
  if (auto s = reader.check_count(header.used_features, kMinEntryBits, "used feature"); !s) {
    return fail(std::move(s.error()));
  }
  const unsigned feature_bits = index_width(header.n_features);
  std::vector<FeatureMapEntry> entries;
  entries.reserve(header.used_features);
  for (std::uint32_t k = 0; k < header.used_features; ++k) {
    auto feature = reader.read_bits(feature_bits);
    if (!feature) return fail(std::move(feature.error()));
    auto type = reader.read_bits(kNumericTypeBits);
    if (!type) return fail(std::move(type.error()));
    auto code = reader.read_bits(kWidthCodeBits);
    if (!code) return fail(std::move(code.error()));
    if (*code > kMaxWidthCode) return fail(compact_model_error("threshold width code exceeds 5"));
    auto size = reader.read_bits(widths.dictionary_index);
    if (!size) return fail(std::move(size.error()));
    // The field stores the size less one, so a dictionary has at least one entry: with a declared
    // maximum of 16, a stored 15 passes as 16 entries and a stored 16 is refused.
    if (*size >= header.max_dictionary) return fail(compact_model_error("dictionary larger than its declared maximum"));
    FeatureMapEntry e;
    e.feature = *feature;
    e.type = static_cast<NumericType>(*type);
    // Codes 0 to 5 give widths of 1, 2, 4, 8, 16 and 32 bits.
    e.value_width = 1u << *code;
    e.size = *size + 1;
    if (e.type == NumericType::Categorical) {
      auto length_bits = reader.read_bits(kCategoryLengthWidthBits);
      if (!length_bits) return fail(std::move(length_bits.error()));
      if (*length_bits == 0 || *length_bits > 32) return fail(compact_model_error("category set lengths need 1 to 32 bits"));
      e.category_length_width = *length_bits;
    }
    // The ascent is strict, so a column has at most one entry: 3 followed by 3 fails just as 3
    // followed by 2 does.
    if (e.feature >= header.n_features || (!entries.empty() && e.feature <= entries.back().feature)) {
      return fail(compact_model_error("feature map entries must ascend"));
    }
    entries.push_back(e);
  }
  return entries;
}

namespace {

// Each set is a length followed by that many values of value_width bits. A length of zero is
// accepted; in the walk such a set sends every present value right.
Status read_category_sets(BitReader& reader, const FeatureMapEntry& e, FeatureDictionary& d) {
  if (auto s = reader.check_count(e.size, e.category_length_width, "category set"); !s) return s;
  d.category_sets.reserve(e.size);
  for (std::uint32_t k = 0; k < e.size; ++k) {
    auto length = reader.read_bits(e.category_length_width);
    if (!length) return fail(std::move(length.error()));
    // The check of e.size covered only the length fields, so each set's values are checked again
    // before they size a reserve.
    if (auto s = reader.check_count(*length, e.value_width, "category"); !s) return s;
    std::vector<std::uint32_t> set;
    set.reserve(*length);
    for (std::uint32_t j = 0; j < *length; ++j) {
      auto v = reader.read_bits(e.value_width);
      if (!v) return fail(std::move(v.error()));
      set.push_back(*v);
    }
    for (std::size_t j = 1; j < set.size(); ++j) {
      // The walk looks categories up by binary search, which needs this order. Equal neighbours
      // pass: 2, 2, 5 is accepted and 2, 5, 4 is not.
      if (set[j] < set[j - 1]) return fail(compact_model_error("category sets must be sorted"));
    }
    d.category_sets.push_back(std::move(set));
  }
  return {};
}

Status read_thresholds(BitReader& reader, const FeatureMapEntry& e, FeatureDictionary& d) {
  if (auto s = reader.check_count(e.size, e.value_width, "threshold"); !s) return s;
  d.thresholds.reserve(e.size);
  ThresholdReader thresholds(reader, e.value_width, e.type, e.size);
  for (;;) {
    auto v = thresholds.next();
    if (!v) return fail(std::move(v.error()));
    // An empty optional marks the end of the thresholds, while a failed result is a read error.
    if (!*v) return {};
    d.thresholds.push_back(**v);
  }
}

}  // namespace

// Dictionaries are read back to back in entry order, so the reader must stand at the first one.
// Output position k belongs to entry k, which is the slot number that tree nodes refer to.
Result<std::vector<FeatureDictionary>> read_dictionaries(BitReader& reader,
                                                         std::span<const FeatureMapEntry> entries) {
  std::vector<FeatureDictionary> out;
  out.reserve(entries.size());
  for (const FeatureMapEntry& e : entries) {
    FeatureDictionary d;
    d.feature = e.feature;
    d.type = e.type;
    Status s = e.type == NumericType::Categorical ? read_category_sets(reader, e, d) : read_thresholds(reader, e, d);
    if (!s) return fail(std::move(s.error()));
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace tarnvelde::model::compact

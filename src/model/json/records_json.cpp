/*
 * Writes and reads the optional records of a model document, each as null or as an object. A
 * writer tests the optional and then emits the members in the order of the matching field table,
 * which the array form relies on. The readers share one helper that accepts null or fills a record
 * by its layout. Every member in these tables is required, so a record that is present must be
 * complete; whether it may be missing altogether is decided by the root table in reader.cpp.
 */
#include "model/json/records_json.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include "json/record.hpp"

namespace tarnvelde::model::json {

namespace tj = ::tarnvelde::json;

namespace {

constexpr tj::Field<LinearModel> kLinearFields[] = {
    {"weights", tj::Absence::Required, tj::into<&LinearModel::weights, tj::read_f32_array>},
    {"bias", tj::Absence::Required, tj::into<&LinearModel::bias, tj::read_f32_array>},
};
constexpr tj::RecordLayout<LinearModel> kLinear{"struct LinearModel", kLinearFields};

constexpr tj::Field<Shrinkage> kShrinkageFields[] = {
    {"factors", tj::Absence::Required, tj::into<&Shrinkage::factors, tj::read_f64_array>},
    {"base_score", tj::Absence::Required, tj::into<&Shrinkage::base_score, tj::read_f32_array>},
};
constexpr tj::RecordLayout<Shrinkage> kShrinkage{"struct Shrinkage", kShrinkageFields};

// A change to this list needs the same change in write_boulevard, in the same position. The member
// `truncation` is required yet may be null, so an unset value still has to be written.
constexpr tj::Field<BoulevardInfo> kBoulevardFields[] = {
    {"dropout", tj::Absence::Required, tj::into<&BoulevardInfo::dropout, tj::read_f64>},
    {"learning_rate", tj::Absence::Required, tj::into<&BoulevardInfo::learning_rate, tj::read_f64>},
    {"subsample", tj::Absence::Required, tj::into<&BoulevardInfo::subsample, tj::read_f64>},
    {"reg_lambda", tj::Absence::Required, tj::into<&BoulevardInfo::reg_lambda, tj::read_f64>},
    {"truncation", tj::Absence::Required, tj::into<&BoulevardInfo::truncation, tj::read_optional_nonzero_f64>},
    {"seed", tj::Absence::Required, tj::into<&BoulevardInfo::seed, tj::read_u64>},
    {"intercept_from_labels", tj::Absence::Required,
     tj::into<&BoulevardInfo::intercept_from_labels, tj::read_bool>},
};
constexpr tj::RecordLayout<BoulevardInfo> kBoulevard{"struct BoulevardInfo", kBoulevardFields};

using ebm::EbmBoulevard;
using ebm::EbmInfo;
// A shorter record than BoulevardInfo, with three settings in place of seven, so it needs its own
// layout although the member names overlap.
constexpr tj::Field<EbmBoulevard> kEbmBoulevardFields[] = {
    {"learning_rate", tj::Absence::Required, tj::into<&EbmBoulevard::learning_rate, tj::read_f64>},
    {"subsample", tj::Absence::Required, tj::into<&EbmBoulevard::subsample, tj::read_f64>},
    {"reg_lambda", tj::Absence::Required, tj::into<&EbmBoulevard::reg_lambda, tj::read_f64>},
};
constexpr tj::RecordLayout<EbmBoulevard> kEbmBoulevard{"struct EbmBoulevard", kEbmBoulevardFields};

// Reads an array of arrays whose inner lengths may differ, the counterpart of the loop in
// write_ebm.
tj::JsonResult<std::vector<std::vector<std::uint32_t>>> read_terms(tj::Reader& r) {
  return tj::read_vector<tj::read_u32_array>(r);
}

// The member `boulevard` must be present but may be null, which leaves the optional empty. An
// object or array there is read by kEbmBoulevard.
constexpr tj::Field<EbmInfo> kEbmFields[] = {
    {"terms", tj::Absence::Required, tj::into<&EbmInfo::terms, read_terms>},
    {"tree_terms", tj::Absence::Required, tj::into<&EbmInfo::tree_terms, tj::read_u32_array>},
    {"term_means", tj::Absence::Required, tj::into<&EbmInfo::term_means, tj::read_f64_array>},
    {"boulevard", tj::Absence::Required, tj::nullable_record_into<&EbmInfo::boulevard, kEbmBoulevard>},
};
constexpr tj::RecordLayout<EbmInfo> kEbm{"struct EbmInfo", kEbmFields};

// null, or the record read by its layout.
template <class T>
tj::JsonResult<std::optional<T>> read_optional(tj::Reader& r, const tj::RecordLayout<T>& layout) {
  // A null is a successful read that gives an empty optional, not an error. If the value is
  // something else, it is still unread and goes to read_record.
  TARNVELDE_JSON_LET(bool null, r.take_null());
  if (null) return std::optional<T>();
  // The record is built inside the optional and filled in place, which requires T to be default
  // constructible.
  std::optional<T> out(std::in_place);
  TARNVELDE_JSON_TRY(tj::read_record(r, layout, *out));
  return out;
}

}  // namespace

// The caller has already written the key, so each path through this writer, like the three after
// it, must produce exactly one value. Returning without the null would leave a key with nothing
// after it.
void write_linear_model(const std::optional<LinearModel>& linear, tj::Writer& w) {
  if (!linear) {
    w.write_null();
    return;
  }
  w.begin_object();
  w.key("weights").write_f32_array(linear->weights);
  w.key("bias").write_f32_array(linear->bias);
  w.end_object();
}

// The `base_score` in this record is separate from the root member of the same name; both are
// stored.
void write_shrinkage(const std::optional<Shrinkage>& shrinkage, tj::Writer& w) {
  if (!shrinkage) {
    w.write_null();
    return;
  }
  w.begin_object();
  w.key("factors").write_f64_array(shrinkage->factors);
  w.key("base_score").write_f32_array(shrinkage->base_score);
  w.end_object();
}

void write_boulevard(const std::optional<BoulevardInfo>& b, tj::Writer& w) {
  if (!b) {
    w.write_null();
    return;
  }
  w.begin_object();
  w.key("dropout").write_f64(b->dropout);
  w.key("learning_rate").write_f64(b->learning_rate);
  w.key("subsample").write_f64(b->subsample);
  w.key("reg_lambda").write_f64(b->reg_lambda);
  w.key("truncation");
  // JSON has no number for infinity or NaN, so a truncation that is not finite is written as null,
  // just like an unset one. After a load the two can no longer be told apart.
  if (b->truncation && std::isfinite(*b->truncation)) {
    w.write_f64(*b->truncation);
  } else {
    w.write_null();
  }
  // Written as an integer because a seed may use all 64 bits. Passed through a double,
  // 9007199254740993 would come back as 9007199254740992.
  w.key("seed").write_u64(b->seed);
  w.key("intercept_from_labels").write_bool(b->intercept_from_labels);
  w.end_object();
}

void write_ebm(const std::optional<ebm::EbmInfo>& e, tj::Writer& w) {
  if (!e) {
    w.write_null();
    return;
  }
  w.begin_object();
  w.key("terms").begin_array();
  // Each term becomes one inner array: terms {0} and {2, 5} are written as [[0],[2,5]], and no
  // terms as [].
  for (const std::vector<std::uint32_t>& term : e->terms) w.write_u32_array(term);
  w.end_array();
  w.key("tree_terms").write_u32_array(e->tree_terms);
  w.key("term_means").write_f64_array(e->term_means);
  w.key("boulevard");
  // The key is written in both cases and null stands for no settings. Leaving it out would make
  // the record unreadable, as kEbmFields requires the member.
  if (e->boulevard) {
    w.begin_object();
    w.key("learning_rate").write_f64(e->boulevard->learning_rate);
    w.key("subsample").write_f64(e->boulevard->subsample);
    w.key("reg_lambda").write_f64(e->boulevard->reg_lambda);
    w.end_object();
  } else {
    w.write_null();
  }
  w.end_object();
}

// These four differ only in the layout they pass. The root table in reader.cpp names them as the
// readers of its members.
tj::JsonResult<std::optional<LinearModel>> read_linear_model(tj::Reader& r) { return read_optional(r, kLinear); }
tj::JsonResult<std::optional<Shrinkage>> read_shrinkage(tj::Reader& r) { return read_optional(r, kShrinkage); }
tj::JsonResult<std::optional<BoulevardInfo>> read_boulevard(tj::Reader& r) { return read_optional(r, kBoulevard); }
tj::JsonResult<std::optional<ebm::EbmInfo>> read_ebm(tj::Reader& r) { return read_optional(r, kEbm); }

}  // namespace tarnvelde::model::json

// Reading the own JSON model document: the root record, embedded documents
// and the whole-input load.

#include <utility>

#include "json/record.hpp"
#include "model/json/document.hpp"
#include "model/json/records_json.hpp"
#include "model/json/tree_json.hpp"

namespace tarnvelde::model {

namespace {

namespace tj = ::tarnvelde::json;
using U = UncheckedBoostedModel;

// Hands the nested value to the parameter record's own layout, so leaving out single parameters is
// decided there, while leaving out the whole record is decided by the table below.
tj::JsonResult<objective::PartialStoredObjectiveParams> read_objective_params(tj::Reader& r) {
  return objective::PartialStoredObjectiveParams::deserialize(r);
}

// Object form: `objective_params`, `best_iteration`, `shrinkage`, `boulevard`
// and `ebm` may be left out. Array form: positions 4 and 13 to 15 (from 1)
// may be left off; `best_iteration` must hold its place.
constexpr tj::Field<U> kFields[] = {
    {"trees", tj::Absence::Required, tj::into<&U::trees, json::read_trees>},
    {"base_score", tj::Absence::Required, tj::into<&U::base_score, tj::read_f32_array>},
    {"objective", tj::Absence::Required, tj::into<&U::objective, tj::read_string>},
    {"objective_params", tj::Absence::Optional, tj::into<&U::objective_params, read_objective_params>},
    {"num_class", tj::Absence::Required, tj::into<&U::num_class, tj::read_usize>},
    {"n_outputs", tj::Absence::Required, tj::into<&U::n_outputs, tj::read_usize>},
    {"n_targets", tj::Absence::Required, tj::into<&U::n_targets, tj::read_usize>},
    {"n_features", tj::Absence::Required, tj::into<&U::n_features, tj::read_usize>},
    {"best_iteration", tj::Absence::OptionalInObject, tj::into<&U::best_iteration, tj::nullable<tj::read_usize>>},
    {"tree_weights", tj::Absence::Required, tj::into<&U::tree_weights, tj::read_f32_array>},
    {"num_parallel_tree", tj::Absence::Required, tj::into<&U::num_parallel_tree, tj::read_usize>},
    {"linear", tj::Absence::Required, tj::into<&U::linear, json::read_linear_model>},
    {"shrinkage", tj::Absence::Optional, tj::into<&U::shrinkage, json::read_shrinkage>},
    {"boulevard", tj::Absence::Optional, tj::into<&U::boulevard, json::read_boulevard>},
    {"ebm", tj::Absence::Optional, tj::into<&U::ebm, json::read_ebm>},
};
constexpr tj::RecordLayout<U> kLayout{"struct UncheckedBoostedModel", kFields};

}  // namespace

// Gives the members as they were stored, without comparing them with one another. Both loading
// paths below pass the result to BoostedModel::from_unchecked before anyone gets a model.
tj::JsonResult<UncheckedBoostedModel> UncheckedBoostedModel::deserialize(tj::Reader& reader) {
  UncheckedBoostedModel out;
  TARNVELDE_JSON_TRY(tj::read_record(reader, kLayout, out));
  return out;
}

namespace json {

tj::JsonResult<BoostedModel> read_model_document(tj::Reader& r) {
  TARNVELDE_JSON_LET(UncheckedBoostedModel stored, UncheckedBoostedModel::deserialize(r));
  auto model = BoostedModel::from_unchecked(std::move(stored));
  // The whole document has been consumed by now, so the reported position is where it ended, not
  // the member that caused the failure.
  if (!model) return std::unexpected(r.error(model.error().to_string()));
  return std::move(*model);
}

// Each document is converted before the next is parsed, so at most one unconverted model is held
// at a time. On an error the models already converted are discarded with the local vector.
tj::JsonResult<std::vector<BoostedModel>> read_model_documents(tj::Reader& r) {
  std::vector<BoostedModel> out;
  TARNVELDE_JSON_TRY(tj::read_sequence(r, [&](tj::Reader& rr) -> tj::JsonStatus {
    TARNVELDE_JSON_LET(BoostedModel m, read_model_document(rr));
    out.push_back(std::move(m));
    return {};
  }));
  return out;
}

tj::JsonResult<std::optional<BoostedModel>> next_model_document(tj::ArrayReader& a) {
  return tj::next(a, read_model_document);
}

// There are two kinds of nothing here: an empty optional means the outer array has ended, while an
// empty vector means a value was there and was an empty array.
tj::JsonResult<std::optional<std::vector<BoostedModel>>> next_model_documents(tj::ArrayReader& a) {
  return tj::next(a, read_model_documents);
}

Result<BoostedModel> decode_json_model(std::string_view text) {
  tj::Reader r(text, tj::Reader::kDefaultDepthBudget);
  auto stored = UncheckedBoostedModel::deserialize(r);
  // This path does not use read_model_document, because that would turn a conversion failure into
  // a JSON error. Here the two kinds must stay apart.
  if (!stored) return fail(Error::json(std::move(stored.error())));
  // The end of the text is checked before converting, so a document followed by extra characters
  // is reported as a JSON error even if its model would not convert either.
  if (auto end = r.end(); !end) return fail(Error::json(std::move(end.error())));
  return BoostedModel::from_unchecked(std::move(*stored));
}

}  // namespace json
}  // namespace tarnvelde::model

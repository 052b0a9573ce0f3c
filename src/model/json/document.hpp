#pragma once
// The own JSON model document ("json"): one object of fifteen members that
// holds a model's stored form, written by BoostedModel::to_json and read by
// UncheckedBoostedModel::deserialize (model/unchecked.hpp). Other documents
// embed model documents as member values or arrays of them; the helpers here
// write those and read them back, converting every embedded document at once.
//
// Note for code inside namespace tarnvelde::model: this header opens
// tarnvelde::model::json, so the JSON module must be named ::tarnvelde::json
// (or through an alias) in code that includes it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The model headers come first: they name the JSON module as `json::`.
#include "model/model.hpp"
#include "model/unchecked.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "objective/factory.hpp"

namespace tarnvelde::model::json {

// The fifteen members of a document, written as one object where the writer
// stands, from the model with its objective name and stored parameters.
void write_model_document(const BoostedModel& model, std::string_view objective_name,
                          const objective::StoredObjectiveParams& objective_params,
                          ::tarnvelde::json::Writer& w);

// The member `models` of the object the caller has open: an array of one
// document per model, in order ("[]" for none).
void write_models_array(std::span<const BoostedModel> models, ::tarnvelde::json::Writer& w);
void write_models_array(std::span<const BoostedModel* const> models, ::tarnvelde::json::Writer& w);

// One embedded document, converted at once with BoostedModel::from_unchecked;
// a conversion failure is a JSON error whose message is the core error's
// text, at the place reading had reached.
::tarnvelde::json::JsonResult<BoostedModel> read_model_document(::tarnvelde::json::Reader& r);
// An array of embedded documents ("a sequence"), each converted at once; the
// first error ends the read.
::tarnvelde::json::JsonResult<std::vector<BoostedModel>> read_model_documents(::tarnvelde::json::Reader& r);
// One position of a record's array form holding a document, or an array of
// documents: none when the array holds no more values.
::tarnvelde::json::JsonResult<std::optional<BoostedModel>> next_model_document(::tarnvelde::json::ArrayReader& a);
::tarnvelde::json::JsonResult<std::optional<std::vector<BoostedModel>>> next_model_documents(
    ::tarnvelde::json::ArrayReader& a);

// A standalone "json" save: the pretty document at level 0, no final line
// feed. Cannot fail.
std::string encode_json_model(const BoostedModel& model);
// A standalone "json" load: one document under a nesting budget of 128, only
// whitespace after it ("trailing characters"); reading failures become
// Error::Json, conversion failures pass through as the core error.
Result<BoostedModel> decode_json_model(std::string_view text);

}  // namespace tarnvelde::model::json

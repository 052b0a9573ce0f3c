// The JSON form of a DiffusionModel: one pretty-printed object (or, on
// reading, an array of the eight values in order) whose boosters are full
// booster documents, each rebuilt and checked as soon as it is read.

#include <optional>
#include <string>
#include <vector>

#include "diffusion/model.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "model/json/document.hpp"

namespace tarnvelde::diffusion {

namespace {

namespace tj = ::tarnvelde::json;

// Holds the residualizer's fields as read from JSON. Nothing here relates their lengths to each
// other or to n_outputs; from_json moves them into a Residualizer and leaves that to check().
struct UncheckedResidualizer {
  std::vector<model::BoostedModel> models;
  std::vector<double> center;
  std::vector<double> scale;
};

// Filled field by field while the document is read. `method` and `regressor` are optional because
// they have no value until their field has been parsed; an empty `residualizer` stands for a JSON
// null.
struct UncheckedDiffusionModel {
  std::optional<Method> method;
  std::uint64_t n_steps = 0;
  std::uint64_t n_features = 0;
  std::uint64_t n_outputs = 0;
  std::vector<double> target_mean;
  std::vector<double> target_scale;
  std::optional<UncheckedResidualizer> residualizer;
  std::optional<model::BoostedModel> regressor;
};

constexpr tj::Field<UncheckedResidualizer> kResidualizerFields[] = {
    {"models", tj::Absence::Required,
     [](tj::Reader& r, UncheckedResidualizer& u) -> tj::JsonStatus {
       auto models = model::json::read_model_documents(r);
       if (!models) return std::unexpected(std::move(models.error()));
       u.models = std::move(*models);
       return {};
     }},
    {"center", tj::Absence::Required, tj::into<&UncheckedResidualizer::center, tj::read_f64_array>},
    {"scale", tj::Absence::Required, tj::into<&UncheckedResidualizer::scale, tj::read_f64_array>},
};
constexpr tj::RecordLayout<UncheckedResidualizer> kResidualizerLayout{"struct UncheckedResidualizer",
                                                                       kResidualizerFields};

// The order is part of the format: in the array form values have no names, so moving an entry
// would change which element fills which field. It also has to stay in step with the keys that
// to_json writes. Every field is required, `residualizer` included: a model without one must say
// null, not drop the key.
constexpr tj::Field<UncheckedDiffusionModel> kModelFields[] = {
    {"method", tj::Absence::Required,
     [](tj::Reader& r, UncheckedDiffusionModel& u) -> tj::JsonStatus {
       auto m = read_method(r);
       if (!m) return std::unexpected(std::move(m.error()));
       u.method = std::move(*m);
       return {};
     }},
    {"n_steps", tj::Absence::Required, tj::into<&UncheckedDiffusionModel::n_steps, tj::read_nonzero_usize>},
    {"n_features", tj::Absence::Required, tj::into<&UncheckedDiffusionModel::n_features, tj::read_usize>},
    {"n_outputs", tj::Absence::Required, tj::into<&UncheckedDiffusionModel::n_outputs, tj::read_usize>},
    {"target_mean", tj::Absence::Required, tj::into<&UncheckedDiffusionModel::target_mean, tj::read_f64_array>},
    {"target_scale", tj::Absence::Required, tj::into<&UncheckedDiffusionModel::target_scale, tj::read_f64_array>},
    {"residualizer", tj::Absence::Required,
     tj::nullable_record_into<&UncheckedDiffusionModel::residualizer, kResidualizerLayout>},
    {"regressor", tj::Absence::Required,
     [](tj::Reader& r, UncheckedDiffusionModel& u) -> tj::JsonStatus {
       // Reads a whole nested booster document from the same reader, so an error inside the
       // booster ends the outer read as well.
       auto m = model::json::read_model_document(r);
       if (!m) return std::unexpected(std::move(m.error()));
       u.regressor.emplace(std::move(*m));
       return {};
     }},
};
constexpr tj::RecordLayout<UncheckedDiffusionModel> kModelLayout{"struct UncheckedDiffusionModel", kModelFields};

}  // namespace

// Writes the keys in the order of kModelFields, so that the values would also line up with the
// array form.
std::string DiffusionModel::to_json() const {
  std::string out;
  tj::Writer w(out, tj::Writer::Layout::Pretty);
  w.begin_object();
  w.key("method");
  write_method(method, w);
  w.key("n_steps").write_u64(n_steps);
  w.key("n_features").write_u64(n_features);
  w.key("n_outputs").write_u64(n_outputs);
  w.key("target_mean").write_f64_array(target_mean);
  w.key("target_scale").write_f64_array(target_scale);
  w.key("residualizer");
  if (residualizer) {
    w.begin_object();
    // No key call comes before this one, unlike for the other members: write_models_array has to
    // write the `models` key itself for the object to be readable again.
    model::json::write_models_array(std::span<const model::BoostedModel>(residualizer->models), w);
    w.key("center").write_f64_array(residualizer->center);
    w.key("scale").write_f64_array(residualizer->scale);
    w.end_object();
  } else {
    // The key is already out, so a value must follow; null is what the reader turns back into an
    // empty optional.
    w.write_null();
  }
  w.key("regressor");
  regressor.to_json(w);
  w.end_object();
  return out;
}

// Reads the record into the unchecked struct, moves it into a real model, runs check(), and only
// then asks whether the text has ended. A document with both bad content and trailing text
// therefore reports the content.
Result<DiffusionModel> DiffusionModel::from_json(std::string_view text) {
  tj::Reader r(text);
  UncheckedDiffusionModel u;
  if (auto s = tj::read_record(r, kModelLayout, u); !s) return fail(Error::json(std::move(s.error())));
  std::optional<Residualizer> residualizer;
  if (u.residualizer) {
    residualizer = Residualizer{std::move(u.residualizer->models), std::move(u.residualizer->center),
                                std::move(u.residualizer->scale)};
  }
  // Dereferencing `regressor` and `method` relies on both being required fields: a successful
  // read_record has set them. The initialization is by position, as in from_sections.
  DiffusionModel out{std::move(*u.regressor), std::move(*u.method), std::move(u.target_mean),
                     std::move(u.target_scale), std::move(residualizer), u.n_steps, u.n_features, u.n_outputs};
  if (auto s = out.check(); !s) {
    // The check's own message, without a position: the document is well
    // formed, its content is not.
    const auto* format = s.error().get_if<Error::ModelFormat>();
    // An error of another kind has no such message to take, so its full text is used.
    return fail(Error::json(tj::JsonError{format ? format->message : s.error().to_string()}));
  }
  if (auto s = r.end(); !s) return fail(Error::json(std::move(s.error())));
  return out;
}

}  // namespace tarnvelde::diffusion

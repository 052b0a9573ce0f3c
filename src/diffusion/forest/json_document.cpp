// The JSON document of a ForestModel, and the encode/decode dispatch.

#include "diffusion/forest/codec.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "model/json/document.hpp"

namespace tarnvelde::diffusion::forest {

namespace {

namespace tj = ::tarnvelde::json;

// Flow becomes the bare string "flow", while diffusion becomes an object whose single key
// "diffusion" holds both betas. The value is written after a key the caller has already emitted,
// and read_forest_method has to accept both shapes.
void write_method(const ForestMethod& m, tj::Writer& w) {
  if (!m.is_diffusion()) {
    w.write_string("flow");
    return;
  }
  w.begin_object();
  w.key("diffusion").begin_object();
  w.key("beta_min").write_f64(m.beta_min);
  w.key("beta_max").write_f64(m.beta_max);
  w.end_object();
  w.end_object();
}

tj::JsonStatus read_method_into(tj::Reader& r, ForestModel& m) {
  TARNVELDE_JSON_LET(ForestMethod v, read_forest_method(r));
  m.method = v;
  return {};
}

tj::JsonStatus read_n_t_into(tj::Reader& r, ForestModel& m) {
  TARNVELDE_JSON_LET(std::uint64_t v, tj::read_usize(r));
  // level_time divides by n_t - 1, and ForestModel::check uses n_t only in the model count, so the
  // lower bound of 2 is enforced here. Going through r.error also lets the reader build the error,
  // unlike the later whole-model check, which reports position 0, 0.
  auto checked = check_noise_levels(v);
  if (!checked) return std::unexpected(r.error(checked.error().to_string()));
  m.n_t = v;
  return {};
}

tj::JsonStatus read_columns_into(tj::Reader& r, ForestModel& m) {
  TARNVELDE_JSON_LET(auto v, read_columns(r));
  m.columns = std::move(v);
  return {};
}

tj::JsonStatus read_scales_into(tj::Reader& r, ForestModel& m) {
  TARNVELDE_JSON_LET(auto v, read_scales(r));
  m.scales = std::move(v);
  return {};
}

tj::JsonStatus read_models_into(tj::Reader& r, ForestModel& m) {
  TARNVELDE_JSON_LET(auto v, model::json::read_model_documents(r));
  m.models = std::move(v);
  return {};
}

// A document lacking one of these keys is refused, even where the value would be an empty array,
// as `classes` is for a model without classes. Adding a required field therefore makes existing
// documents unreadable.
constexpr tj::Field<ForestModel> kFields[] = {
    {"method", tj::Absence::Required, read_method_into},
    {"n_t", tj::Absence::Required, read_n_t_into},
    {"columns", tj::Absence::Required, read_columns_into},
    {"scales", tj::Absence::Required, read_scales_into},
    {"classes", tj::Absence::Required, tj::into<&ForestModel::classes, tj::read_f64_array>},
    {"class_probs", tj::Absence::Required, tj::into<&ForestModel::class_probs, tj::read_f64_array>},
    {"per_output", tj::Absence::Required, tj::into<&ForestModel::per_output, tj::read_bool>},
    {"models", tj::Absence::Required, read_models_into},
};
constexpr tj::RecordLayout<ForestModel> kLayout{"struct UncheckedForestModel", kFields};

}  // namespace

std::string to_json_document(const ForestModel& m) {
  std::string out;
  tj::Writer w(out);
  w.begin_object();
  w.key("method");
  write_method(m.method, w);
  w.key("n_t").write_u64(m.n_t);
  w.key("columns").begin_array();
  for (const Column& c : m.columns) {
    w.begin_object();
    w.key("kind").write_string(column_kind_name(c.kind));
    w.key("min").write_f64(c.min);
    w.key("max").write_f64(c.max);
    w.key("categories").write_f64_array(c.categories);
    w.end_object();
  }
  w.end_array();
  w.key("scales").begin_array();
  for (const Scale& s : m.scales) {
    w.begin_object();
    w.key("min").write_f64(s.min);
    w.key("range").write_f64(s.range);
    w.end_object();
  }
  w.end_array();
  w.key("classes").write_f64_array(m.classes);
  w.key("class_probs").write_f64_array(m.class_probs);
  w.key("per_output").write_bool(m.per_output);
  // Called while the outer object is still open and with no key written before it, so the callee
  // supplies the "models" key as well as the array.
  model::json::write_models_array(std::span<const model::BoostedModel>(m.models), w);
  w.end_object();
  return out;
}

// The fields are read first, then checked together, and last the reader must be at the end of the
// text.
Result<ForestModel> from_json_document(std::string_view text) {
  tj::Reader r(text);
  ForestModel m;
  if (auto st = tj::read_record(r, kLayout, m); !st) return fail(Error::json(std::move(st.error())));
  // The field readers see one field at a time; relations such as one scale per encoded column or
  // one model per class and level can be tested only once the record is complete. Such a failure
  // belongs to no single place in the text, hence the zero position.
  if (auto st = m.check(); !st) return fail(Error::json(tj::JsonError{st.error().to_string(), 0, 0}));
  if (auto st = r.end(); !st) return fail(Error::json(std::move(st.error())));
  return m;
}

// A format other than Binary is written as JSON, and the returned bytes carry no terminating null.
Result<std::vector<std::uint8_t>> encode(const ForestModel& m, GenerativeFormat format) {
  if (format == GenerativeFormat::Binary) return to_sections(m);
  const std::string text = to_json_document(m);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

Result<ForestModel> decode(std::span<const std::uint8_t> bytes, GenerativeFormat format) {
  if (format == GenerativeFormat::Binary) return from_sections(bytes);
  // The view borrows `bytes` without copying and carries its length, so no terminator is needed,
  // but the buffer must outlive the call.
  return from_json_document(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tarnvelde::diffusion::forest

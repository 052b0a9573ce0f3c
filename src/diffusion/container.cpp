// The binary form of a DiffusionModel: a section container with magic
// "TVDM", version 1, zstd-framed by the container writer's rule. The
// regressor and the residualizer's fold models travel inside as
// uncompressed native booster containers.

#include <array>
#include <string>
#include <vector>

#include "diffusion/boosters.hpp"
#include "diffusion/model.hpp"
#include "model/native/container.hpp"
#include "model/native/section_map.hpp"
#include "model/native/zstd_frames.hpp"
#include "text/cat.hpp"

// Evaluates a Result expression once, then either returns its error from the enclosing function or
// moves its value into a new local `var`. It expands to several statements and also declares
// `var_result`, so it needs a braced block around it and a name not yet used in that scope.
#define TARNVELDE_TVDM_TRY(var, expr)                             \
  auto var##_result = (expr);                                     \
  if (!var##_result) return fail(std::move(var##_result.error())); \
  auto var = std::move(*var##_result)

namespace tarnvelde::diffusion {

namespace {

namespace native = model::native;

// Used by both to_sections and from_sections, so the version written and the version asked for
// when reading change together.
constexpr std::uint8_t kVersion = 1;
constexpr std::string_view kLabel = "diffusion model";
constexpr std::string_view kWriter = "tarnvelde 0.2.4";

// from_sections hands these names to the section parser through is_known, so a section added to
// to_sections has to be added here as well. The array size is spelled out: one name too many does
// not compile, but one too few leaves an empty entry without any error.
constexpr std::array<std::string_view, 25> kSectionNames{
    "diffusion.writer",    "diffusion.method",      "flow.path",          "flow.beta_min",
    "flow.beta_max",       "flow.solver",           "score.sde",          "score.sde_min",
    "score.sde_max",       "score.parameterization", "score.sigma_data",  "score.noise_level_feature",
    "time.sampling",       "time.mean",             "time.std",           "diffusion.n_steps",
    "diffusion.n_features", "diffusion.n_outputs",  "target.mean",        "target.scale",
    "residual.center",     "residual.scale",        "residual.model_lengths", "residual.models",
    "regressor.model",
};

bool is_known(std::string_view name) {
  for (const std::string_view n : kSectionNames)
    if (n == name) return true;
  return false;
}

std::vector<std::uint8_t> text_payload(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

std::vector<std::uint8_t> u64_payload(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  native::detail::append_le(out, v);
  return out;
}

std::vector<std::uint8_t> f64_payload(double v) {
  std::vector<std::uint8_t> out;
  native::detail::append_le(out, v);
  return out;
}

// Sections are tagged required unless the caller says otherwise; among the calls below only
// `diffusion.writer` does.
void push(native::SectionList& list, std::string_view name, std::vector<std::uint8_t> payload,
          std::uint8_t tag = native::kRequired) {
  list.push_back(native::Section{name, tag, std::move(payload)});
}

// The uniform kind has no parameters, so `time.mean` and `time.std` are left out of the file;
// read_time_sampling asks for them under the same condition.
void push_time_sampling(native::SectionList& list, const TimeSampling& ts) {
  if (ts.kind == TimeSampling::Kind::Uniform) {
    push(list, "time.sampling", text_payload("uniform"));
    return;
  }
  push(list, "time.sampling", text_payload("log_noise_normal"));
  push(list, "time.mean", f64_payload(ts.mean));
  push(list, "time.std", f64_payload(ts.std));
}

Error unknown_value(std::string_view section, std::string_view value) {
  return Error::model_format(text::cat("unknown `", section, "` value `", value, "`"));
}

// Mirrors push_time_sampling: the two parameters are looked up only after the kind has proved to
// be `log_noise_normal`, because a uniform model is stored without them.
Result<TimeSampling> read_time_sampling(const native::SectionMap& map) {
  TARNVELDE_TVDM_TRY(kind, map.text("time.sampling"));
  if (kind == "uniform") return TimeSampling{};
  if (kind != "log_noise_normal") return fail(unknown_value("time.sampling", kind));
  TARNVELDE_TVDM_TRY(mean, map.f64_value("time.mean"));
  TARNVELDE_TVDM_TRY(std_dev, map.f64_value("time.std"));
  return TimeSampling{TimeSampling::Kind::LogNoiseNormal, mean, std_dev};
}

// Rebuilds the method variant from the text names that to_sections writes. The time sampling is
// passed in because both alternatives carry it. A name that matches no branch is an error and
// never falls back to a default, so a new enum value needs a branch here as well as a name in the
// writer.
Result<Method> read_method_sections(const native::SectionMap& map, const TimeSampling& ts) {
  TARNVELDE_TVDM_TRY(kind, map.text("diffusion.method"));
  if (kind == "flow_matching") {
    FlowMatchingConfig c;
    c.time_sampling = ts;
    TARNVELDE_TVDM_TRY(path, map.text("flow.path"));
    // Only this path has beta bounds in the file; asking for them in the other two branches would
    // look for sections the writer leaves out.
    if (path == "variance_preserving") {
      TARNVELDE_TVDM_TRY(lo, map.f64_value("flow.beta_min"));
      TARNVELDE_TVDM_TRY(hi, map.f64_value("flow.beta_max"));
      c.path = FlowPath{FlowPath::Kind::VariancePreserving, lo, hi};
    } else if (path == "trigonometric") {
      c.path = FlowPath{FlowPath::Kind::Trigonometric};
    } else if (path == "linear") {
      c.path = FlowPath{FlowPath::Kind::Linear};
    } else {
      return fail(unknown_value("flow.path", path));
    }
    TARNVELDE_TVDM_TRY(solver, map.text("flow.solver"));
    if (solver == "heun") {
      c.solver = FlowSolver::Heun;
    } else if (solver == "euler") {
      c.solver = FlowSolver::Euler;
    } else {
      return fail(unknown_value("flow.solver", solver));
    }
    return Method(c);
  }
  if (kind != "score") return fail(unknown_value("diffusion.method", kind));
  ScoreConfig c;
  c.time_sampling = ts;
  // All three SDE kinds store both bounds, so they are read once, before the kind selects the enum
  // value.
  TARNVELDE_TVDM_TRY(lo, map.f64_value("score.sde_min"));
  TARNVELDE_TVDM_TRY(hi, map.f64_value("score.sde_max"));
  TARNVELDE_TVDM_TRY(sde, map.text("score.sde"));
  if (sde == "sub_variance_preserving") {
    c.sde = Sde{SdeKind::SubVariancePreserving, lo, hi};
  } else if (sde == "variance_preserving") {
    c.sde = Sde{SdeKind::VariancePreserving, lo, hi};
  } else if (sde == "variance_exploding") {
    c.sde = Sde{SdeKind::VarianceExploding, lo, hi};
  } else {
    return fail(unknown_value("score.sde", sde));
  }
  TARNVELDE_TVDM_TRY(param, map.text("score.parameterization"));
  if (param == "edm") {
    // Stored only for `edm`; the noise form has no parameter to read.
    TARNVELDE_TVDM_TRY(d, map.f64_value("score.sigma_data"));
    c.parameterization = Parameterization{Parameterization::Kind::Edm, d};
  } else if (param == "noise") {
    c.parameterization = Parameterization{};
  } else {
    return fail(unknown_value("score.parameterization", param));
  }
  TARNVELDE_TVDM_TRY(flag, map.u64_value("score.noise_level_feature"));
  // The flag travels as a u64, and only 0 and 1 are accepted: a stored 2 fails with its value
  // quoted instead of counting as true.
  if (flag > 1) return fail(unknown_value("score.noise_level_feature", text::cat(flag)));
  c.noise_level_feature = flag == 1;
  return Method(c);
}

}  // namespace

// Writes only the sections that apply to the chosen method and options, which is why from_sections
// has to branch on the same names. The boosters are encoded before the outer container is written,
// so an encoding error ends the call with no bytes returned.
Result<std::vector<std::uint8_t>> DiffusionModel::to_sections() const {
  native::SectionList list;
  // Tagged optional, and from_sections never looks it up, so its text has no effect on the model
  // that is read back.
  push(list, "diffusion.writer", text_payload(kWriter), native::kOptional);
  if (const auto* flow = std::get_if<FlowMatchingConfig>(&method)) {
    push(list, "diffusion.method", text_payload("flow_matching"));
    // Indexed by the numeric value of the enum, so this order must match the declaration of
    // FlowPath::Kind: value 0 is stored as `linear`, value 2 as `variance_preserving`. Reordering
    // the enum alone would still compile and store the wrong name.
    static constexpr std::string_view kPaths[] = {"linear", "trigonometric", "variance_preserving"};
    push(list, "flow.path", text_payload(kPaths[static_cast<std::size_t>(flow->path.kind)]));
    if (flow->path.kind == FlowPath::Kind::VariancePreserving) {
      push(list, "flow.beta_min", f64_payload(flow->path.beta_min));
      push(list, "flow.beta_max", f64_payload(flow->path.beta_max));
    }
    push(list, "flow.solver", text_payload(flow->solver == FlowSolver::Heun ? "heun" : "euler"));
  } else {
    const auto& score = std::get<ScoreConfig>(method);
    push(list, "diffusion.method", text_payload("score"));
    // The same rule holds for SdeKind: value 0 is stored as `variance_exploding`, value 2 as
    // `sub_variance_preserving`.
    static constexpr std::string_view kSdes[] = {"variance_exploding", "variance_preserving", "sub_variance_preserving"};
    push(list, "score.sde", text_payload(kSdes[static_cast<std::size_t>(score.sde.kind)]));
    push(list, "score.sde_min", f64_payload(score.sde.lo));
    push(list, "score.sde_max", f64_payload(score.sde.hi));
    const bool edm = score.parameterization.kind == Parameterization::Kind::Edm;
    push(list, "score.parameterization", text_payload(edm ? "edm" : "noise"));
    if (edm) push(list, "score.sigma_data", f64_payload(score.parameterization.sigma_data));
    push(list, "score.noise_level_feature", u64_payload(score.noise_level_feature ? 1 : 0));
  }
  push_time_sampling(list, time_sampling_of(method));
  push(list, "diffusion.n_steps", u64_payload(n_steps));
  push(list, "diffusion.n_features", u64_payload(n_features));
  push(list, "diffusion.n_outputs", u64_payload(n_outputs));
  native::push_section_f64(list, "target.mean", target_mean);
  native::push_section_f64(list, "target.scale", target_scale);
  // The four residual sections are written together or not at all.
  if (residualizer) {
    native::push_section_f64(list, "residual.center", residualizer->center);
    native::push_section_f64(list, "residual.scale", residualizer->scale);
    // The pair holds the data bytes first and the lengths second. Two boosters of 100 and 250
    // bytes give 350 data bytes and the lengths 100 and 250, from which decode_model_list finds
    // the cut again.
    TARNVELDE_TVDM_TRY(encoded, encode_model_list(residualizer->models));
    native::push_section_u64_iter(list, "residual.model_lengths", encoded.second);
    push(list, "residual.models", std::move(encoded.first));
  }
  TARNVELDE_TVDM_TRY(regressor_bytes, encode_embedded_booster(regressor));
  push(list, "regressor.model", std::move(regressor_bytes));
  return native::write_compressed_container(native::kDiffusionModelMagic, kVersion, std::move(list));
}

// Undoes to_sections: decompress if needed, open the container, index its sections, then read them
// one by one and return the first error. The model is assembled only once every part has been
// read, and check() then has the last word on it.
Result<DiffusionModel> DiffusionModel::from_sections(std::span<const std::uint8_t> bytes) {
  TARNVELDE_TVDM_TRY(data, native::decompress_if_zstd(bytes));
  // Opened on a view of `data`, so `data` must stay alive while the sections are being read.
  TARNVELDE_TVDM_TRY(body, native::open_container(data.view(), native::kDiffusionModelMagic, kVersion, kLabel));
  TARNVELDE_TVDM_TRY(map, native::SectionMap::parse(body, is_known));
  if (auto s = map.expect_no_remainder(); !s) return fail(std::move(s.error()));

  TARNVELDE_TVDM_TRY(ts, read_time_sampling(map));
  TARNVELDE_TVDM_TRY(method, read_method_sections(map, ts));
  // Read ahead of the other counts because it fixes the exact length of the residual and target
  // arrays below.
  TARNVELDE_TVDM_TRY(n_outputs, map.u64_value("diffusion.n_outputs"));
  std::optional<Residualizer> residualizer;
  // The presence of this one section decides whether the model has a residualizer; once it is
  // there, the lengths, center and scale are read as well.
  if (map.contains("residual.models")) {
    TARNVELDE_TVDM_TRY(lengths, map.u64_array("residual.model_lengths"));
    TARNVELDE_TVDM_TRY(models_bytes, map.bytes("residual.models"));
    TARNVELDE_TVDM_TRY(models, decode_model_list(lengths, models_bytes, "residual.model_lengths", "residual.models"));
    TARNVELDE_TVDM_TRY(center, map.f64_array_exact("residual.center", n_outputs));
    TARNVELDE_TVDM_TRY(scale, map.f64_array_exact("residual.scale", n_outputs));
    residualizer = Residualizer{std::move(models), std::move(center), std::move(scale)};
  }
  TARNVELDE_TVDM_TRY(n_steps, map.u64_value("diffusion.n_steps"));
  // The JSON reader refuses zero steps too, so both stored forms keep the same lower bound.
  if (n_steps == 0) return fail(Error::model_format("section `diffusion.n_steps` must be at least 1"));
  TARNVELDE_TVDM_TRY(n_features, map.u64_value("diffusion.n_features"));
  TARNVELDE_TVDM_TRY(target_mean, map.f64_array_exact("target.mean", n_outputs));
  TARNVELDE_TVDM_TRY(target_scale, map.f64_array_exact("target.scale", n_outputs));
  TARNVELDE_TVDM_TRY(regressor_bytes, map.bytes("regressor.model"));
  TARNVELDE_TVDM_TRY(regressor, decode_embedded_booster(regressor_bytes, "regressor.model"));
  // Initialized by position. The last three values are all plain integers, so swapping two of them
  // would compile and go unnoticed here.
  DiffusionModel out{std::move(regressor), method,   std::move(target_mean), std::move(target_scale),
                     std::move(residualizer), n_steps, n_features, n_outputs};
  if (auto s = out.check(); !s) return fail(std::move(s.error()));
  return out;
}

}  // namespace tarnvelde::diffusion

#pragma once
// Hand-made diffusion models covering every stored variant, and the section
// table of a stored container taken apart. Free of gtest, so the fuzz seeds
// are made from them too.

#include <cstdint>
#include <string>
#include <vector>

#include "diffusion/model.hpp"
#include "model/model_fixtures.hpp"
#include "model/native/container.hpp"
#include "model/native/section_map.hpp"
#include "model/native/zstd_frames.hpp"

namespace tarnvelde::testing {

// A model of 3 features and 2 outputs around `method`, with or without a
// residualizer of two folds.
inline diffusion::DiffusionModel handmade_diffusion_model(diffusion::Method method, bool residualized) {
  const std::uint64_t width = *diffusion::regressor_feature_count(method, 3, 2);
  model::BoostedModel regressor = scalar_model(2, 2);
  regressor.n_features = width;
  std::optional<diffusion::Residualizer> res;
  if (residualized) {
    model::BoostedModel fold = scalar_model(2, 2);
    fold.n_features = 3;
    res = diffusion::Residualizer{{fold, fold}, {0.125, -0.25}, {1.5, 0.75}};
  }
  return diffusion::DiffusionModel{std::move(regressor), std::move(method), {0.5, -1.0}, {2.0, 0.1}, std::move(res), 7, 3, 2};
}

// Every stored variant: score with each SDE and parameterization, flow
// matching with each path and solver, with and without residualizer.
inline std::vector<diffusion::DiffusionModel> handmade_diffusion_models() {
  using namespace diffusion;
  const TimeSampling log_noise{TimeSampling::Kind::LogNoiseNormal, -1.2, 1.2};
  std::vector<DiffusionModel> out;
  out.push_back(handmade_diffusion_model(
      ScoreConfig{{SdeKind::VarianceExploding, 0.01, 20.0}, {Parameterization::Kind::Edm, 1.0}, true, log_noise}, true));
  out.push_back(handmade_diffusion_model(ScoreConfig{{SdeKind::VariancePreserving, 0.1, 20.0}, {}, false, {}}, false));
  out.push_back(
      handmade_diffusion_model(ScoreConfig{{SdeKind::SubVariancePreserving, 0.1, 20.0}, {}, true, log_noise}, true));
  out.push_back(handmade_diffusion_model(
      FlowMatchingConfig{{FlowPath::Kind::VariancePreserving, 0.1, 20.0}, log_noise, FlowSolver::Heun}, true));
  out.push_back(handmade_diffusion_model(FlowMatchingConfig{{FlowPath::Kind::Linear}, {}, FlowSolver::Euler}, false));
  out.push_back(
      handmade_diffusion_model(FlowMatchingConfig{{FlowPath::Kind::Trigonometric}, log_noise, FlowSolver::Euler}, false));
  return out;
}

struct StoredSection {
  std::string name;
  std::uint8_t tag = 0;
  std::vector<std::uint8_t> payload;
};

// The sections of a (maybe zstd-framed) container, in table order; empty
// when the bytes are not a sound container with `magic`.
inline std::vector<StoredSection> stored_sections(std::span<const std::uint8_t> bytes, std::uint32_t magic,
                                                  std::uint8_t version) {
  namespace native = model::native;
  auto raw = native::decompress_if_zstd(bytes);
  if (!raw) return {};
  auto body = native::open_container(raw->view(), magic, version, "container");
  if (!body) return {};
  const std::span<const std::uint8_t> b = *body;
  std::size_t pos = 0;
  const std::uint32_t count = native::load_le<std::uint32_t>(b.data());
  pos += 4;
  std::vector<StoredSection> out(count);
  std::vector<std::uint64_t> lengths(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t len = b[pos++];
    out[i].name.assign(reinterpret_cast<const char*>(b.data() + pos), len);
    pos += len;
    out[i].tag = b[pos++];
    lengths[i] = native::load_le<std::uint64_t>(b.data() + pos);
    pos += 8;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    out[i].payload.assign(b.begin() + static_cast<std::ptrdiff_t>(pos),
                          b.begin() + static_cast<std::ptrdiff_t>(pos + lengths[i]));
    pos += lengths[i];
  }
  return out;
}

// An uncompressed container of the sections, in order. The names must
// outlive the call.
inline std::vector<std::uint8_t> raw_container(std::uint32_t magic, std::uint8_t version,
                                               const std::vector<StoredSection>& sections) {
  model::native::SectionList list;
  for (const StoredSection& s : sections) list.push_back(model::native::Section{s.name, s.tag, s.payload});
  std::vector<std::uint8_t> out;
  model::native::write_container(magic, version, std::move(list), out);
  return out;
}

}  // namespace tarnvelde::testing

// The forest schedule check, through the diffusion process check.

#include "diffusion/forest/schedule.hpp"

#include "diffusion/process.hpp"

namespace tarnvelde::diffusion::forest {

Status check_vp_schedule(double beta_min, double beta_max) {
  ScoreConfig config;
  config.sde = Sde{SdeKind::VariancePreserving, beta_min, beta_max};
  config.parameterization = Parameterization{Parameterization::Kind::Noise, 0.0};
  config.noise_level_feature = false;
  config.time_sampling = TimeSampling{TimeSampling::Kind::Uniform, 0.0, 0.0};
  return check_process(Method(config));
}

}  // namespace tarnvelde::diffusion::forest

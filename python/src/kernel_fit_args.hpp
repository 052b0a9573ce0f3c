// The arguments of the kernel-inference fits (`BoulevardInference.fit`,
// `EbmInference.fit`): booster, train, holdout, noise_variance, landmarks,
// seed, read and checked in that order.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "inference/data_checks.hpp"
#include "model/model.hpp"
#include "py/ref.hpp"

namespace tarnvelde::py {

struct KernelFitArgs {
  std::shared_ptr<const model::BoostedModel> model;
  const data::DMatrix* train = nullptr;
  inference::NoiseVariance noise;
  std::uint64_t landmarks = 0;  // 0: the exact solver
  std::uint64_t seed = 0;
};

// `a` holds the six extracted arguments. Empty with a Python exception set.
std::optional<KernelFitArgs> read_kernel_fit_args(PyObject* const* a);

}  // namespace tarnvelde::py

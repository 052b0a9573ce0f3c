/*
 * Converts the six extracted arguments of a kernel fit into a KernelFitArgs, stopping at the first
 * that fails. Rules on the values themselves are checked after all six have converted, so a bad
 * seed is reported before a holdout/noise_variance conflict.
 */
#include "kernel_fit_args.hpp"

#include <utility>

#include "booster.hpp"
#include "data.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/numpy.hpp"

namespace tarnvelde::py {

std::optional<KernelFitArgs> read_kernel_fit_args(PyObject* const* a) {
  using inference::NoiseVariance;
  const auto* booster = booster_arg(a[0], "booster");
  if (!booster) return std::nullopt;
  const data::DMatrix* train = dmatrix_arg(a[1], "train");
  if (!train) return std::nullopt;
  const data::DMatrix* holdout = nullptr;
  if (a[2] != Py_None && !(holdout = dmatrix_arg(a[2], "holdout"))) return std::nullopt;
  std::optional<double> known;
  if (a[3] != Py_None) {
    double v = 0.0;
    if (!extract_f64(a[3], "noise_variance", v)) return std::nullopt;
    known = v;
  }
  std::optional<std::uint64_t> landmarks;
  if (a[4] != Py_None) {
    std::uint64_t m = 0;
    if (!extract_u64(a[4], "landmarks", m)) return std::nullopt;
    landmarks = m;
  }
  std::uint64_t seed = 0;
  if (!extract_u64(a[5], "seed", seed)) return std::nullopt;
  if (holdout && known) {
    raise_tarnvelde_error("pass either holdout rows or a known noise_variance, not both");
    return std::nullopt;
  }
  // Refusing an explicit 0 keeps 0 free to mean that no landmarks were given.
  if (landmarks && !require_at_least_one("landmarks", *landmarks)) return std::nullopt;
  NoiseVariance noise = holdout ? NoiseVariance{NoiseVariance::Holdout{holdout->clone()}}
                       : known  ? NoiseVariance{NoiseVariance::Known{*known}}
                                : NoiseVariance{NoiseVariance::Residuals{}};
  // Copying the shared pointer keeps the model alive independently of the Python booster; `train`
  // is only borrowed, so its Python object must outlive the fit.
  return KernelFitArgs{*booster, train, std::move(noise), landmarks.value_or(0), seed};
}

}  // namespace tarnvelde::py

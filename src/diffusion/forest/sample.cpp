// ForestModel sampling: class draws or given labels, then the reverse
// integration of the model's method and the decoding of the state.

#include <algorithm>

#include "diffusion/buffers.hpp"
#include "diffusion/forest/model.hpp"
#include "diffusion/forest/sampler.hpp"
#include "rng/rng.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::diffusion::forest {

// Turns each label into its index in classes, which is the index that class_of_row and the model
// layout use. One unknown label refuses the whole request, so no partial result comes back.
Result<std::vector<std::uint32_t>> ForestModel::map_labels_to_classes(std::span<const float> labels) const {
  if (classes.empty())
    return fail(Error::incompatible_model("labels", "the model was fitted without class labels"));
  std::vector<std::uint32_t> out;
  out.reserve(labels.size());
  for (float label : labels) {
    // Numeric comparison: either zero finds the zero class.
    const double v = static_cast<double>(label);
    // The binary search needs classes in ascending order and returns the first entry not below v,
    // so the equality test has to confirm the hit. With classes 0, 1, 3 a label of 2 lands on 3
    // and is refused, while 3 gives index 2. A NaN label equals nothing and is refused too.
    const auto it = std::lower_bound(classes.begin(), classes.end(), v);
    if (it == classes.end() || !(*it == v))
      return fail(Error::invalid_data("labels", text::cat("label ", text::format_f32(label), " was not a training class")));
    out.push_back(static_cast<std::uint32_t>(it - classes.begin()));
  }
  return out;
}

Result<SyntheticTable> ForestModel::sample(std::uint64_t n_rows, std::uint64_t seed,
                                           const util::StopSignal& stop) const {
  if (n_rows == 0) return fail(Error::invalid_parameter("n_rows", "must be at least 1"));
  // The zero fill matters for a model without labels: the draw below is skipped and every row
  // stays in class 0.
  auto cls = try_vector<std::uint32_t>(n_rows, 0);
  if (!cls) return fail(Error::invalid_parameter("n_rows", text::cat(n_rows, " values do not fit in memory")));
  if (!classes.empty()) {
    const std::uint64_t m = stream_key(seed, kClassDrawStream);
    // Fallback for a draw that rounding leaves at or above the final cumulative sum.
    const std::size_t last = classes.size() - 1;
    for (std::uint64_t f = 0; f < n_rows; ++f) {
      // The counter depends on the row number alone, so asking for more rows leaves the classes of
      // the earlier ones unchanged.
      const double u = rng::unit_f64(rng::mix(m + (f + 1) * rng::kGolden));
      double sum = 0.0;
      std::size_t pick = last;
      for (std::size_t i = 0; i < class_probs.size(); ++i) {
        sum += class_probs[i];
        // Inverse of the cumulative distribution: with probabilities 0.2, 0.5, 0.3 and u = 0.6 the
        // sums run 0.2, 0.7 and class 1 is picked. The strict comparison keeps a class of
        // probability zero from being picked here, even at u = 0.
        if (u < sum) {
          pick = i;
          break;
        }
      }
      (*cls)[f] = static_cast<std::uint32_t>(pick);
    }
  }
  return generate(*cls, seed, stop);
}

// No class is drawn here, but the noise comes from the same streams as in sample, so a row given
// the class that sample would draw for it gets the same values.
Result<SyntheticTable> ForestModel::sample_for_labels(std::span<const float> labels, std::uint64_t seed,
                                                      const util::StopSignal& stop) const {
  if (labels.empty()) return fail(Error::invalid_parameter("labels", "must be at least 1"));
  auto cls = map_labels_to_classes(labels);
  if (!cls) return fail(std::move(cls.error()));
  return generate(*cls, seed, stop);
}

Result<SyntheticTable> ForestModel::generate(std::span<const std::uint32_t> class_of_row, std::uint64_t seed,
                                             const util::StopSignal& stop) const {
  const std::size_t n_rows = class_of_row.size();
  const auto table_size = checked_mul(n_rows, columns.size());
  if (!table_size) return fail(Error::invalid_parameter("n_rows", "the synthetic table overflows usize"));
  auto plan = group_rows_by_class(*this, class_of_row, "n_rows", stop);
  if (!plan) return fail(std::move(plan.error()));
  auto values = try_vector<float>(*table_size, 0.0f);
  if (!values) return fail(Error::invalid_parameter("n_rows", text::cat(*table_size, " values do not fit in memory")));
  auto state = allocate_state(*plan, "n_rows");
  if (!state) return fail(std::move(state.error()));
  // With no observed entries and resample at 1 the re-noising branch is never taken, so this is a
  // single plain pass from noise to data.
  const Status run = method.is_diffusion() ? reverse_sde_integrate(*plan, seed, {}, 1, n_t, *state)
                                           : flow_integrate(*plan, seed, *state);
  if (!run) return fail(run.error());
  if (auto st = decode_forest_rows(columns, scales, *state, *values); !st) return fail(std::move(st.error()));
  SyntheticTable out;
  out.values = std::move(*values);
  out.n_columns = columns.size();
  if (!classes.empty()) {
    std::vector<float> labels(n_rows);
    for (std::size_t i = 0; i < n_rows; ++i) labels[i] = static_cast<float>(classes[class_of_row[i]]);
    out.labels = std::move(labels);
  }
  return out;
}

}  // namespace tarnvelde::diffusion::forest

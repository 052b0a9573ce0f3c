// ForestModel imputation: the reverse diffusion held to noised copies of the
// observed entries at every level (RePaint), once per imputation.

#include <cmath>

#include "diffusion/checks.hpp"
#include "diffusion/buffers.hpp"
#include "diffusion/forest/model.hpp"
#include "diffusion/forest/sampler.hpp"
#include "rng/rng.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::diffusion::forest {

// Validates the request, encodes and scales the table into `observed`, and groups the rows by
// class. Each imputation then integrates the reverse process under its own seed and decodes the
// resulting state into its own block of the output. Input checks and the large allocations come
// before any sampling, and an error at any stage returns no partial table. The plan, the observed
// table and the state buffer are built once and serve every imputation in turn.
Result<ImputedTable> ForestModel::impute(const data::DMatrix& data, std::uint64_t n_imputations,
                                         const std::optional<Repaint>& repaint, std::uint64_t seed,
                                         const util::StopSignal& stop) const {
  if (!method.is_diffusion())
    return fail(Error::incompatible_model(
        "impute", "imputation needs ForestMethod::Diffusion (flow matching cannot condition on the observed entries)"));
  if (n_imputations == 0) return fail(Error::invalid_parameter("n_imputations", "must be at least 1"));
  std::uint64_t resample = 1;
  // Without a repaint setting the jump spans all n_t levels, the same length that a repaint jump
  // of 1.0 gives.
  std::uint64_t jump = n_t;
  if (repaint) {
    const double j = repaint->jump;
    // Written as a negated range so that a NaN jump, for which both comparisons are false, is
    // refused too.
    if (!(j > 0.0 && j <= 1.0))
      return fail(Error::invalid_parameter("repaint.jump", text::cat("must be in (0, 1], got ", text::format_f64(j))));
    // With n_t = 50, a jump of 0.05 gives ceil(2.5) = 3 levels, and 0.01 gives ceil(0.5) = 1.
    jump = repaint_jump_levels(j, n_t);
    resample = repaint->resample;
  }
  const std::size_t n_cols = columns.size();
  if (data.n_cols() != n_cols) return fail(Error::dimension_mismatch("imputation column count", n_cols, data.n_cols()));
  if (auto st = check_generative_data("forest", data); !st) return fail(std::move(st.error()));
  const std::size_t n_rows = data.n_rows();

  std::vector<std::uint32_t> cls;
  if (!classes.empty()) {
    const auto labels = data.labels();
    if (!labels)
      return fail(Error::invalid_data("labels", "a class-conditional model imputes rows of known class: attach labels"));
    auto mapped = map_labels_to_classes(*labels);
    if (!mapped) return fail(std::move(mapped.error()));
    cls = std::move(*mapped);
  } else {
    // A model without classes ignores labels attached to the data and puts each row in class 0.
    cls.assign(n_rows, 0);
  }

  const std::size_t z = width();
  const std::vector<float> dense = dense_feature_matrix(data);
  const auto observed_size = checked_mul(n_rows, z);
  if (!observed_size) return fail(Error::invalid_parameter("data", "the observed table overflows usize"));
  auto observed = try_vector<double>(*observed_size);
  if (!observed) return fail(Error::invalid_parameter("data", text::cat(*observed_size, " values do not fit in memory")));
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::span<const float> row(dense.data() + r * n_cols, n_cols);
    for (std::size_t c = 0; c < n_cols; ++c) {
      const Column& col = columns[c];
      const double v = static_cast<double>(row[c]);
      // NaN marks an entry to impute, so it passes; a value outside the training categories has no
      // encoding and ends the call before the row is encoded.
      if (col.kind == ColumnKind::Categorical && !std::isnan(v) && find_category(col.categories, v) < 0)
        return fail(Error::invalid_data(
            "data", text::cat("column ", c, " has category ", text::format_f64(v), ", unseen in training")));
    }
    const std::span<double> out = std::span<double>(*observed).subspan(r * z, z);
    encode_forest_row(columns, row, out);
    // Applies the model's stored scales, not ones fitted to this table, so the values are in the
    // units the regressors were trained on.
    for (std::size_t s = 0; s < z; ++s) out[s] = scale_value(scales[s], out[s]);
  }

  const auto per_block = checked_mul(n_rows, n_cols);
  const auto total = per_block ? checked_mul(n_imputations, *per_block) : std::nullopt;
  // `total` is empty when either product overflows, so `per_block` may be dereferenced freely
  // after this line.
  if (!total) return fail(Error::invalid_parameter("n_imputations", "the imputed table overflows usize"));
  auto values = try_vector<float>(*total, 0.0f);
  if (!values) return fail(Error::invalid_parameter("n_imputations", text::cat(*total, " values do not fit in memory")));

  auto plan = group_rows_by_class(*this, cls, "data", stop);
  if (!plan) return fail(std::move(plan.error()));
  auto state = allocate_state(*plan, "data");
  if (!state) return fail(std::move(state.error()));
  for (std::uint64_t n = 0; n < n_imputations; ++n) {
    // The seed depends only on n and the caller's seed, so asking for more imputations leaves the
    // seeds of the earlier ones unchanged.
    const std::uint64_t run_seed = rng::mix((rng::mix(n + rng::kGolden) ^ seed) + rng::kGolden);
    if (auto st = reverse_sde_integrate(*plan, run_seed, *observed, resample, jump, *state); !st)
      return fail(std::move(st.error()));
    // With 100 rows and 5 columns a block is 500 values, so imputation 2 starts at offset 1000.
    const std::span<float> block = std::span<float>(*values).subspan(n * *per_block, *per_block);
    if (auto st = decode_forest_rows(columns, scales, *state, block); !st) return fail(std::move(st.error()));
  }
  ImputedTable out;
  out.values = std::move(*values);
  out.n_imputations = n_imputations;
  out.n_rows = n_rows;
  out.n_columns = n_cols;
  return out;
}

}  // namespace tarnvelde::diffusion::forest

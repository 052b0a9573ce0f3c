// ForestModel::fit: encode the table, draw the noise once, and train one
// regressor per (class, level, output) job as one parallel collect.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "data/dmatrix.hpp"
#include "diffusion/checks.hpp"
#include "diffusion/buffers.hpp"
#include "diffusion/forest/model.hpp"
#include "diffusion/forest/schedule.hpp"
#include "diffusion/stop_hook.hpp"
#include "pool/pool.hpp"
#include "rng/rng.hpp"
#include "text/cat.hpp"
#include "training/api.hpp"
#include "util/page_map.hpp"

namespace tarnvelde::diffusion::forest {

namespace {

inline constexpr std::uint64_t kNoiseStream = 0xf0e50001;

// The shared inputs of every job, read-only while the jobs run.
struct FitTables {
  const ForestParams* params = nullptr;
  std::size_t u = 0;                    // kept rows
  std::size_t z = 0;                    // encoded width
  std::vector<double> x0;               // u x z, scaled, NaN missing
  std::vector<double> eps;              // duplicate_k blocks of u x z
  std::vector<std::uint32_t> row_class; // per kept row
};

struct Job {
  std::uint32_t cls;
  std::uint64_t level;
  std::uint32_t output;  // slot for per-output fits
};

// Job i of the model order (class, then level, then output).
Job job_at(std::size_t i, std::uint64_t n_t, std::size_t outputs) {
  const std::size_t o = i % outputs;
  const std::uint64_t per_class = n_t * outputs;  // checked with the model count
  return Job{static_cast<std::uint32_t>(i / per_class), (i / outputs) % n_t, static_cast<std::uint32_t>(o)};
}

Error no_memory(std::string_view name, std::uint64_t n) {
  return Error::invalid_parameter(name, text::cat(n, " values do not fit in memory"));
}

// Whether a kept row misses a value of a column that has encoded slots: the
// scaled table then holds a NaN (scaling keeps finite values finite), and
// the fit trains one regressor per slot.
bool has_missing_slot(std::span<const double> rows, std::span<const Column> columns) {
  const std::size_t n_cols = columns.size();
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (std::isnan(rows[i]) && slot_count(columns[i % n_cols]) > 0) return true;
  return false;
}

// "1 class", "2 classes".
std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
  return text::cat(n, " ", n == 1 ? one : many);
}

// Why the noise table is as large as it is, when categories make it so: the
// three factors and the categorical column with the most levels (each level
// but the first is an encoded column). Empty when no categorical column
// takes more than one encoded column.
std::string noise_table_shape(std::size_t u, std::uint64_t duplicate_k, std::size_t z,
                              std::span<const Column> columns) {
  std::size_t widest = columns.size();
  for (std::size_t c = 0; c < columns.size(); ++c)
    if (slot_count(columns[c]) > 1 && (widest == columns.size() || slot_count(columns[c]) > slot_count(columns[widest])))
      widest = c;
  if (widest == columns.size()) return {};
  return text::cat(" (", counted(u, "row", "rows"), " × ", counted(duplicate_k, "copy", "copies"), " × ",
                   counted(z, "encoded column", "encoded columns"), "; categorical column ", widest, " has ",
                   columns[widest].categories.size(), " levels, each but the first an encoded column)");
}

// The factors of the GBDT count, for its refusals.
std::string model_count_shape(std::size_t n_classes, std::uint64_t n_t, std::size_t outputs) {
  return text::cat(" (", counted(n_classes, "class", "classes"), " × ", counted(n_t, "level", "levels"), " × ",
                   counted(outputs, "output", "outputs"), ")");
}

// Values of the noise table drawn between two polls of the stop signal.
inline constexpr std::size_t kNoisePollValues = std::size_t{1} << 20;

// Appends `n` standard normals from the fit's noise stream to the empty
// `eps`, whose room for them is reserved: the table's pages are written once,
// by the draw, which polls `stop`. False when `stop` was set first (the table
// is then part drawn).
bool fill_noise(std::vector<double>& eps, std::size_t n, std::uint64_t seed,
                const util::StopSignal& stop) {
  rng::Rng g = rng::Rng::seed_from_u64(rng::splitmix64(seed ^ kNoiseStream));
  for (std::size_t i = 0; i < n; i += 2) {
    if (i % kNoisePollValues == 0 && stop.requested()) return false;
    const double u1 = g.next_f64();
    const double u2 = g.next_f64();
    const double r = std::sqrt(-2.0 * std::log(1.0 - u1));
    const double theta = 2.0 * std::numbers::pi * u2;
    eps.push_back(r * std::cos(theta));
    if (i + 1 < n) eps.push_back(r * std::sin(theta));
  }
  return true;
}

Result<model::BoostedModel> run_job(const FitTables& t, const Job& job, bool per_output,
                                    const util::StopSignal& stop) {
  const ForestParams& p = *t.params;
  const double time = level_time(job.level, p.n_t);
  double a, s;
  if (p.method.is_diffusion()) {
    const VpSchedule vp{p.method.beta_min, p.method.beta_max};
    const double v = vp.integral(time);
    a = std::exp(-0.5 * v);
    s = std::sqrt(-std::expm1(-v));
  } else {
    a = time;
    s = 1.0 - time;
  }
  const bool diffusion = p.method.is_diffusion();
  const std::size_t z = t.z;
  const std::size_t o = job.output;
  std::size_t selected = 0;
  for (std::size_t j = 0; j < t.u; ++j)
    if (t.row_class[j] == job.cls && (!per_output || !std::isnan(t.x0[j * z + o]))) ++selected;
  if (selected == 0) {
    if (per_output)
      return fail(Error::invalid_data(
          "data", text::cat("class ", job.cls, " has no observed value in encoded column ", o)));
    return fail(Error::invalid_data("data", text::cat("class ", job.cls, " has no rows")));
  }
  const std::size_t n_targets = per_output ? 1 : z;
  const std::uint64_t rows = selected * p.duplicate_k;  // bounded by the noise table's size
  std::vector<float> features;
  std::vector<float> targets;
  util::reserve_huge_pages(features, rows * z);
  util::reserve_huge_pages(targets, rows * n_targets);
  for (std::uint64_t w = 0; w < p.duplicate_k; ++w) {
    if (stop.requested()) return fail(util::stopped_error());
    const double* block = t.eps.data() + w * t.u * z;
    for (std::size_t j = 0; j < t.u; ++j) {
      if (t.row_class[j] != job.cls) continue;
      const double* x = t.x0.data() + j * z;
      if (per_output && std::isnan(x[o])) continue;
      const double* e = block + j * z;
      for (std::size_t i = 0; i < z; ++i) features.push_back(static_cast<float>(a * x[i] + s * e[i]));
      if (per_output) {
        targets.push_back(static_cast<float>(diffusion ? e[o] : x[o] - e[o]));
      } else {
        for (std::size_t i = 0; i < z; ++i) targets.push_back(static_cast<float>(diffusion ? e[i] : x[i] - e[i]));
      }
    }
  }
  auto m = data::DMatrix::from_vec(std::move(features), rows, z);
  if (!m) return fail(std::move(m.error()));
  auto labelled = data::DMatrix::set_labels(std::move(*m), targets, n_targets);
  if (!labelled) return fail(std::move(labelled.error()));
  auto trained = training::Trainer::train(training::Trainer{
      {}, p.training, *labelled, p.num_boost_round, std::nullopt, nullptr, nullptr, stop_round_hook(stop), stop});
  if (!trained) return fail(std::move(trained.error()));
  return std::move(trained->model);
}

}  // namespace

Result<ForestModel> ForestModel::fit(const ForestParams& params, const data::DMatrix& data,
                                     const util::StopSignal& stop) {
  if (auto st = check_forest_method(params.method); !st) return fail(std::move(st.error()));
  if (auto st = check_embedded_gbdt_params("training", params.training); !st) return fail(std::move(st.error()));
  if (auto st = check_generative_data("forest", data); !st) return fail(std::move(st.error()));
  const std::size_t n_cols = data.n_cols();
  std::vector<ColumnKind> kinds;
  if (params.column_kinds) {
    if (params.column_kinds->size() != n_cols)
      return fail(Error::dimension_mismatch("column_kinds", n_cols, params.column_kinds->size()));
    kinds = *params.column_kinds;
  } else {
    kinds.assign(n_cols, ColumnKind::Continuous);
  }

  FitTables t;
  t.params = &params;
  std::vector<std::size_t> kept;
  std::vector<double> rows;
  {
    const std::vector<float> dense = dense_feature_matrix(data);
    for (std::size_t r = 0; r < data.n_rows(); ++r) {
      const float* row = dense.data() + r * n_cols;
      if (std::any_of(row, row + n_cols, [](float v) { return !std::isnan(v); })) kept.push_back(r);
    }
    if (kept.empty()) return fail(Error::invalid_data("data", "every row is entirely missing"));
    rows.reserve(kept.size() * n_cols);
    for (std::size_t r : kept)
      for (std::size_t c = 0; c < n_cols; ++c) rows.push_back(static_cast<double>(dense[r * n_cols + c]));
  }
  t.u = kept.size();

  auto columns = encode_forest_columns(rows, n_cols, kinds);
  if (!columns) return fail(std::move(columns.error()));
  const std::size_t z = encoded_width(*columns);
  if (z == 0)
    return fail(Error::invalid_data("data", "every column is a single-category categorical: nothing to model"));
  t.z = z;
  const bool per_output = has_missing_slot(rows, *columns);

  std::vector<double> classes;
  std::vector<double> class_probs;
  t.row_class.assign(t.u, 0);
  if (const auto labels = data.labels()) {
    std::vector<double> kept_labels(t.u);
    for (std::size_t j = 0; j < t.u; ++j) {
      const double v = static_cast<double>((*labels)[kept[j]]);
      kept_labels[j] = v == 0.0 ? 0.0 : v;  // one zero class, stored as +0
    }
    classes = kept_labels;
    std::sort(classes.begin(), classes.end());
    classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
    std::vector<std::uint64_t> counts(classes.size(), 0);
    for (std::size_t j = 0; j < t.u; ++j) {
      const auto it = std::lower_bound(classes.begin(), classes.end(), kept_labels[j]);
      t.row_class[j] = static_cast<std::uint32_t>(it - classes.begin());
      ++counts[t.row_class[j]];
    }
    class_probs.resize(classes.size());
    for (std::size_t i = 0; i < classes.size(); ++i)
      class_probs[i] = static_cast<double>(counts[i]) / static_cast<double>(t.u);
  }

  // Every size that follows from the counts is checked, and the two large
  // buffers allocated, before the table is encoded or anything is drawn or
  // trained: a count nobody can hold is refused at once.
  const auto copies = checked_mul(t.u, params.duplicate_k);
  const auto noise_size = copies ? checked_mul(*copies, z) : std::nullopt;
  if (!noise_size)
    return fail(Error::invalid_parameter(
        "duplicate_k", text::cat("the training set size overflows usize",
                                 noise_table_shape(t.u, params.duplicate_k, z, *columns))));
  const std::size_t n_classes = classes.empty() ? 1 : classes.size();
  const std::size_t outputs = per_output ? z : 1;
  const auto per_class = checked_mul(params.n_t, outputs);
  const auto n_models = per_class ? checked_mul(n_classes, *per_class) : std::nullopt;
  if (!n_models)
    return fail(Error::invalid_parameter(
        "n_t", text::cat("the GBDT count overflows usize", model_count_shape(n_classes, params.n_t, outputs))));
  std::vector<double> eps;
  if (!try_reserve(eps, *noise_size))
    return fail(Error::invalid_parameter(
        "duplicate_k", text::cat(*noise_size, " values do not fit in memory",
                                 noise_table_shape(t.u, params.duplicate_k, z, *columns))));
  auto trained = try_vector<std::optional<model::BoostedModel>>(*n_models);
  std::vector<model::BoostedModel> models;
  if (!trained || !try_reserve(models, *n_models))
    return fail(Error::invalid_parameter("n_t", text::cat(*n_models, " GBDTs do not fit in memory",
                                                          model_count_shape(n_classes, params.n_t, outputs))));

  const auto table_size = checked_mul(t.u, z);  // at most the noise table's size
  auto table = try_vector<double>(*table_size);
  if (!table) return fail(no_memory("data", *table_size));
  for (std::size_t j = 0; j < t.u; ++j)
    encode_forest_row(*columns, std::span<const double>(rows).subspan(j * n_cols, n_cols),
                      std::span<double>(*table).subspan(j * z, z));
  std::vector<double>().swap(rows);
  std::vector<Scale> scales = fit_scales(*table, z);
  scale_table(*table, scales);
  t.x0 = std::move(*table);

  util::advise_huge_pages(eps.data(), eps.capacity() * sizeof(double));
  t.eps = std::move(eps);
  if (!fill_noise(t.eps, *noise_size, params.seed, stop)) return fail(util::stopped_error());

  std::mutex error_mutex;
  std::optional<Error> first_error;
  std::atomic<bool> abort{false};
  pool::for_each_index(0, trained->size(), [&](std::size_t i) {
    if (abort.load(std::memory_order_acquire) || stop.requested()) return;
    auto m = run_job(t, job_at(i, params.n_t, outputs), per_output, stop);
    if (m) {
      (*trained)[i].emplace(std::move(*m));
      return;
    }
    std::lock_guard<std::mutex> lock(error_mutex);
    if (!first_error) {
      first_error.emplace(std::move(m.error()));
      abort.store(true, std::memory_order_release);
    }
  });
  if (first_error) return fail(std::move(*first_error));
  // Regressors cut short or never trained once the signal was set.
  if (stop.requested()) return fail(util::stopped_error());

  ForestModel out;
  out.method = params.method;
  out.n_t = params.n_t;
  out.columns = std::move(*columns);
  out.scales = std::move(scales);
  out.classes = std::move(classes);
  out.class_probs = std::move(class_probs);
  out.per_output = per_output;
  for (auto& m : *trained) models.push_back(std::move(*m));  // reserved above
  out.models = std::move(models);
  if (auto st = out.check(); !st) return fail(std::move(st.error()));
  return out;
}

}  // namespace tarnvelde::diffusion::forest

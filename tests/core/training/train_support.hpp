#pragma once
// Helpers of the end-to-end training tests: small synthetic regression
// sets, parameters from a mapping, a byte image of a trained model and the
// rmse of a model's margins.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "config/intake.hpp"
#include "config/params.hpp"
#include "data/dmatrix.hpp"
#include "data/rows.hpp"
#include "model/model.hpp"
#include "rng/rng.hpp"
#include "support/test_support.hpp"
#include "text/cat.hpp"
#include "training/api.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::training::testing {

// These helpers extend the common ones: `testing::x` names either kind from
// anywhere in the enclosing namespaces.
using namespace ::tarnvelde::testing;

using config::ParamPair;

// n rows of `cols` features in [0, 1) (about 5% missing when `missing`), with
// the label 2 x0 - x1 + [x2 > 0.5] + small noise.
inline data::DMatrix regression_set(std::size_t n, std::size_t cols, std::uint64_t seed,
                                    bool missing = false) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  std::vector<float> x(n * cols);
  std::vector<float> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < cols; ++c) x[r * cols + c] = static_cast<float>(g.next_f64());
    const float x0 = x[r * cols];
    const float x1 = cols > 1 ? x[r * cols + 1] : 0.0f;
    const float x2 = cols > 2 ? x[r * cols + 2] : 0.0f;
    y[r] = 2.0f * x0 - x1 + (x2 > 0.5f ? 1.0f : 0.0f) + 0.1f * static_cast<float>(g.next_f64());
    if (missing && cols > 3 && g.below(20) == 0) x[r * cols + 3] = std::nanf("");
  }
  auto m = data::DMatrix::from_dense(x, n, cols, std::nanf(""));
  EXPECT_TRUE(m.has_value()) << tarnvelde::testing::error_text(m);
  auto labelled = data::DMatrix::set_labels(std::move(*m), y, 1);
  EXPECT_TRUE(labelled.has_value()) << tarnvelde::testing::error_text(labelled);
  return std::move(*labelled);
}

// The validated record of the pairs.
inline config::TrainingParams params_of(std::vector<ParamPair> pairs) {
  auto p = config::params_from_pairs(std::move(pairs));
  EXPECT_TRUE(p.has_value()) << tarnvelde::testing::error_text(p);
  return p ? std::move(*p) : config::TrainingParams{};
}

inline Trainer trainer_of(const config::TrainingParams& params, const data::DMatrix& dtrain,
                          std::uint64_t rounds) {
  return Trainer{{}, params, dtrain, rounds, std::nullopt, nullptr, nullptr, {}};
}

inline std::string error_of(const Status& s) { return s ? std::string("<ok>") : s.error().to_string(); }
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().to_string();
}

// Every field that makes up the trained model's predictions, as bytes:
// each tree's nodes field by field, categories, leaf vectors and linear
// leaves, then the tree weights, the base scores and the linear booster.
inline std::string model_bytes(const model::BoostedModel& m) {
  std::string out;
  auto put32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  auto putf = [&](float v) { put32(std::bit_cast<std::uint32_t>(v)); };
  auto putd = [&](double v) {
    const auto b = std::bit_cast<std::uint64_t>(v);
    out.append(reinterpret_cast<const char*>(&b), sizeof b);
  };
  for (const tree::RegTree& t : m.trees()) {
    put32(static_cast<std::uint32_t>(t.nodes.size()));
    for (const tree::Node& n : t.nodes) {
      put32(n.split_feature);
      putf(n.split_cond);
      put32(n.default_left ? 1u : 0u);
      put32(static_cast<std::uint32_t>(n.left));
      put32(static_cast<std::uint32_t>(n.right));
      putf(n.leaf_value);
      putf(n.sum_hess);
      putf(n.split_gain);
      put32(n.is_categorical ? 1u : 0u);
      put32(n.cat_begin);
      put32(n.cat_end);
    }
    for (std::uint32_t c : t.categories) put32(c);
    for (float v : t.leaf_vectors) putf(v);
    if (t.linear) {
      for (std::uint32_t o : t.linear->offsets) put32(o);
      for (double v : t.linear->intercepts) putd(v);
      for (std::uint32_t f : t.linear->features) put32(f);
      for (double v : t.linear->coeffs) putd(v);
    }
  }
  out += "|w";
  if (m.tree_weights)
    for (float w : *m.tree_weights) putf(w);
  out += "|b";
  for (float b : m.base_score) putf(b);
  if (m.linear) {
    out += "|l";
    for (float w : m.linear->weights) putf(w);
    for (float b : m.linear->bias) putf(b);
  }
  return out;
}

// Root mean squared error of the model's margins (`all`) or of its first
// intercept alone.
inline double margin_rmse(const model::BoostedModel& m, const data::DMatrix& d, bool all) {
  std::vector<float> margins(d.n_rows(), m.base_score.at(0));
  if (all) margins = m.accumulate_margins(data::RowSource::of(d), 0, m.trees().size());
  const auto labels = *d.labels();
  double sum = 0.0;
  for (std::size_t r = 0; r < d.n_rows(); ++r) {
    const double e = static_cast<double>(margins[r]) - static_cast<double>(labels[r]);
    sum += e * e;
  }
  return std::sqrt(sum / static_cast<double>(d.n_rows()));
}

// Trains with the pairs plus `nthread`; the model or a failed test.
inline Result<TrainResult> train_with(std::vector<ParamPair> pairs, const data::DMatrix& dtrain,
                                      std::uint64_t rounds, std::uint64_t nthread,
                                      const model::BoostedModel* init = nullptr) {
  pairs.emplace_back("nthread", json::Value(nthread));
  const config::TrainingParams params = params_of(std::move(pairs));
  Trainer t = trainer_of(params, dtrain, rounds);
  t.init_model = init;
  return Trainer::train(std::move(t));
}

}  // namespace tarnvelde::training::testing

// The stop signal of the generative fits and samplers: set before the call
// or part way through it (inside the pool's jobs too), the call ends with
// the stopped error; polled but never set, it changes no bit.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "diffusion/forest/codec.hpp"
#include "diffusion/forest/model.hpp"
#include "diffusion/model.hpp"
#include "forest_fixtures.hpp"
#include "pool/pool.hpp"
#include "rng/rng.hpp"
#include "support/stop_cases.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::diffusion {
namespace {

using forest::ForestMethod;
using forest::ForestModel;
using forest::Repaint;
using forest::testing::fit_or_die;
using forest::testing::matrix_of;
using forest::testing::mixed_values;
using forest::testing::small_params;
using forest::testing::two_class_labels;
using tarnvelde::testing::bytes_of;
using tarnvelde::testing::bytes_or_error;

// Runs the fits and samplers under a stop signal and compares their outcomes as bytes. Each case
// wraps one call as a function of the signal, with its other arguments fixed, so one list serves
// both the stopped and the unset test. Samplers need a fitted model, which is prepared beforehand
// without a signal. A table's bytes are its values followed by its labels, or by a dash when it
// has none, so losing the labels would change the result.
std::string table_bytes(const forest::SyntheticTable& t) {
  return bytes_of(t.values) + (t.labels ? bytes_of(*t.labels) : std::string("-"));
}

// Makes a table of three random features whose label is the first feature plus noise. The seed is
// fixed, so each call gives the same rows; changing the order of the draws would change all the
// data.
data::DMatrix labelled_rows(std::size_t n) {
  rng::Rng g = rng::Rng::seed_from_u64(3);
  std::vector<float> x(n * 3);
  std::vector<float> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < 3; ++c) x[i * 3 + c] = static_cast<float>(g.next_f64() * 2 - 1);
    y[i] = x[i * 3] + static_cast<float>(g.next_f64());
  }
  return matrix_of(std::move(x), 3, std::move(y));
}

// Shrinks a preset to a few shallow rounds, repeats and steps, so that a fit stays small. The
// preset is dereferenced unchecked, so the name must be a known one.
DiffusionParams diffusion_params(const char* preset) {
  DiffusionParams p = *DiffusionParams::preset(preset);
  p.n_repeats = 2;
  p.num_boost_round = 6;
  p.training.max_depth = 2;
  // The treeffuser preset has no residualizer, and writing through the empty optional would be
  // undefined behavior.
  if (p.residualizer) p.residualizer->num_boost_round = 3;
  // Early stopping stays on with a fifth of the rows for evaluation, so the fits go through that
  // path as well.
  p.early_stopping = EarlyStopping{3, 0.2};
  p.n_steps = 3;
  return p;
}

using tarnvelde::testing::StopCase;

// The returned functions outlive this call. The models and matrices they use are static, so they
// persist, need no capture and are fitted once although both tests call this. The encoder lambda
// is an ordinary local, so the cases that need it must capture by copy; a reference would dangle.
std::vector<StopCase> cases() {
  static const ForestModel flow = fit_or_die(small_params(ForestMethod::flow(), 4), matrix_of(mixed_values(), 3));
  static const ForestModel classes =
      fit_or_die(small_params(ForestMethod::diffusion(0.1, 8.0), 4), matrix_of(mixed_values(), 3, two_class_labels()));
  static const data::DMatrix holes = matrix_of(mixed_values(4), 3, two_class_labels());
  static const data::DMatrix rows = labelled_rows(100);
  static const DiffusionModel score = *DiffusionModel::fit(diffusion_params("default"), rows);
  auto model_bytes = [](const ForestModel& m) { return bytes_of(*forest::encode(m, GenerativeFormat::Binary)); };
  return {
      {"ForestModel::fit",
       [=](const util::StopSignal& s) {
         // The input matrix is built inside the function, so each run starts from its own fresh
         // copy.
         return bytes_or_error(ForestModel::fit(small_params(ForestMethod::flow(), 4), matrix_of(mixed_values(3), 3), s),
                        model_bytes);
       }},
      {"ForestModel::fit, classes",
       [=](const util::StopSignal& s) {
         return bytes_or_error(ForestModel::fit(small_params(ForestMethod::diffusion(0.1, 8.0), 3),
                                         matrix_of(mixed_values(), 3, two_class_labels()), s),
                        model_bytes);
       }},
      {"ForestModel::sample",
       [](const util::StopSignal& s) { return bytes_or_error(flow.sample(300, 5, s), table_bytes); }},
      {"ForestModel::sample_for_labels",
       [](const util::StopSignal& s) {
         return bytes_or_error(classes.sample_for_labels(std::vector<float>{2.0f, 1.0f, 2.0f}, 5, s), table_bytes);
       }},
      {"ForestModel::impute",
       [](const util::StopSignal& s) {
         // The model was fitted with classes, so the rows to fill in carry labels too.
         return bytes_or_error(classes.impute(holes, 2, Repaint{3, 0.5}, 9, s),
                        [](const forest::ImputedTable& t) { return bytes_of(t.values); });
       }},
      {"DiffusionModel::fit",
       [](const util::StopSignal& s) {
         // The model is compared through its JSON text, so a difference shows up only if it
         // reaches that text.
         return bytes_or_error(DiffusionModel::fit(diffusion_params("default"), rows, s),
                        [](const DiffusionModel& m) { return m.to_json(); });
       }},
      {"DiffusionModel::fit, residualized",
       [](const util::StopSignal& s) {
         return bytes_or_error(DiffusionModel::fit(diffusion_params("treeffuser"), rows, s),
                        [](const DiffusionModel& m) { return m.to_json(); });
       }},
      {"DiffusionModel::sample",
       [](const util::StopSignal& s) {
         return bytes_or_error(score.sample(rows, 3, 2, std::nullopt, s), [](const std::vector<float>& v) { return bytes_of(v); });
       }},
  };
}

TEST(GenerativeStop, SetBeforeOrDuringTheCallEndsItStopped) { tarnvelde::testing::expect_set_signal_stops(cases()); }

// Because a run without a stop must match bit for bit, polling the signal may not draw random
// numbers or alter the order of the arithmetic.
TEST(GenerativeStop, PolledButNeverSetChangesNoBit) { tarnvelde::testing::expect_unset_signal_changes_no_bit(cases()); }

}  // namespace
}  // namespace tarnvelde::diffusion

#pragma once
// The reverse integration shared by forest sampling and imputation.
//
// Every Gaussian draw is the counter normal of (stream, row, index): with
// mix the SplitMix64 finaliser and G its increment,
//   m = mix((seed ^ stream) + G), r = mix((row ^ m) + G),
//   u1, u2 = the top 53 bits of mix(r + (2i + 1) G), mix(r + (2i + 2) G),
//   value = sqrt(-2 ln(1 - u1)) cos(2 pi u2),
// so a row's result depends only on its position, never on grouping,
// batching or threads. Streams: 0xf0e50002 initial noise (index = slot),
// 0xf0e50003 reverse steps, 0xf0e50004 noising of observed entries,
// 0xf0e50005 re-noising after a jump (index = Z * step + slot).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "diffusion/forest/model.hpp"
#include "error/error.hpp"
#include "util/stop.hpp"

namespace tarnvelde::diffusion::forest {

inline constexpr std::uint64_t kInitialNoiseStream = 0xf0e50002;
inline constexpr std::uint64_t kStepNoiseStream = 0xf0e50003;
inline constexpr std::uint64_t kObservedNoiseStream = 0xf0e50004;
inline constexpr std::uint64_t kJumpNoiseStream = 0xf0e50005;
inline constexpr std::uint64_t kClassDrawStream = 0xf0e50006;

// The stream key of a run's seed.
std::uint64_t stream_key(std::uint64_t seed, std::uint64_t stream) noexcept;
// The row key within a stream.
std::uint64_t row_key(std::uint64_t stream_key, std::uint64_t row) noexcept;
// The counter normal at `index` of a row key.
double counter_normal(std::uint64_t row_key, std::uint64_t index) noexcept;

// The output rows of one class, with the f32 rows x Z matrix its models read.
struct ClassGroup {
  std::uint32_t cls = 0;
  std::vector<std::size_t> rows;  // output-row positions, increasing
  std::vector<float> features;    // rows.size() x Z, overwritten at every level
};

struct SamplingPlan {
  const ForestModel* model = nullptr;
  std::vector<ClassGroup> groups;
  std::size_t n_rows = 0;
  std::vector<double> predictions;  // n_rows x Z, reused by every level
  util::StopSignal stop;            // polled by the integrators (never set: none)
};

// The plan of class indices (one per output row, each < n_classes). Every
// product is checked before anything is allocated: InvalidParameter
// `size_name` "the sampling state overflows usize" or "{} values do not fit
// in memory". The plan keeps `stop`, which must outlive it; once it is set
// the plan is left without its models' layouts (a cache) and the
// integrators end with util::stopped_error().
Result<SamplingPlan> group_rows_by_class(const ForestModel& model, std::span<const std::uint32_t> class_of_row,
                                         std::string_view size_name, const util::StopSignal& stop = {});

// The rows x Z state of a run, or the allocation refusal under `size_name`.
Result<std::vector<double>> allocate_state(const SamplingPlan& plan, std::string_view size_name);

// state[row][slot] = the initial-noise draw of the run.
void initial_noise(const SamplingPlan& plan, std::uint64_t seed, std::span<double> state);

// The predictions of level k's models for every output row into
// plan.predictions; the divergence error when a state value overflows f32.
Status predict_level_models(SamplingPlan& plan, std::span<const double> state, std::uint64_t level);

// Euler steps along the learned velocity (levels 0 .. n_t - 2).
Status flow_integrate(SamplingPlan& plan, std::uint64_t seed, std::span<double> state);

// The reverse variance-preserving diffusion from noise, with RePaint
// conditioning on `observed` (rows x Z, NaN unobserved; empty for none),
// each stretch of `jump` steps that ends at a multiple of it run `resample`
// times.
Status reverse_sde_integrate(SamplingPlan& plan, std::uint64_t seed, std::span<const double> observed,
                             std::uint64_t resample, std::uint64_t jump, std::span<double> state);

// InvalidParameter `n_t`, "sampling diverged to non-finite values".
Error diverged();

}  // namespace tarnvelde::diffusion::forest

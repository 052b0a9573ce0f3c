/*
 * Implements softmax over rows of k values, plus the multiclass objective's label check, gradients
 * and starting margins. Margins and pairs are row-major with k entries per label. Gradients are
 * cut into row chunks for the simd kernel when the sizes agree, and starting margins are centred
 * logs of the weighted class shares.
 */
#include "objective/multiclass.hpp"

#include <cmath>
#include <limits>

#include "error/internal.hpp"
#include "objective/common.hpp"
#include "simd/mod.hpp"

namespace tarnvelde::objective {

void softmax_rows_in_place(std::span<float> values, std::size_t k) {
  // A zero k would leave lo unchanged and the loop would not end.
  TARNVELDE_ASSERT(k > 0, "softmax over rows of 0 values");
  for (std::size_t lo = 0; lo < values.size(); lo += k) {
    const std::size_t len = std::min(k, values.size() - lo);
    float* x = values.data() + lo;
    // Subtracting the row maximum keeps the exponents at or below 0, so expf cannot overflow:
    // margins 1000 and 1001 become 0.368 and 1, then 0.269 and 0.731.
    float m = x[0];
    for (std::size_t j = 1; j < len; ++j) m = std::fmax(m, x[j]);
    double sum = 0.0;
    for (std::size_t j = 0; j < len; ++j) {
      x[j] = std::exp(x[j] - m);
      sum += static_cast<double>(x[j]);
    }
    const float s = static_cast<float>(sum);
    for (std::size_t j = 0; j < len; ++j) x[j] = x[j] / s;
  }
}

Status check_class_labels(const InfoView& info, std::size_t k) {
  const float kf = static_cast<float>(k);
  for (float y : labels_or_empty(info)) {
    // NaN passes the first two comparisons but fails the negated equality. With k = 3, labels 0, 1
    // and 2 pass, while 3, -1 and 1.5 fail.
    if (y >= kf || y < 0.0f || !(y - std::trunc(y) == 0.0f)) {
      return fail(Error::invalid_data("labels", "outside the objective's valid domain"));
    }
  }
  return {};
}

void SoftmaxObjective::gradient(std::span<const float> margins, std::span<const float> labels,
                                std::optional<std::span<const float>> weights, std::span<GradientPair> out) const {
  const std::size_t k = n_outputs();
  const std::size_t n = labels.size();
  // Without this test n * k could wrap around and match a buffer size by accident.
  const bool overflow = k != 0 && n > std::numeric_limits<std::size_t>::max() / k;
  const bool exact = !overflow && k > 0 && margins.size() == n * k && out.size() == n * k &&
                     (!weights || weights->size() == n);
  // Sizes that disagree go to the kernel whole, because the subspans below would reach outside the
  // buffers.
  if (!exact) {
    simd::softmax_gradients(k, margins, labels, weights, out);
    return;
  }
  // Rows lo to hi own entries lo * k to hi * k: with k = 3, rows 10 to 20 write pairs 30 to 60, so
  // separate row ranges write separate pairs.
  for_each_row_chunk(n, true, [&](std::size_t lo, std::size_t hi) {
    std::optional<std::span<const float>> w;
    if (weights) w = weights->subspan(lo, hi - lo);
    simd::softmax_gradients(k, margins.subspan(lo * k, (hi - lo) * k), labels.subspan(lo, hi - lo), w,
                            out.subspan(lo * k, (hi - lo) * k));
  });
}

void SoftmaxObjective::gradient_info(std::span<const float> margins, const InfoView& info,
                                     std::span<GradientPair> out) const {
  gradient(margins, labels_or_empty(info), info.weights, out);
}

std::vector<float> SoftmaxObjective::initial_margins(const InfoView& info) const {
  const std::size_t k = n_outputs();
  if (k == 0) return {};
  const std::span<const float> labels = labels_or_empty(info);
  const float* w = info.weights ? info.weights->data() : nullptr;
  const std::size_t n_w = info.weights ? info.weights->size() : 0;
  std::vector<float> counts(k, 0.0f);
  for (std::size_t r = 0; r < labels.size(); ++r) {
    const std::uint64_t c = simd::class_index(labels[r]);
    // An index of k or more is skipped, and a row past the end of the weights counts as 0.
    if (c < k) counts[c] += w ? (r < n_w ? w[r] : 0.0f) : 1.0f;
  }
  double total = 0.0;
  if (w) {
    for (std::size_t r = 0; r < n_w; ++r) total += static_cast<double>(w[r]);
  } else {
    total = static_cast<double>(static_cast<float>(labels.size()));
  }
  const double inv = 1.0 / total;
  const float kf = static_cast<float>(k);
  std::vector<float> v(k);
  float mean = -0.0f;
  for (std::size_t j = 0; j < k; ++j) {
    // The small addend keeps the log finite for a class with no rows, at about -13.8.
    v[j] = std::log(static_cast<float>(static_cast<double>(counts[j]) * inv) + 1e-6f);
    mean += v[j] / kf;
  }
  // Softmax ignores a common shift, so centring leaves the probabilities alone. Counts 3 and 1
  // give logs -0.288 and -1.386, then margins 0.549 and -0.549.
  for (float& x : v) x = x - mean;
  return v;
}

ObjectivePtr make_softmax(const ObjectiveSpec& spec) {
  // An absent class count becomes 0 and trips the assertion below.
  const std::uint64_t k = spec.num_class().value_or(0);
  TARNVELDE_ASSERT(k >= 1, "multiclass objective without classes");
  return std::make_shared<SoftmaxObjective>(k, spec.id() == ObjectiveId::MultiSoftprob);
}

}  // namespace tarnvelde::objective

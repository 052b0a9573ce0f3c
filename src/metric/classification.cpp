// The classification metrics: logloss and error over binary probabilities
// (element-wise), mlogloss and merror over rows of class probabilities.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error/internal.hpp"
#include "metric/elementwise.hpp"
#include "metric/families.hpp"
#include "metric/logloss_kernels.hpp"
#include "metric/vector_log.hpp"
#include "objective/common.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"

namespace tarnvelde::metric {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// a when `first`, else b, by masking the bits: random labels would make a
// branch mispredict on every other element.
inline double select(bool first, double a, double b) noexcept {
  const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(first);
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & mask) | (std::bit_cast<std::uint64_t>(b) & ~mask));
}

// Binary cross-entropy with probabilities floored at 1e-16 (as an f32). The
// positive part floors p in f32, the negative part floors 1 - p in f64; a
// NaN prediction stays NaN through both floors. A part whose label factor
// is exactly 0 contributes 0 (so p = 0 with y = 0 costs nothing).
struct LoglossTerm {
  static constexpr bool kParallelTerms = true;

  double operator()(float p, float y, float w) const {
    constexpr float eps = 1e-16f;
    const double label = static_cast<double>(y);
    const bool has_positive = y != 0.0f;
    const bool has_negative = 1.0 - label != 0.0;
    const float floored_p = p < eps ? eps : p;
    const double complement = 1.0 - static_cast<double>(p);
    const double floored_complement = complement < static_cast<double>(eps) ? static_cast<double>(eps) : complement;
    // One test of both flags: left as two tests, the first would branch on
    // the label itself and mispredict on random labels. The empty asm keeps
    // the compiler from splitting the combined flag again.
    unsigned soft = static_cast<unsigned>(has_positive) & static_cast<unsigned>(has_negative);
    asm("" : "+r"(soft));
    if (soft != 0) [[unlikely]] {
      // A soft (or NaN) label: both parts.
      const double positive = -label * std::log(static_cast<double>(floored_p));
      const double negative = -(1.0 - label) * std::log(floored_complement);
      return (positive + negative) * static_cast<double>(w);
    }
    // A label of exactly 0 or 1 (the usual case): one part, whose logarithm
    // argument and factor are chosen without a branch. The other part is
    // +0, and adding it (x + 0, which turns -0 into +0) is kept.
    const double l = std::log(select(has_positive, static_cast<double>(floored_p), floored_complement));
    const double factor = select(has_positive, -label, -(1.0 - label));
    return (factor * l + 0.0) * static_cast<double>(w);
  }

  // The terms of elements [lo, hi) into out[0 .. hi - lo) (element i weighs
  // w[i / stride], 1 without weights), the values operator() gives: a
  // register at a time with a vector kernel, operator() for the registers
  // holding a soft label, for the last few elements and without a kernel.
  void terms(const float* p, const float* y, const float* w, std::size_t stride, std::size_t lo, std::size_t hi,
             double* out) const {
    const LogKernel kernel = best_log_kernel();
    std::size_t i = lo;
    while (i < hi) {
      if (kernel == LogKernel::Avx512) {
        i = logloss_terms_avx512(p, y, w, stride, i, hi, out + (i - lo));
      } else if (kernel == LogKernel::Avx2) {
        i = logloss_terms_avx2(p, y, w, stride, i, hi, out + (i - lo));
      }
      const std::size_t end = kernel == LogKernel::Scalar || hi - i < kScalarRun ? hi : i + kScalarRun;
      for (; i < end; ++i) out[i - lo] = (*this)(p[i], y[i], w ? w[i / stride] : 1.0f);
    }
  }

  // Adds the terms of elements [lo, hi) to `sum` and their weights to
  // `total` in element order (the additions of the plain walk), computing
  // each register's terms as the additions run.
  void sums(const float* p, const float* y, const float* w, std::size_t stride, std::size_t lo, std::size_t hi,
            double& sum, double& total) const {
    const LogKernel kernel = best_log_kernel();
    std::size_t i = lo;
    while (i < hi) {
      if (kernel == LogKernel::Avx512) {
        i = logloss_sums_avx512(p, y, w, stride, i, hi, sum, total);
      } else if (kernel == LogKernel::Avx2) {
        i = logloss_sums_avx2(p, y, w, stride, i, hi, sum, total);
      }
      const std::size_t end = kernel == LogKernel::Scalar || hi - i < kScalarRun ? hi : i + kScalarRun;
      for (; i < end; ++i) {
        const float wi = w ? w[i / stride] : 1.0f;
        sum += (*this)(p[i], y[i], wi);
        total += w ? static_cast<double>(wi) : 1.0;
      }
    }
  }

  // Elements operator() takes where a kernel stopped (a register with a soft
  // label): a whole register of either kernel.
  static constexpr std::size_t kScalarRun = 8;
};

// Misclassification at the fixed threshold 0.5 (strict, so 0.5 is class 0).
struct ErrorTerm {
  double operator()(float p, float y, float w) const {
    const bool wrong = (y > 0.5f) != (p > 0.5f);
    return wrong ? static_cast<double>(w) : 0.0;
  }
};

// The class index a label denotes, or none when it is negative, NaN, not
// whole, or not below k (values beyond the u64 range count as too large).
std::optional<std::uint64_t> class_index(float label, std::uint64_t k) {
  if (!(label >= 0.0f) || std::trunc(label) != label) return std::nullopt;
  constexpr double two_to_64 = 18446744073709551616.0;
  if (static_cast<double>(label) >= two_to_64) return std::nullopt;
  const auto c = static_cast<std::uint64_t>(label);
  if (c >= k) return std::nullopt;
  return c;
}

enum class MulticlassScore : std::uint8_t { Logloss, Error };

// mlogloss and merror: L labels, one per row of k consecutive predictions.
double multiclass_score(MulticlassScore kind, std::uint64_t k, std::span<const float> predictions,
                        std::span<const float> labels, Weights weights) {
  const std::size_t rows = labels.size();
  std::size_t expected = 0;
  if (__builtin_mul_overflow(rows, static_cast<std::size_t>(k), &expected) || expected != predictions.size()) {
    return kNaN;
  }
  if (weights && weights->size() != rows) return kNaN;
  // Every label must be a class index before anything is summed.
  for (const float y : labels) {
    if (!class_index(y, k)) return kNaN;
  }
  if (rows == 0) return 0.0;

  double sum = 0.0;
  double total = 0.0;
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint64_t c = *class_index(labels[i], k);
    const float* row = predictions.data() + i * k;
    const double w = weights ? static_cast<double>((*weights)[i]) : 1.0;
    if (kind == MulticlassScore::Logloss) {
      // min(1, max(1e-15, q)), written so that a NaN q stays NaN.
      double q = static_cast<double>(row[c]);
      q = q < 1e-15 ? 1e-15 : q;
      q = q > 1.0 ? 1.0 : q;
      sum += -std::log(q) * w;
    } else {
      // The first column holding the row's maximum; NaN never wins.
      std::uint64_t best = 0;
      float best_value = row[0];
      for (std::uint64_t j = 1; j < k; ++j) {
        if (row[j] > best_value) {
          best = j;
          best_value = row[j];
        }
      }
      if (best != c) sum += w;
    }
    total += w;
  }
  return total > 0.0 ? sum / total : 0.0;
}

class MulticlassMetric final : public Metric {
 public:
  MulticlassMetric(MulticlassScore kind, std::uint64_t n_classes) : kind_(kind), n_classes_(n_classes) {}

  std::string_view name() const override { return kind_ == MulticlassScore::Logloss ? "mlogloss" : "merror"; }
  bool higher_is_better() const override { return false; }
  double evaluate(std::span<const float> predictions, std::span<const float> labels,
                  Weights weights) const override {
    return multiclass_score(kind_, n_classes_, predictions, labels, weights);
  }
  double evaluate_info(std::span<const float> predictions, const InfoView& view) const override {
    if (!objective::check_label_lengths(view)) return kNaN;
    const std::span<const float> labels = objective::labels_or_empty(view);
    if (view.labels && view.n_targets > 1) {
      // One weight per label value: the row weights repeated per column.
      auto expanded = objective::expand_weights_per_target(view);
      if (!expanded) return kNaN;
      Weights weights;
      if (*expanded) weights = std::span<const float>(**expanded);
      return multiclass_score(kind_, n_classes_, predictions, labels, weights);
    }
    return multiclass_score(kind_, n_classes_, predictions, labels, view.weights);
  }
  bool supports_multi_target() const override { return false; }
  Status check_labels(const InfoView& view) const override {
    if (auto present = check_labels_present(view, name()); !present) return present;
    for (const float y : objective::labels_or_empty(view)) {
      if (!class_index(y, n_classes_)) {
        return fail(Error::invalid_data("labels", text::cat("metric `", name(), "` reads labels as class indices in 0..",
                                                            n_classes_, ", got ", text::format_f32(y))));
      }
    }
    return {};
  }
  std::optional<std::size_t> expected_columns(const InfoView&) const override {
    return static_cast<std::size_t>(n_classes_);
  }

 private:
  MulticlassScore kind_;
  std::uint64_t n_classes_;
};

}  // namespace

MetricPtr make_classification_metric(const MetricKind& kind, std::uint64_t n_outputs) {
  switch (kind.id()) {
    case MetricId::Logloss:
      return make_elementwise("logloss", LoglossTerm{});
    case MetricId::Error:
      return make_elementwise("error", ErrorTerm{});
    case MetricId::Mlogloss:
    case MetricId::Merror:
      TARNVELDE_ASSERT(n_outputs > 1, "multiclass metric built for a model with one output");
      return std::make_unique<MulticlassMetric>(
          kind.id() == MetricId::Mlogloss ? MulticlassScore::Logloss : MulticlassScore::Error, n_outputs);
    default:
      break;
  }
  error::internal_failure(text::cat("make_classification_metric: metric id ", static_cast<unsigned>(kind.code()),
                                    " is not a classification metric"));
}

}  // namespace tarnvelde::metric

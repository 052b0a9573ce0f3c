// Large inputs that take the parallel paths of the curve and element-wise
// metrics (the radix sort of the curves, the buffered terms of the costly
// element-wise metrics), checked bit for bit against plain serial
// computations and across worker counts.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/meta.hpp"
#include "data/sort.hpp"
#include "metric/families.hpp"
#include "metric/metric.hpp"
#include "support/test_support.hpp"

namespace tarnvelde::metric {
namespace {

using Floats = std::vector<float>;

struct Lcg {
  std::uint32_t s;
  std::uint32_t next() {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  }
  float unit() { return static_cast<float>(next()) * (1.0f / 16777216.0f); }
};

// Predictions with many ties, both zeros, NaNs of either sign and several
// payloads, infinities and plain values; labels 0, 1, 0.5 and NaN.
void make_curve_inputs(std::size_t n, std::uint32_t seed, Floats& p, Floats& l, Floats& w) {
  Lcg rng{seed};
  p.resize(n);
  l.resize(n);
  w.resize(n);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float nans[] = {nan, -nan, std::bit_cast<float>(0x7FC00123u), std::bit_cast<float>(0xFFC00077u)};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t r = rng.next();
    switch (r % 10) {
      case 0:
      case 1:
      case 2:
      case 3:
        p[i] = static_cast<float>((r >> 4) % 50) * 0.125f - 3.0f;
        break;
      case 4:
        p[i] = (r >> 4) % 2 ? 0.0f : -0.0f;
        break;
      case 5:
        p[i] = nans[(r >> 4) % 4];
        break;
      case 6:
        p[i] = (r >> 4) % 2 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
        break;
      default:
        p[i] = rng.unit() * 8.0f - 4.0f;
        break;
    }
    const std::uint32_t c = rng.next() % 7;
    l[i] = c < 3 ? 1.0f : c == 3 ? 0.5f : c == 4 ? nan : 0.0f;
    w[i] = rng.next() % 5 == 0 ? 0.0f : rng.unit() * 2.0f;
  }
}

// The plain forms of the two curves: a stable comparison sort of the
// positions, ranks in a full array, sums in element order.
struct Strided {
  const Floats& v;
  std::size_t start;
  std::size_t stride;
  std::size_t count() const { return start >= v.size() ? 0 : (v.size() - start - 1) / stride + 1; }
  float operator[](std::size_t j) const { return v[start + j * stride]; }
};

double reference_auc(Strided p, Strided l) {
  const std::size_t n = l.count();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return data::order_key(p[a]) < data::order_key(p[b]); });
  std::vector<double> rank(n);
  for (std::size_t a = 0; a < n;) {
    std::size_t b = a + 1;
    while (b < n && p[order[b]] == p[order[a]]) ++b;
    for (std::size_t i = a; i < b; ++i) rank[order[i]] = (static_cast<double>(a) + static_cast<double>(b) + 1.0) / 2.0;
    a = b;
  }
  double r = 0.0, pos = 0.0, neg = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    if (l[j] > 0.5f) {
      r += rank[j];
      pos += 1.0;
    } else {
      neg += 1.0;
    }
  }
  if (pos == 0.0 || neg == 0.0) return 0.5;
  return (r - pos * (pos + 1.0) / 2.0) / (neg * pos);
}

double reference_aucpr(Strided p, Strided l, const Floats* w) {
  const std::size_t n = l.count();
  auto weight = [&](std::size_t j) { return w ? static_cast<double>((*w)[j]) : 1.0; };
  double tp_total = 0.0, tn_total = 0.0;
  for (std::size_t j = 0; j < n; ++j) (l[j] > 0.5f ? tp_total : tn_total) += weight(j);
  if (tp_total <= 0.0 || tn_total <= 0.0) return 0.0;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const float x = p[a], y = p[b];
    if (!std::isnan(x) && !std::isnan(y)) return x > y;
    return data::order_key(x) > data::order_key(y);
  });
  double area = 0.0, v = 0.0, u = 0.0, v0 = 0.0, u0 = 0.0;
  for (std::size_t i = 0; i < n;) {
    const float first = p[order[i]];
    do {
      const std::size_t j = order[i];
      (l[j] > 0.5f ? v : u) += weight(j);
      ++i;
    } while (i < n && p[order[i]] == first);
    if (u + v > 0.0) {
      const double prec = v / (u + v);
      const double prec0 = u0 + v0 > 0.0 ? v0 / (u0 + v0) : prec;
      area += (prec + prec0) * (v / tp_total - v0 / tp_total) * 0.5;
    }
    v0 = v;
    u0 = u;
  }
  return area;
}

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// auc and aucpr over whole slices (aucpr with and without weights) and over
// the two columns of a row-major block, against the plain forms.
void check_curves(const Floats& p, const Floats& l, const Floats& w, const std::string& what) {
  SCOPED_TRACE(what);
  const MetricPtr auc = make_curve_metric(MetricKind::plain(MetricId::Auc));
  const MetricPtr aucpr = make_curve_metric(MetricKind::plain(MetricId::Aucpr));
  const std::size_t n = p.size();
  const Floats row_weights(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n / 2));
  InfoView view;
  view.labels = std::span<const float>(l);
  view.n_targets = 2;
  view.n_rows = n / 2;
  view.weights = std::span<const float>(row_weights);

  const std::vector<double> got = testing::expect_same_at_1_and_8([&] {
    return std::vector<double>{
        auc->evaluate(p, l, std::nullopt),
        aucpr->evaluate(p, l, std::nullopt),
        aucpr->evaluate(p, l, std::span<const float>(w)),
        auc->evaluate_info(p, view),
        aucpr->evaluate_info(p, view),
    };
  });
  const Strided whole_p{p, 0, 1}, whole_l{l, 0, 1};
  const double col_auc = (0.0 + reference_auc({p, 0, 2}, {l, 0, 2})) + reference_auc({p, 1, 2}, {l, 1, 2});
  const double col_pr = (0.0 + reference_aucpr({p, 0, 2}, {l, 0, 2}, &row_weights)) +
                        reference_aucpr({p, 1, 2}, {l, 1, 2}, &row_weights);
  const std::vector<double> want{
      reference_auc(whole_p, whole_l), reference_aucpr(whole_p, whole_l, nullptr),
      reference_aucpr(whole_p, whole_l, &w), col_auc / 2.0, col_pr / 2.0,
  };
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(bits(got[k]), bits(want[k])) << "score " << k << ": got " << got[k] << ", want " << want[k];
  }
}

TEST(CurveMetricLargeInput, RadixSortedCurvesMatchTheStableComparisonSortBitForBit) {
  Floats p, l, w;
  // Several radix chunks, so counts and scatters run per chunk on the pool.
  make_curve_inputs(300'000, 7u, p, l, w);
  check_curves(p, l, w, "mixed, 300000");
  // Above the parallel threshold within a single radix chunk.
  make_curve_inputs(50'000, 11u, p, l, w);
  check_curves(p, l, w, "mixed, 50000");
  // Two distinct values whose low two digits are equal: two passes skipped.
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = i % 3 == 0 ? 1.5f : 1.0f;
  check_curves(p, l, w, "two values");
  // One value: every pass skipped, every score degenerate.
  make_curve_inputs(200'000, 13u, p, l, w);
  std::fill(p.begin(), p.end(), 2.0f);
  check_curves(p, l, w, "one value");
}

// Predictions all on one side of the sign and without NaN take auc's packed
// keys (order key and class in one word); a single -0 among positive values,
// or a single NaN, takes the pairs again. Both agree with the plain form.
TEST(CurveMetricLargeInput, PackedAucKeysMatchThePlainFormBitForBit) {
  Floats p, l, w;
  make_curve_inputs(200'000, 17u, p, l, w);
  Lcg rng{23u};
  // Probabilities on a grid of 1/1024 (many ties, +0 included) and a share
  // of unrounded ones.
  for (float& x : p) {
    const std::uint32_t r = rng.next();
    x = r % 4 == 0 ? rng.unit() : static_cast<float>(r % 1025) / 1024.0f;
  }
  check_curves(p, l, w, "probabilities");
  Floats negative = p;
  for (float& x : negative) x = -x;  // -0 and negative values only
  check_curves(negative, l, w, "negative values");
  Floats with_negative_zero = p;
  with_negative_zero[123'457] = -0.0f;
  check_curves(with_negative_zero, l, w, "positive values and one -0");
  Floats with_nan = p;
  with_nan[99'999] = std::numeric_limits<float>::quiet_NaN();
  check_curves(with_nan, l, w, "positive values and one NaN");
  // Below the parallel threshold: the serial sort of the packed keys.
  const Floats small_p(p.begin(), p.begin() + 20'000), small_l(l.begin(), l.begin() + 20'000),
      small_w(w.begin(), w.begin() + 20'000);
  check_curves(small_p, small_l, small_w, "probabilities, 20000");
}

// auc counts the positives' wins of packed keys by buckets of their top
// value bits, comparing inside a bucket or splitting it again. Shapes that
// reach each way: distinct values over many binades, a dense cluster with
// far outliers (buckets split two and three levels deep), few values with
// many copies (one-value buckets), two neighbouring floats, a lone positive,
// and even lengths from 2 up.
TEST(CurveMetricLargeInput, PackedAucWinsMatchThePlainFormOnEveryShape) {
  const std::size_t n = 100'000;
  Floats p(n), l(n), w(n);
  Lcg rng{31u};
  for (std::size_t i = 0; i < n; ++i) {
    l[i] = rng.next() % 5 < 2 ? 1.0f : 0.0f;
    w[i] = 1.0f;
  }
  auto fill = [&](auto value) {
    for (std::size_t i = 0; i < n; ++i) p[i] = value(i);
  };
  fill([&](std::size_t i) { return 0.01f + 0.98f * (0.7f * rng.unit() + 0.3f * l[i]); });
  check_curves(p, l, w, "probabilities");
  fill([&](std::size_t) { return std::ldexp(1.0f + rng.unit(), -static_cast<int>(rng.next() % 120)); });
  check_curves(p, l, w, "many binades");
  fill([&](std::size_t i) {
    const std::uint32_t r = rng.next();
    if (r % 1000 == 0) return static_cast<float>(r % 7) * 100.0f + 1.0f;  // far outliers
    return 0.5f + static_cast<float>((r >> 10) % 3000 + 1000 * (i % 2)) * 1e-7f;
  });
  check_curves(p, l, w, "cluster and outliers");
  fill([&](std::size_t) { return static_cast<float>(rng.next() % 256) / 255.0f * 0.9f + 0.05f; });
  check_curves(p, l, w, "256 values");
  const float a = 0.75f, b = std::nextafter(0.75f, 1.0f);
  fill([&](std::size_t) { return rng.next() % 3 == 0 ? b : a; });
  check_curves(p, l, w, "two neighbouring floats");
  Floats lone(n, 0.0f);
  lone[77'777] = 1.0f;
  fill([&](std::size_t) { return rng.unit(); });
  check_curves(p, lone, w, "one positive");
  for (const std::size_t m : {2, 4, 18, 100, 1'000, 40'000}) {  // even: the two-column view takes m / 2 rows
    const Floats mp(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(m));
    const Floats ml(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(m));
    const Floats mw(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(m));
    check_curves(mp, ml, mw, "length " + std::to_string(m));
  }
}

TEST(ElementwiseMetricLargeInput, BufferedParallelTermsGiveTheSerialScoreBitForBit) {
  // Three rows of columns per weight, a length that leaves a partial last
  // block and term chunks that start inside a row.
  const std::size_t rows = 100'003;
  const std::size_t n = 3 * rows;
  Lcg rng{29u};
  Floats p(n), y(n), w(rows);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t r = rng.next() % 50;
    p[i] = r == 0 ? 1e-20f : r == 1 ? 0.0f : r == 2 ? 1.0f : rng.unit();
    y[i] = rng.next() % 3 == 0 ? rng.unit() : static_cast<float>(rng.next() % 2);
  }
  for (float& x : w) x = rng.next() % 7 == 0 ? 0.0f : rng.unit() * 3.0f;
  InfoView view;
  view.labels = std::span<const float>(y);
  view.n_targets = 3;
  view.n_rows = rows;
  view.weights = std::span<const float>(w);
  const Floats flat_w(p.size(), 0.75f);

  const std::vector<MetricKind> kinds{
      MetricKind::plain(MetricId::Logloss),        MetricKind::plain(MetricId::Rmsle),
      MetricKind::mphe(1.3),                       MetricKind::plain(MetricId::PoissonNloglik),
      MetricKind::plain(MetricId::GammaNloglik),   MetricKind::tweedie(1.5),
      MetricKind::tweedie(1.0),
  };
  for (const MetricKind& kind : kinds) {
    auto built = build_metric(kind, 1);
    ASSERT_TRUE(built.has_value());
    const Metric& m = **built;
    SCOPED_TRACE(std::string(m.name()));
    // One worker takes the serial walk, eight the buffered one.
    const std::vector<double> got = testing::expect_same_at_1_and_8([&] {
      return std::vector<double>{m.evaluate(p, y, std::nullopt), m.evaluate(p, y, std::span<const float>(flat_w)),
                                 m.evaluate_info(p, view)};
    });
    if (kind.id() == MetricId::Rmsle) continue;  // its root does not undo exactly
    // Unweighted, a one-element score is the term itself: the plain
    // element-order sum of those, over the count.
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      sum += m.evaluate(std::span<const float>(&p[i], 1), std::span<const float>(&y[i], 1), std::nullopt);
    }
    EXPECT_EQ(bits(got[0]), bits(sum / static_cast<double>(n))) << got[0] << " vs " << sum / static_cast<double>(n);
  }
}

}  // namespace
}  // namespace tarnvelde::metric

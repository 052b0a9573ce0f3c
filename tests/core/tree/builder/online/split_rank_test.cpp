// Ranking a kept split among every candidate: the decision from partial
// counts against every way the open positions could still count, and
// score_split's decision, which counts only as far as it needs, against a
// full count of every position, at limits just above and at the split's
// rank.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "data/quantile.hpp"
#include "tree/builder/online/candidate_count.hpp"
#include "tree/builder/online/node_update.hpp"
#include "tree/node.hpp"

namespace tarnvelde::tree::builder::online {
namespace {

TEST(OnlineSplitRank, DecidesOnlyWhatEveryOpenOutcomeDecides) {
  for (const double tolerance : {1e-9, 0.1, 0.25, 0.5, 0.9, 0.999, 0.9999999}) {
    for (std::uint64_t c = 0; c <= 40; ++c) {
      for (std::uint64_t g = 0; g <= c; ++g) {
        for (std::uint64_t open = 0; open <= 12; ++open) {
          // k of the open positions candidates, r of them beating.
          bool some_kept = false;
          bool some_not = false;
          for (std::uint64_t k = 0; k <= open; ++k) {
            for (std::uint64_t r = 0; r <= k; ++r) {
              (g + r < keep_limit(c + k, tolerance) ? some_kept : some_not) = true;
            }
          }
          const std::optional<bool> got = near_top(c, g, open, tolerance);
          const std::string what = "tolerance " + std::to_string(tolerance) + " c " + std::to_string(c) + " g " +
                                   std::to_string(g) + " open " + std::to_string(open);
          if (got) {
            EXPECT_EQ(*got ? some_not : some_kept, false) << what;
          }
          // Up to 0.999 every decided case is found.
          if (tolerance <= 0.999) {
            EXPECT_EQ(got.has_value(), some_kept != some_not) << what;
          }
          if (open == 0) {
            EXPECT_EQ(got, std::optional<bool>(g < keep_limit(c, tolerance))) << what;
          }
        }
      }
    }
  }
}

// Eight features of 64 bins (two chunks of four), cut j of each at j, and
// a node histogram from rows with a step in feature 0 and a weaker one in
// feature 5.
struct RankCase {
  data::QuantileCuts cuts;
  std::vector<double> hist;
  double g = 0.0;
  double h = 0.0;
};

RankCase rank_case(std::uint64_t seed, bool logistic) {
  constexpr std::uint32_t kFeatures = 8;
  constexpr std::uint32_t kBins = 64;
  RankCase c;
  c.cuts.n_features = kFeatures;
  c.cuts.categorical.assign(kFeatures, 0);
  for (std::uint32_t f = 0; f <= kFeatures; ++f) c.cuts.feature_offsets.push_back(f * kBins);
  for (std::uint32_t f = 0; f < kFeatures; ++f)
    for (std::uint32_t j = 0; j < kBins; ++j) c.cuts.cut_values.push_back(static_cast<float>(j));
  c.hist.assign(2 * kFeatures * kBins, 0.0);
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.05, 0.95);
  for (int row = 0; row < 3000; ++row) {
    std::uint32_t bin[kFeatures];
    for (std::uint32_t f = 0; f < kFeatures; ++f) bin[f] = static_cast<std::uint32_t>(rng() % kBins);
    const double p = u(rng);
    const double h = logistic ? p * (1.0 - p) : 1.0;
    const double g = 0.3 * z(rng) + (bin[0] < 20 ? 0.4 : -0.2) + (bin[5] < 40 ? 0.05 : -0.05);
    for (std::uint32_t f = 0; f < kFeatures; ++f) {
      c.hist[2 * (f * kBins + bin[f])] += g;
      c.hist[2 * (f * kBins + bin[f]) + 1] += h;
    }
    c.g += g;
    c.h += h;
  }
  return c;
}

struct Position {
  std::uint32_t feature = 0;
  std::uint32_t bin = 0;
  float gain = 0.0f;
};

// Every forward-scan candidate, as the count forms it.
std::vector<Position> candidates_of(const RankCase& c, const Regularization& reg) {
  std::vector<Position> out;
  const float parent = reg.parent_term(c.g, c.h);
  for (std::uint32_t f = 0; f < c.cuts.n_features; ++f) {
    double sg = 0.0;
    double sh = 0.0;
    for (std::uint32_t b = c.cuts.feature_offsets[f]; b < c.cuts.feature_offsets[f + 1]; ++b) {
      sg += c.hist[2 * b];
      sh += c.hist[2 * b + 1];
      float gain;
      if (candidate_gain(reg, sg, sh, c.g - sg, c.h - sh, parent, gain)) {
        out.push_back(Position{f, b - c.cuts.feature_offsets[f], gain});
      }
    }
  }
  return out;
}

TEST(OnlineSplitRank, ScoreDecidesAsTheFullCount) {
  Regularization reg;
  reg.lambda = 1.0;
  reg.min_child_weight = 1.0;
  for (const bool logistic : {false, true}) {
    const RankCase c = rank_case(logistic ? 5 : 3, logistic);
    const std::vector<Position> all = candidates_of(c, reg);
    std::vector<Position> by_gain = all;
    std::sort(by_gain.begin(), by_gain.end(), [](const Position& a, const Position& b) { return a.gain > b.gain; });
    // The best split, ones ranked a few places down (whose neighbours the
    // screen leaves open) and a middling one.
    for (const std::size_t place : {std::size_t{0}, std::size_t{3}, std::size_t{12}, by_gain.size() / 2}) {
      const Position& split = by_gain[place];
      Node old;
      old.split_feature = split.feature;
      old.split_cond = c.cuts.cut_values[c.cuts.feature_offsets[split.feature] + split.bin];
      old.default_left = false;
      old.left = 1;
      old.right = 2;
      std::uint64_t rank = 0;
      for (const Position& p : all) rank += p.gain > split.gain ? 1 : 0;
      const double n = static_cast<double>(all.size());
      // Limits at the rank (not kept) and one above it (kept), and far
      // either way.
      for (const double tolerance : {(static_cast<double>(rank) + 0.5) / n, (static_cast<double>(rank) + 1.5) / n,
                                     0.9, 1e-9}) {
        if (!(tolerance < 1.0)) continue;
        const bool want = rank < keep_limit(all.size(), tolerance);
        for (const bool parallel : {false, true}) {
          const SplitScore s = score_split(old, c.cuts, c.hist, c.g, c.h, true, reg, tolerance, parallel);
          const std::string what = "logistic " + std::to_string(logistic) + " place " + std::to_string(place) +
                                   " rank " + std::to_string(rank) + " tolerance " + std::to_string(tolerance);
          ASSERT_TRUE(s.found && s.counted) << what;
          EXPECT_EQ(s.gain, split.gain) << what;
          EXPECT_EQ(s.near_top, want) << what;
        }
      }
    }
  }
}

// The gain score_split finds for a kept split is that of the split's own
// position: in the forward scan for a split sending missing values right,
// in the reverse one (the right sums from the last bin down) for one
// sending them left, where values are missing; a split sending them left
// where none is missing has no position.
TEST(OnlineSplitRank, GainIsTheSplitsPositionInItsScan) {
  Regularization reg;
  reg.lambda = 1.0;
  reg.min_child_weight = 1.0;
  RankCase c = rank_case(7, false);
  // Rows missing in every feature.
  c.g += 35.0;
  c.h += 140.0;
  const float parent = reg.parent_term(c.g, c.h);
  for (const std::uint32_t f : {0U, 5U}) {
    const std::uint32_t b0 = c.cuts.feature_offsets[f];
    const std::uint32_t end = c.cuts.feature_offsets[f + 1];
    // Thresholds at the first cut, inside and at the last, and below every
    // cut (reverse scan only).
    for (const std::uint32_t at : {b0, b0 + 19, b0 + 40, end - 1, end}) {
      for (const bool default_left : {false, true}) {
        if (at == end && !default_left) continue;
        Node old;
        old.split_feature = f;
        old.split_cond = at == end ? std::numeric_limits<float>::lowest() : c.cuts.cut_values[at];
        old.default_left = default_left;
        old.left = 1;
        old.right = 2;
        float want = 0.0f;
        bool found = false;
        if (!default_left) {
          double gl = 0.0;
          double hl = 0.0;
          for (std::uint32_t j = b0; j <= at; ++j) {
            gl += c.hist[2 * j];
            hl += c.hist[2 * j + 1];
          }
          found = candidate_gain(reg, gl, hl, c.g - gl, c.h - hl, parent, want);
        } else {
          // The right child holds the bins above the threshold.
          const std::uint32_t first = at == end ? b0 : at + 1;
          double gr = 0.0;
          double hr = 0.0;
          for (std::uint32_t j = end; j-- > first;) {
            gr += c.hist[2 * j];
            hr += c.hist[2 * j + 1];
          }
          found = candidate_gain(reg, c.g - gr, c.h - hr, gr, hr, parent, want);
        }
        const std::string what = "feature " + std::to_string(f) + " at " + std::to_string(at) + " default_left " +
                                 std::to_string(default_left);
        // Tolerance 1: the gain without the count.
        const SplitScore s = score_split(old, c.cuts, c.hist, c.g, c.h, false, reg, 1.0, false);
        EXPECT_EQ(s.found, found) << what;
        if (found && s.found) {
          EXPECT_EQ(s.gain, want) << what;
        }
        if (default_left) {
          EXPECT_FALSE(score_split(old, c.cuts, c.hist, c.g, c.h, true, reg, 1.0, false).found) << what;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnvelde::tree::builder::online

#include "training/online/update.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pool/sized.hpp"
#include "support/matrices.hpp"
#include "text/number.hpp"
#include "training/api.hpp"
#include "training/online/state.hpp"
#include "training/online/validate.hpp"
#include "training/train_support.hpp"
#include "tree/builder/online/node_update.hpp"
#include "tree/builder/tree_updater.hpp"
#include "tree/hist/mod.hpp"
#include "tree/sampler.hpp"

namespace tarnvelde::training::online {
namespace {

using testing::error_of;
using testing::params_of;
using testing::regression_set;

// `make(threads)` run on a pool of 1, 2 and 8 workers: the bytes it gives
// must not depend on the worker count.
template <class Make>
void expect_same_bytes_at_1_2_8(const char* name, Make make) {
  std::string first;
  for (const std::size_t threads : {1, 2, 8}) {
    auto out = pool::run_with_nthread(threads, [&]() -> Result<std::string> { return make(threads); });
    ASSERT_TRUE(out.has_value()) << name << ": " << error_of(out);
    if (threads == 1) {
      first = *out;
    } else {
      EXPECT_TRUE(*out == first) << name << ", " << threads << " workers";
    }
  }
}

OnlineModel state_of(const data::DMatrix& d, bool approximate, std::uint64_t rounds = 4,
                     std::vector<config::ParamPair> pairs = {{"max_depth", 3}}) {
  auto trained = testing::train_with(pairs, d, rounds, 0);
  EXPECT_TRUE(trained.has_value()) << error_of(trained);
  auto s = OnlineModel::from_model(std::move(trained->model), params_of(pairs), d, approximate, 1.0);
  EXPECT_TRUE(s.has_value()) << error_of(s);
  return std::move(*s);
}

data::DMatrix dense_rows(std::vector<float> values, std::size_t cols, float missing, std::vector<float> labels) {
  const std::size_t rows = values.size() / cols;
  auto m = *data::DMatrix::from_dense(values, rows, cols, missing);
  return *data::DMatrix::set_labels(std::move(m), labels, 1);
}

TEST(OnlineValidate, Deletions) {
  const data::DMatrix d = regression_set(10, 4, 5);
  const OnlineModel s = state_of(d, false, 1);
  const std::vector<std::uint64_t> out_of_range{10};
  EXPECT_EQ(error_of(validate_update(s, nullptr, out_of_range)),
            "invalid parameter `deletions`: row 10 is out of range for 10 rows");
  const std::vector<std::uint64_t> twice{3, 5, 3};
  EXPECT_EQ(error_of(validate_update(s, nullptr, twice)), "invalid parameter `deletions`: row 3 is deleted twice");
  std::vector<std::uint64_t> all(10);
  for (std::size_t i = 0; i < 10; ++i) all[i] = i;
  EXPECT_EQ(error_of(validate_update(s, nullptr, all)),
            "invalid parameter `deletions`: an update must leave at least one row");
  const data::DMatrix one = dense_rows({0.5f, 0.5f, 0.5f, 0.5f}, 4, NAN, {1.0f});
  auto mask = validate_update(s, &one, all);
  ASSERT_TRUE(mask.has_value());
  EXPECT_EQ(std::count(mask->begin(), mask->end(), 1), 10);

  const data::DMatrix wide = dense_rows({0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, 5, NAN, {1.0f});
  EXPECT_EQ(error_of(validate_update(s, &wide, {})),
            "invalid additions: added rows need the training data's columns and feature types");
  auto unlabelled = *data::DMatrix::from_vec({0.5f, 0.5f, 0.5f, 0.5f}, 1, 4);
  EXPECT_EQ(error_of(validate_update(s, &unlabelled, {})), "invalid additions: in-place updates need one label per row");
}

TEST(OnlineValidate, AddedValuesStayInsideTheBins) {
  const data::DMatrix d = regression_set(100, 4, 6);
  const OnlineModel s = state_of(d, true, 1);
  const auto cuts = s.cache->cuts.feature_cuts(2);
  const float last = cuts.back();
  const data::DMatrix at_last = dense_rows({0.1f, 0.1f, last, 0.1f}, 4, NAN, {1.0f});
  EXPECT_EQ(error_of(validate_update(s, &at_last, {})),
            "invalid additions: added row 0 has feature 2 = " + text::format_f32(last) +
                ", beyond the training data's bins, which the approximate mode keeps fixed; use the exact mode "
                "(`OnlineParams::exact`, Python `mode=Exact()`), or rebuild the state on data covering it with "
                "`OnlineModel::from_model`");
  const data::DMatrix below = dense_rows({-100.0f, 0.1f, std::nextafter(last, 0.0f), NAN}, 4, NAN, {1.0f});
  EXPECT_EQ(error_of(validate_update(s, &below, {})), "<ok>");
  // The exact mode keeps no bins.
  EXPECT_EQ(error_of(validate_update(state_of(d, false, 1), &at_last, {})), "<ok>");
}

TEST(OnlineValidate, UpdatedData) {
  // Dense with marker -1, then dense with NaN: dense with NaN.
  const data::DMatrix old = dense_rows({1, -1, 2, 3, 4, -1}, 2, -1.0f, {10, 11, 12});
  const data::DMatrix add = dense_rows({NAN, 7}, 2, NAN, {13});
  const std::vector<std::uint8_t> mask{0, 1, 0};
  auto u = updated_training_data(old, mask, &add);
  ASSERT_TRUE(u.has_value()) << error_of(u);
  ASSERT_TRUE(u->is_dense());
  const auto v = u->dense_values();
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_TRUE(std::isnan(v[1]));
  EXPECT_EQ(v[2], 4.0f);
  EXPECT_TRUE(std::isnan(v[3]));
  EXPECT_TRUE(std::isnan(v[4]));
  EXPECT_EQ(v[5], 7.0f);
  EXPECT_EQ(std::vector<float>(u->labels()->begin(), u->labels()->end()), (std::vector<float>{10, 12, 13}));

  // CSR plus dense: CSR holding the added row's present values only.
  auto csr = *data::DMatrix::from_csr({0, 1, 3}, {1, 0, 1}, {5.0f, 6.0f, 7.0f}, 2);
  csr = *data::DMatrix::set_labels(std::move(csr), std::vector<float>{1, 2}, 1);
  const std::vector<std::uint8_t> keep{0, 0};
  auto c = updated_training_data(csr, keep, &add);
  ASSERT_TRUE(c.has_value()) << error_of(c);
  ASSERT_NE(c->csr(), nullptr);
  EXPECT_EQ(std::vector<std::uint64_t>(c->csr()->indptr().begin(), c->csr()->indptr().end()),
            (std::vector<std::uint64_t>{0, 1, 3, 4}));
  EXPECT_EQ(std::vector<std::uint32_t>(c->csr()->indices().begin(), c->csr()->indices().end()),
            (std::vector<std::uint32_t>{1, 0, 1, 1}));
  EXPECT_EQ(std::vector<float>(c->csr()->values().begin(), c->csr()->values().end()),
            (std::vector<float>{5, 6, 7, 7}));
}

// Dense data copied with deletions in runs, gaps and chunk-crossing
// stretches, under a marker and under NaN, with a -0.0 cell under marker 0,
// and dense or CSR additions: each cell
// is NaN where its source row lacks it, else the source's bits; on 1 and 4
// workers; at a size whose copy bypasses the caches too.
TEST(OnlineValidate, UpdatedDenseDataKeepsEveryCell) {
  struct Shape {
    std::size_t rows;
    std::size_t cols;
  };
  // The second is large enough for the copy to bypass the caches, its rows
  // starting at every alignment.
  for (const auto [rows, cols] : {Shape{20011, 3}, Shape{20011, 223}})
  for (const float marker : {-1.0f, 0.0f, NAN}) {
    std::vector<float> values(rows * cols);
    for (std::size_t i = 0; i < values.size(); ++i) {
      switch (i % 7) {
        case 0: values[i] = marker; break;
        case 3: values[i] = NAN; break;  // missing under any marker
        case 5: values[i] = -0.0f; break;
        default: values[i] = static_cast<float>(i % 101) * 0.25f;
      }
    }
    if (!std::isnan(marker))
      for (float& v : values)
        if (std::isnan(v)) v = marker;
    const data::DMatrix old = dense_rows(values, cols, marker, std::vector<float>(rows, 1.0f));
    std::vector<std::uint8_t> mask(rows, 0);
    for (std::size_t r = 0; r < rows; ++r) mask[r] = (r % 97 == 3 || (r >= 4090 && r < 4200) || r % 5003 == 0) ? 1 : 0;
    const float added[] = {marker, 2.0f, 0.5f, 1.5f, -0.0f, 3.0f};
    std::vector<float> added_cells(2 * cols);
    for (std::size_t i = 0; i < added_cells.size(); ++i) added_cells[i] = added[i % 6];
    const data::DMatrix dense_add = dense_rows(added_cells, cols, marker, {2.0f, 3.0f});
    auto csr_rows = data::DMatrix::from_csr({0, 2, 3}, {0, 2, 1}, {4.0f, -0.0f, 5.0f}, cols);
    ASSERT_TRUE(csr_rows.has_value()) << error_of(csr_rows);
    const data::DMatrix csr_add = *data::DMatrix::set_labels(std::move(*csr_rows), std::vector<float>{4.0f, 5.0f}, 1);
    for (const data::DMatrix* add : {&dense_add, &csr_add}) {
      // The expected cells, row by row.
      std::vector<float> want;
      auto take = [&](const data::DMatrix& m, std::size_t r) {
        std::vector<float> row(cols, std::numeric_limits<float>::quiet_NaN());
        if (m.csr()) {
          const auto c = m.csr()->row_indices(r);
          const auto v = m.csr()->row_values(r);
          for (std::size_t k = 0; k < c.size(); ++k)
            if (!m.is_missing(v[k])) row[c[k]] = v[k];
        } else {
          for (std::size_t c = 0; c < cols; ++c) {
            const float v = m.dense_values()[r * cols + c];
            if (!m.is_missing(v)) row[c] = v;
          }
        }
        want.insert(want.end(), row.begin(), row.end());
      };
      for (std::size_t r = 0; r < rows; ++r)
        if (!mask[r]) take(old, r);
      for (std::size_t r = 0; r < add->n_rows(); ++r) take(*add, r);
      for (const std::size_t threads : {1, 4}) {
        auto u = pool::run_with_nthread(threads, [&] { return updated_training_data(old, mask, add); });
        ASSERT_TRUE(u.has_value()) << error_of(u);
        ASSERT_TRUE(u->is_dense());
        const auto got = u->dense_values();
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
            << cols << " columns, marker " << marker << " csr " << (add->csr() != nullptr) << " threads " << threads;
      }
    }
  }
}

TEST(OnlineValidate, UnchangedSplits) {
  const data::DMatrix d = regression_set(200, 4, 7);
  const OnlineModel s = state_of(d, false, 3);
  std::uint64_t nodes = 0;
  for (const auto& t : s.model.trees()) nodes += t.nodes.size();
  EXPECT_EQ(count_unchanged_splits(s.model, s.model), nodes);
  model::BoostedModel changed = s.model;
  changed.trees_mut()[2].nodes[0].split_cond += 1.0f;
  EXPECT_EQ(count_unchanged_splits(s.model, changed), nodes - 1);
  EXPECT_EQ(update_interrupted_error().to_string(),
            "invalid parameter `on_round`: the update was interrupted; nothing changed");
}

TEST(OnlineUpdate, BlocksAndKeepLimits) {
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  const std::vector<std::uint32_t> last_of_20{19};
  EXPECT_EQ(gradient_ranges(last_of_20, 20), (Ranges{{0, 20}}));
  const std::vector<std::uint32_t> first{3}, second{30}, both{3, 30};
  EXPECT_EQ(gradient_ranges(first, 40), (Ranges{{0, 16}}));
  EXPECT_EQ(gradient_ranges(second, 40), (Ranges{{16, 40}}));
  EXPECT_EQ(gradient_ranges(both, 40), (Ranges{{0, 40}}));
  const std::vector<std::uint32_t> gap{1, 40};
  EXPECT_EQ(gradient_ranges(gap, 64), (Ranges{{0, 16}, {32, 48}}));
  using tree::builder::online::keep_limit;
  EXPECT_EQ(keep_limit(10, 0.25), 2u);
  EXPECT_EQ(keep_limit(3, 0.25), 1u);
  EXPECT_EQ(keep_limit(0, 1.0), 1u);
  EXPECT_EQ(keep_limit(7, 1.0), 7u);
}

// Runs an approximate update of `s` on a copy of its cache.
Result<ApproximateUpdate> run(const OnlineModel& s, const data::DMatrix* additions,
                              std::vector<std::uint64_t> deletions, OnlineCache& cache, const RoundHook& hook = {}) {
  auto mask = validate_update(s, additions, deletions);
  if (!mask) return fail(std::move(mask.error()));
  auto updated = updated_training_data(s.data, *mask, additions);
  if (!updated) return fail(std::move(updated.error()));
  return update_approximate(s.params, s.data, *updated, *mask, s.model, cache, hook);
}

std::uint64_t node_count(const model::BoostedModel& m) {
  std::uint64_t n = 0;
  for (const auto& t : m.trees()) n += t.nodes.size();
  return n;
}

TEST(OnlineUpdate, NoOpOneRowAndStop) {
  const data::DMatrix d = regression_set(400, 4, 8);
  const OnlineModel s = state_of(d, true, 5);
  OnlineCache cache = *s.cache;
  auto noop = run(s, nullptr, {}, cache);
  ASSERT_TRUE(noop.has_value()) << error_of(noop);
  EXPECT_EQ(noop->kept_nodes, node_count(s.model));
  EXPECT_EQ(noop->regrown_subtrees, 0u);
  EXPECT_EQ(noop->refreshed_rows, 0u);
  EXPECT_TRUE(testing::model_bytes(s.model.with_trees(noop->trees)) == testing::model_bytes(s.model.with_trees(s.model.trees())));

  const data::DMatrix one = dense_rows({0.5f, 0.25f, 0.75f, NAN}, 4, NAN, {1.0f});
  OnlineCache cache1 = *s.cache;
  auto added = run(s, &one, {}, cache1);
  ASSERT_TRUE(added.has_value()) << error_of(added);
  EXPECT_EQ(added->regrown_subtrees, 0u);
  EXPECT_EQ(added->refreshed_rows, 1u);
  EXPECT_FALSE(cache1.all_present);
  EXPECT_TRUE(s.cache->all_present);
  EXPECT_EQ(cache1.row_gradients(0).size(), d.n_rows() + 1);

  OnlineCache cache2 = *s.cache;
  std::vector<std::uint64_t> rounds;
  auto stopped = run(s, &one, {}, cache2, [&](std::span<const double> scores, std::uint64_t round, const EvalHistory* h) {
    EXPECT_TRUE(scores.empty());
    EXPECT_EQ(h, nullptr);
    rounds.push_back(round);
    return true;
  });
  EXPECT_EQ(error_of(stopped), "invalid parameter `on_round`: the update was interrupted; nothing changed");
  EXPECT_EQ(rounds, (std::vector<std::uint64_t>{0}));
}

// The updated model's statistics describe the updated data exactly as a
// freshly built cache does, up to rounding of the sums.
TEST(OnlineUpdate, StatisticsMatchAFreshCacheOfTheFirstTree) {
  const data::DMatrix d = regression_set(600, 4, 9, true);
  const OnlineModel s = state_of(d, true, 3);
  std::vector<float> added;
  std::vector<float> labels;
  for (int i = 0; i < 6; ++i) {
    added.insert(added.end(), {0.1f * i, 0.5f, 0.05f * i, 0.3f});
    labels.push_back(0.5f);
  }
  const data::DMatrix add = dense_rows(added, 4, NAN, labels);
  OnlineCache cache = *s.cache;
  auto up = run(s, &add, {0, 7, 100, 599}, cache);
  ASSERT_TRUE(up.has_value()) << error_of(up);
  auto mask = validate_update(s, &add, std::vector<std::uint64_t>{0, 7, 100, 599});
  const data::DMatrix updated = *updated_training_data(s.data, *mask, &add);
  const model::BoostedModel next = s.model.with_trees(up->trees);
  auto fresh = OnlineCache::build(next.with_trees({next.trees()[0]}), s.params, updated, 1.0);
  ASSERT_TRUE(fresh.has_value()) << error_of(fresh);
  const auto& a = cache.trees[0].node_stats;
  const auto& b = fresh->trees[0].node_stats;
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_NEAR(a[i].grad_sum, b[i].grad_sum, 1e-9) << i;
    EXPECT_NEAR(a[i].hess_sum, b[i].hess_sum, 1e-9) << i;
  }
  EXPECT_EQ(cache.row_gradients(0), fresh->row_gradients(0));
}

}  // namespace
}  // namespace tarnvelde::training::online

namespace tarnvelde::training::online {
namespace {

// Splits that send missing values left are matched only by the reverse
// scan, which complete data skips. The hist builder gives such splits only
// where a node's rows lack the feature, so a hist model on complete data
// keeps its touched splits; a model grown by the exact builder (missing
// values left everywhere) has every touched tree regrown from the root.
TEST(OnlineUpdate, DefaultLeftSplitsAndRegrowth) {
  const data::DMatrix d = regression_set(3000, 5, 12);
  const std::vector<config::ParamPair> pairs{{"max_depth", 5}};
  auto count_default_left = [](const model::BoostedModel& m) {
    std::size_t n = 0;
    for (const auto& t : m.trees())
      for (const auto& node : t.nodes) n += (!node.is_leaf() && node.default_left) ? 1 : 0;
    return n;
  };
  auto hist = testing::train_with(pairs, d, 8, 0);
  ASSERT_TRUE(hist.has_value());
  EXPECT_EQ(count_default_left(hist->model), 0u);
  std::vector<config::ParamPair> exact_pairs = pairs;
  exact_pairs.emplace_back("tree_method", "exact");
  auto exact = testing::train_with(exact_pairs, d, 8, 0);
  ASSERT_TRUE(exact.has_value());
  EXPECT_GT(count_default_left(exact->model), 0u);

  const std::vector<std::uint64_t> one{17};
  for (const bool from_exact : {false, true}) {
    auto s = OnlineModel::from_model(from_exact ? exact->model : hist->model, params_of(pairs), d, true, 1.0);
    ASSERT_TRUE(s.has_value()) << error_of(s);
    OnlineCache cache = *s->cache;
    auto up = run(*s, nullptr, one, cache);
    ASSERT_TRUE(up.has_value()) << error_of(up);
    if (from_exact) {
      EXPECT_EQ(up->regrown_subtrees, s->model.trees().size());
      EXPECT_EQ(up->refreshed_rows, d.n_rows() - 1);
      // Every tree regrown from its root at the full depth: as good a fit of
      // the updated rows as a retrain.
      EXPECT_FALSE(tree::any_tree_deeper_than(up->trees, 5));
      EXPECT_TRUE(tree::any_tree_deeper_than(up->trees, 4));
      auto mask = validate_update(*s, nullptr, one);
      const data::DMatrix updated = *updated_training_data(s->data, *mask, nullptr);
      auto retrained = testing::train_with(pairs, updated, 8, 0);
      ASSERT_TRUE(retrained.has_value());
      const double ours = testing::margin_rmse(s->model.with_trees(up->trees), updated, true);
      const double theirs = testing::margin_rmse(retrained->model, updated, true);
      EXPECT_NEAR(ours / theirs, 1.0, 0.02) << ours << " " << theirs;
    } else {
      EXPECT_EQ(up->refreshed_rows, 0u);
      EXPECT_EQ(up->regrown_subtrees, 0u);
    }
  }
}

// An update changes only its copy of the cache: the state's cache still
// equals a fresh build.
TEST(OnlineUpdate, CacheCopiesAreIndependent) {
  const data::DMatrix d = regression_set(500, 4, 13, true);
  const OnlineModel s = state_of(d, true, 3);
  OnlineCache copy = *s.cache;
  const std::vector<std::uint64_t> gone{1, 2, 3, 250};
  ASSERT_TRUE(run(s, nullptr, gone, copy).has_value());
  const OnlineCache fresh = *OnlineCache::build(s.model, s.params, s.data, 1.0);
  for (std::size_t t = 0; t < fresh.trees.size(); ++t) {
    EXPECT_EQ(s.cache->row_gradients(t), fresh.row_gradients(t));
    for (std::size_t i = 0; i < fresh.trees[t].node_stats.size(); ++i) {
      const auto a = s.cache->trees[t].node_stats[i].histogram();
      const auto b = fresh.trees[t].node_stats[i].histogram();
      EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << t << "/" << i;
      EXPECT_EQ(s.cache->trees[t].node_stats[i].hess_sum, fresh.trees[t].node_stats[i].hess_sum);
    }
  }
  EXPECT_NE(copy.trees[0].node_stats[0].hess_sum, s.cache->trees[0].node_stats[0].hess_sum);
}

}  // namespace
}  // namespace tarnvelde::training::online

namespace tarnvelde::training::online {
namespace {

// One approximate update of a state made from `model`, as bytes to compare
// between worker counts: the updated model, the update's counts, and every
// cached node's sums and histogram.
Result<std::string> update_bytes(const model::BoostedModel& model, const std::vector<config::ParamPair>& pairs,
                                 const data::DMatrix& d, double tolerance, const data::DMatrix& add,
                                 const std::vector<std::uint64_t>& gone) {
  auto s = OnlineModel::from_model(model, params_of(pairs), d, true, tolerance);
  if (!s) return fail(std::move(s.error()));
  OnlineCache cache = *s->cache;
  auto up = run(*s, &add, gone, cache);
  if (!up) return fail(std::move(up.error()));
  cache.fold();  // beside the state's cache: its changed histograms copied
  std::string bytes = testing::model_bytes(s->model.with_trees(up->trees));
  bytes += std::to_string(up->kept_nodes) + "/" + std::to_string(up->regrown_subtrees) + "/" +
           std::to_string(up->refreshed_rows);
  for (const auto& t : cache.trees)
    for (const auto& st : t.node_stats) {
      bytes.append(reinterpret_cast<const char*>(&st.grad_sum), sizeof(double));
      bytes.append(reinterpret_cast<const char*>(&st.hess_sum), sizeof(double));
      for (const double v : st.histogram()) bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
  return bytes;
}

// Scoring a level's nodes side by side, histogram changes split over bin
// ranges (enough deleted rows for it) and the parallel cache build give
// the results of one worker.
TEST(OnlineUpdate, WorkerCountDoesNotChangeResults) {
  const data::DMatrix d = regression_set(40000, 6, 14, true);
  const std::vector<config::ParamPair> pairs{{"max_depth", 6}};
  auto trained = testing::train_with(pairs, d, 6, 2);
  ASSERT_TRUE(trained.has_value());
  std::vector<float> added;
  std::vector<float> labels;
  for (int i = 0; i < 64; ++i) {
    added.insert(added.end(), {0.01f * i, 0.5f, 0.3f, 0.2f, 0.9f - 0.01f * i, 0.4f});
    labels.push_back(0.1f * static_cast<float>(i % 7));
  }
  const data::DMatrix add = dense_rows(added, 6, NAN, labels);
  std::vector<std::uint64_t> gone;
  for (std::uint64_t r = 0; r < 40000; r += 11) gone.push_back(r);
  std::string first;
  for (const std::size_t threads : {1, 4}) {
    auto out = pool::run_with_nthread(
        threads, [&]() -> Result<std::string> { return update_bytes(trained->model, pairs, d, 0.05, add, gone); });
    ASSERT_TRUE(out.has_value()) << error_of(out);
    if (threads == 1) {
      first = *out;
    } else {
      EXPECT_TRUE(*out == first);
    }
  }
}

// CSR copy of a dense set: missing cells are not stored.
data::DMatrix csr_of(const data::DMatrix& d) {
  auto labels = d.info_view().labels;
  std::vector<float> y(labels->begin(), labels->end());
  return *data::DMatrix::set_labels(testing::csr_copy(d), y, 1);
}

// The update that scores a whole tree up front (several workers) against the
// one that refreshes node by node (one worker): large levels divided in
// parallel chunks, odd row and feature counts, missing values and CSR rows
// with some features absent.
TEST(OnlineUpdate, WholeTreeScoringMatchesNodeByNode) {
  struct Case {
    const char* name;
    data::DMatrix data;
    std::uint64_t depth;
    std::size_t added;      // rows of the data added back
    std::uint64_t stride;   // every stride-th row deleted
    double tolerance;
  };
  const data::DMatrix sparse = regression_set(9001, 7, 31, true);
  std::vector<Case> cases;
  cases.push_back({"dense, missing values", regression_set(30001, 6, 17, true), 6, 4099, 7, 0.05});
  cases.push_back({"csr", csr_of(sparse), 5, 1001, 3, 0.1});
  for (const Case& c : cases) {
    const std::vector<config::ParamPair> pairs{{"max_depth", c.depth}, {"min_child_weight", 0.0}};
    auto trained = testing::train_with(pairs, c.data, 3, 1);
    ASSERT_TRUE(trained.has_value()) << c.name << ": " << error_of(trained);
    std::vector<std::uint64_t> picked;
    for (std::uint64_t r = 0; r < c.added; ++r) picked.push_back((r * 13) % c.data.n_rows());
    const data::DMatrix add = *c.data.select_rows(picked);
    std::vector<std::uint64_t> gone;
    for (std::uint64_t r = 1; r < c.data.n_rows(); r += c.stride) gone.push_back(r);
    ASSERT_NO_FATAL_FAILURE(expect_same_bytes_at_1_2_8(c.name, [&](std::size_t) {
      return update_bytes(trained->model, pairs, c.data, c.tolerance, add, gone);
    }));
  }
}

}  // namespace
}  // namespace tarnvelde::training::online

namespace tarnvelde::training::online {
namespace {

// Everything an online cache holds, as bytes.
std::string cache_bytes(const OnlineCache& c) {
  std::string out;
  auto put = [&](const auto& v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  for (std::size_t t = 0; t < c.trees.size(); ++t) {
    for (const objective::GradientPair& p : c.row_gradients(t)) put(p);
    for (const auto& st : c.trees[t].node_stats) {
      put(st.grad_sum);
      put(st.hess_sum);
      for (const double v : st.histogram()) put(v);
    }
  }
  return out;
}

// A chain of updates that regrow subtrees, some committed and some dropped
// after they ran: no update changes the cache it was copied from (its
// reused histogram buffers and gradient blocks included), and the dropped
// ones leave the later results as they would have been without them.
TEST(OnlineUpdate, ChainsOfCommittedAndDroppedUpdates) {
  const data::DMatrix d = regression_set(3000, 5, 21, true);
  const std::vector<config::ParamPair> pairs{{"max_depth", 4}};
  auto trained = testing::train_with(pairs, d, 5, 0);
  ASSERT_TRUE(trained.has_value()) << error_of(trained);
  std::string reference;
  for (const bool with_dropped : {false, true}) {
    auto made = OnlineModel::from_model(trained->model, params_of(pairs), d, true, 0.05);
    ASSERT_TRUE(made.has_value()) << error_of(made);
    OnlineModel s = std::move(*made);
    std::uint64_t regrown = 0;
    for (std::uint64_t step = 0; step < 8; ++step) {
      const bool drop = step % 2 == 1;
      if (drop && !with_dropped) continue;
      std::vector<std::uint64_t> picked;
      for (std::uint64_t r = step; r < 3000; r += 9) picked.push_back(r);
      const data::DMatrix add = *d.select_rows(picked);
      std::vector<std::uint64_t> gone;
      for (std::uint64_t r = 7 * step; r < s.data.n_rows(); r += 4 + step) gone.push_back(r);
      auto mask = validate_update(s, &add, gone);
      ASSERT_TRUE(mask.has_value()) << error_of(mask);
      auto updated = updated_training_data(s.data, *mask, &add);
      ASSERT_TRUE(updated.has_value()) << error_of(updated);
      const std::string before = cache_bytes(*s.cache);
      OnlineCache copy = *s.cache;
      auto up = update_approximate(s.params, s.data, *updated, *mask, s.model, copy, {});
      ASSERT_TRUE(up.has_value()) << error_of(up);
      EXPECT_TRUE(cache_bytes(*s.cache) == before) << "step " << step;
      if (drop) continue;
      regrown += up->regrown_subtrees;
      s.model = clone_model_with_trees(s.model, std::move(up->trees));
      s.data = std::move(*updated);
      s.cache = std::move(copy);
      s.cache->fold();
    }
    EXPECT_GT(regrown, 0u);
    const std::string bytes = testing::model_bytes(s.model) + cache_bytes(*s.cache);
    if (!with_dropped) {
      reference = bytes;
    } else {
      EXPECT_TRUE(bytes == reference);
    }
  }
}

}  // namespace
}  // namespace tarnvelde::training::online

namespace tarnvelde::training::online {
namespace {

// Each tree's deleted-row deltas and path bits are prepared while the tree
// before it is updated, and a regrowth in between flags rows whose paths the
// prepared work lacks. Chains of updates that regrow subtrees give at 2 and
// 8 workers (the prepared paths, the whole-tree scoring) what one worker
// gives (each split reading its cells, node by node), and an update stopped
// by the hook at any tree, the next tree's preparation done, leaves the
// state's cache as it was.
TEST(OnlineUpdate, PreparedTreesAcrossRegrowthsAndStops) {
  struct Case {
    const char* name;
    data::DMatrix data;
    std::uint64_t depth;
    double tolerance;
  };
  std::vector<Case> cases;
  cases.push_back({"dense, missing values", regression_set(4000, 5, 41, true), 5, 0.05});
  cases.push_back({"csr", csr_of(regression_set(3001, 6, 43, true)), 5, 0.05});
  // Regrowths that refresh thousands of scattered rows: the trees after them
  // form their fresh gradients and deltas in parallel runs of ranges.
  cases.push_back({"dense, many refreshed rows", regression_set(20000, 6, 47, false), 6, 0.05});
  for (const Case& c : cases) {
    const std::vector<config::ParamPair> pairs{{"max_depth", c.depth}};
    auto trained = testing::train_with(pairs, c.data, 6, 1);
    ASSERT_TRUE(trained.has_value()) << c.name << ": " << error_of(trained);
    ASSERT_NO_FATAL_FAILURE(expect_same_bytes_at_1_2_8(c.name, [&](std::size_t threads) -> Result<std::string> {
      std::uint64_t regrown = 0;
      auto made = OnlineModel::from_model(trained->model, params_of(pairs), c.data, true, c.tolerance);
      if (!made) return fail(std::move(made.error()));
      OnlineModel s = std::move(*made);
      std::string bytes;
      for (std::uint64_t step = 0; step < 4; ++step) {
        std::vector<std::uint64_t> picked;
        for (std::uint64_t r = step; r < c.data.n_rows(); r += 7) picked.push_back(r);
        const data::DMatrix add = *c.data.select_rows(picked);
        std::vector<std::uint64_t> gone;
        for (std::uint64_t r = 3 * step; r < s.data.n_rows(); r += 5 + step) gone.push_back(r);
        const std::uint64_t stop_at = step == 3 ? s.model.trees().size() - 1 : step;
        const std::string before = cache_bytes(*s.cache);
        OnlineCache stopped_copy = *s.cache;
        auto stopped = run(s, &add, gone, stopped_copy,
                           [&](std::span<const double>, std::uint64_t t, const EvalHistory*) { return t == stop_at; });
        EXPECT_FALSE(stopped.has_value()) << c.name << ", step " << step;
        EXPECT_TRUE(cache_bytes(*s.cache) == before) << c.name << ", " << threads << " workers, step " << step;
        auto mask = validate_update(s, &add, gone);
        if (!mask) return fail(std::move(mask.error()));
        auto updated = updated_training_data(s.data, *mask, &add);
        if (!updated) return fail(std::move(updated.error()));
        OnlineCache copy = *s.cache;
        auto up = update_approximate(s.params, s.data, *updated, *mask, s.model, copy, {});
        if (!up) return fail(std::move(up.error()));
        regrown += up->regrown_subtrees;
        bytes += std::to_string(up->kept_nodes) + "/" + std::to_string(up->regrown_subtrees) + "/" +
                 std::to_string(up->refreshed_rows) + ";";
        s.model = clone_model_with_trees(s.model, std::move(up->trees));
        s.data = std::move(*updated);
        s.cache = std::move(copy);
        s.cache->fold();
      }
      EXPECT_GT(regrown, 0u) << c.name;
      return bytes + testing::model_bytes(s.model) + cache_bytes(*s.cache);
    }));
  }
}

}  // namespace
}  // namespace tarnvelde::training::online

namespace tarnvelde::training::online {
namespace {

std::string tree_bytes(const tree::RegTree& t) {
  std::string out;
  auto put = [&](const auto& v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  for (const tree::Node& n : t.nodes) {
    put(n.split_feature);
    put(n.split_cond);
    put(n.default_left);
    put(n.left);
    put(n.right);
    put(n.leaf_value);
    put(n.split_gain);
    put(n.sum_hess);
  }
  return out;
}

// A regrowth bins only the rows reaching the regrown node: over that index
// a subtree grows exactly as over an index of every row, with or without
// missing cells among the rows (a row lacking a value is binned after them
// when none of them lacks one), dense or CSR, at any worker count.
TEST(OnlineUpdate, RowsBinnedAloneGrowTheTreeOfEveryRow) {
  constexpr std::size_t kRows = 3001;
  std::vector<objective::GradientPair> grads(kRows);
  for (std::size_t r = 0; r < kRows; ++r)
    grads[r] = {static_cast<float>(std::sin(0.37 * static_cast<double>(r))),
                0.5f + 0.001f * static_cast<float>(r % 97)};
  for (const bool missing : {false, true}) {
    const data::DMatrix dense = testing::regression_set(kRows, 5, 31, missing);
    for (const bool csr : {false, true}) {
      const data::DMatrix d = csr ? testing::csr_copy(dense) : dense;
      auto full = data::BinnedIndex::from_dmatrix(32, d, grads, false);
      ASSERT_TRUE(full.has_value()) << error_of(full);
      const std::optional<std::uint32_t> lacking = first_row_lacking_a_value(d);
      ASSERT_EQ(lacking.has_value(), missing);
      std::vector<std::uint32_t> every(kRows), odd, complete, with_lacking;
      for (std::uint32_t r = 0; r < kRows; ++r) {
        every[r] = r;
        if (r % 7 == 3) odd.push_back(r);
        if (d.is_present(r, 3)) complete.push_back(r);
        if (r >= 1000 && r < 1333) with_lacking.push_back(r);
      }
      for (const std::vector<std::uint32_t>& rows :
           {std::vector<std::uint32_t>{1234}, odd, complete, with_lacking, every}) {
        const data::BinnedIndex alone = bin_rows_alone(d, full->cuts, rows, lacking);
        EXPECT_EQ(alone.all_rows_full, full->all_rows_full);
        std::vector<objective::GradientPair> picked;
        std::vector<std::uint32_t> local;
        for (const std::uint32_t r : rows) {
          local.push_back(static_cast<std::uint32_t>(picked.size()));
          picked.push_back(grads[r]);
        }
        for (const std::size_t threads : {1, 2, 8}) {
          const auto grow = [&](const data::BinnedIndex& index, std::span<const objective::GradientPair> g,
                                std::span<const std::uint32_t> over) {
            return pool::run_with_nthread(threads, [&]() -> Result<std::string> {
              const config::TrainingParams params = params_of({{"max_depth", 5}, {"min_child_weight", 2.0}});
              tree::ColumnSampler sampler(5, std::nullopt, 1.0, 1.0, 1.0, params.seed);
              const tree::builder::TreeInputs inputs{g, over, nullptr};
              return tree_bytes(tree::builder::TreeUpdater::grow_hist(params, inputs, index,
                                                                      tree::hist::CpuHistogramBackend::instance(),
                                                                      nullptr, sampler, 0, false)
                                    .first);
            });
          };
          const auto a = grow(alone, picked, local);
          const auto b = grow(*full, grads, rows);
          ASSERT_TRUE(a.has_value() && b.has_value());
          EXPECT_TRUE(*a == *b)
              << "missing " << missing << " csr " << csr << " rows " << rows.size() << " threads " << threads;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnvelde::training::online

namespace tarnvelde::training::online {
namespace {

// Every gradient pair the update leaves in the cache is either the row's
// pair from before (a row the update did not refresh at that tree) or the
// objective's gradient at the row's margin over the updated model's earlier
// trees (a refreshed row: added rows at every tree, and kept rows from the
// tree where a regrown subtree first reached them on); a row refreshed at
// one tree stays refreshed at the later ones. Enough rows are refreshed
// late for their pairs to move to new slots tree by tree in parallel, and
// one worker leaves the same cache as four.
TEST(OnlineUpdate, RefreshedRowsCarryTheGradientsOfTheUpdatedModel) {
  const data::DMatrix d = regression_set(30000, 6, 17, true);
  const std::vector<config::ParamPair> pairs{{"max_depth", 6}};
  auto trained = testing::train_with(pairs, d, 24, 2);
  ASSERT_TRUE(trained.has_value()) << error_of(trained);
  auto s = OnlineModel::from_model(trained->model, params_of(pairs), d, true, 0.05);
  ASSERT_TRUE(s.has_value()) << error_of(s);
  std::vector<float> added;
  std::vector<float> labels;
  for (int i = 0; i < 300; ++i) {
    added.insert(added.end(), {0.003f * i, 0.9f, 0.1f, 0.7f, 0.95f - 0.003f * i, 0.2f});
    labels.push_back(3.0f * static_cast<float>(i % 5));
  }
  const data::DMatrix add = dense_rows(added, 6, NAN, labels);
  std::vector<std::uint64_t> gone;
  for (std::uint64_t r = 0; r < d.n_rows(); r += 7) gone.push_back(r);
  auto mask = validate_update(*s, &add, gone);
  ASSERT_TRUE(mask.has_value()) << error_of(mask);
  const data::DMatrix updated = *updated_training_data(s->data, *mask, &add);

  std::vector<std::string> caches;
  for (const std::size_t threads : {1, 4}) {
    OnlineCache cache = *s->cache;
    auto up =
        pool::run_with_nthread(threads, [&]() -> Result<ApproximateUpdate> { return run(*s, &add, gone, cache); });
    ASSERT_TRUE(up.has_value()) << error_of(up);
    ASSERT_GT(up->regrown_subtrees, 0u);
    ASSERT_GT(up->refreshed_rows, add.n_rows());
    cache.fold();
    caches.push_back(cache_bytes(cache));

    std::vector<std::uint32_t> origin;  // updated kept row -> old row
    for (std::uint32_t r = 0; r < mask->size(); ++r)
      if (!(*mask)[r]) origin.push_back(r);
    const std::size_t n = updated.n_rows();
    auto objective = online_objective(s->params);
    ASSERT_TRUE(objective.has_value());
    std::vector<float> margins(n, s->model.base_score[0]);
    std::vector<objective::GradientPair> fresh(n);
    std::vector<std::uint8_t> refreshed(n, 0);
    std::size_t late = 0;  // kept rows first refreshed after the first tree
    for (std::size_t t = 0; t < up->trees.size(); ++t) {
      (*objective)->gradient_info(margins, updated.info_view(), fresh);
      const std::vector<objective::GradientPair> now = cache.row_gradients(t);
      const std::vector<objective::GradientPair> before = s->cache->row_gradients(t);
      ASSERT_EQ(now.size(), n);
      for (std::size_t r = 0; r < n; ++r) {
        const bool kept = r < origin.size();
        const bool is_fresh = now[r] == fresh[r];
        const bool is_before = kept && now[r] == before[origin[r]];
        ASSERT_TRUE(is_fresh || is_before) << "tree " << t << " row " << r;
        if (!kept) {
          ASSERT_TRUE(is_fresh) << "tree " << t << " added row " << r;
        } else if (refreshed[r]) {
          ASSERT_TRUE(is_fresh) << "tree " << t << " row " << r << " refreshed before";
        } else if (!is_before) {
          refreshed[r] = 1;
          if (t > 0) ++late;
        }
      }
      for (std::size_t r = 0; r < n; ++r) margins[r] += up->trees[t].predict_row(updated, r);
    }
    EXPECT_GT(late, 0u);
  }
  EXPECT_TRUE(caches[0] == caches[1]);
}

}  // namespace
}  // namespace tarnvelde::training::online

namespace tarnvelde::training::online {
namespace {

// A copy of `c` whose histograms are buffers of its own: an update changes
// each of them in place, as a change in a full copy would.
OnlineCache with_private_histograms(const OnlineCache& c) {
  OnlineCache out = c;
  for (CachedTree& t : out.trees)
    for (NodeStats& s : t.node_stats) {
      if (!s.has_histogram()) continue;
      const std::span<const double> shared = s.histogram();
      NodeStats own;
      own.grad_sum = s.grad_sum;
      own.hess_sum = s.hess_sum;
      const std::span<double> values = own.histogram_mut(shared.size() / 2);
      std::copy(shared.begin(), shared.end(), values.begin());
      s = std::move(own);
    }
  return out;
}

// Chains of small updates whose changes of shared histograms are deferred
// and folded at the commit give, update by update, the model and the cache
// that changing private histograms gives: folded in place after the state's
// cache is released, or (odd steps) into a copy of its own while the state
// still shares the histogram, which leaves the state's cache as it was. Some
// node is deferred in two updates in a row, and some changed node is copied.
TEST(OnlineUpdate, FoldedAdditionsEqualChangesOfPrivateHistograms) {
  const data::DMatrix d = regression_set(6000, 5, 51, true);
  const std::vector<config::ParamPair> pairs{{"max_depth", 5}};
  auto trained = testing::train_with(pairs, d, 4, 0);
  ASSERT_TRUE(trained.has_value()) << error_of(trained);
  // Tolerance 1: no split is regrown for ranking low, so every changed
  // node's histogram is either deferred or copied.
  auto made = OnlineModel::from_model(trained->model, params_of(pairs), d, true, 1.0);
  ASSERT_TRUE(made.has_value()) << error_of(made);
  OnlineModel folded = std::move(*made);
  OnlineModel reference{folded.params, true, folded.tolerance, folded.model, folded.data.clone(), *folded.cache, {}};
  std::vector<std::vector<std::uint8_t>> deferred_before;
  bool deferred_twice = false;
  bool copied = false;
  for (std::uint64_t step = 0; step < 5; ++step) {
    // One row added and one deleted, and at step 2 many: changes of more
    // bins than are deferred.
    const std::uint64_t rows = step == 2 ? 400 : 1;
    std::vector<std::uint64_t> picked;
    std::vector<std::uint64_t> gone;
    for (std::uint64_t r = 0; r < rows; ++r) {
      picked.push_back((step * 31 + 5 + r * 13) % d.n_rows());
      gone.push_back(step * 17 + 3 + r * 11);
    }
    const data::DMatrix add = *d.select_rows(picked);
    auto mask = validate_update(folded, &add, gone);
    ASSERT_TRUE(mask.has_value()) << error_of(mask);
    auto updated = updated_training_data(folded.data, *mask, &add);
    ASSERT_TRUE(updated.has_value()) << error_of(updated);

    OnlineCache ref_copy = with_private_histograms(*reference.cache);
    auto ref_up = update_approximate(reference.params, reference.data, *updated, *mask, reference.model, ref_copy, {});
    ASSERT_TRUE(ref_up.has_value()) << error_of(ref_up);

    const std::string state_before = cache_bytes(*folded.cache);
    OnlineCache copy = *folded.cache;
    auto up = update_approximate(folded.params, folded.data, *updated, *mask, folded.model, copy, {});
    ASSERT_TRUE(up.has_value()) << error_of(up);
    ASSERT_EQ(up->regrown_subtrees, 0u) << "step " << step;
    std::vector<std::vector<std::uint8_t>> deferred(copy.trees.size());
    for (std::size_t t = 0; t < copy.trees.size(); ++t) {
      const std::vector<NodeStats>& now = copy.trees[t].node_stats;
      for (std::size_t i = 0; i < now.size(); ++i) {
        deferred[t].push_back(now[i].has_deferred_adds() ? 1 : 0);
        if (!deferred_before.empty() && i < deferred_before[t].size() && deferred_before[t][i] && deferred[t][i])
          deferred_twice = true;
        if (now[i].has_histogram() && !now[i].has_deferred_adds() && !now[i].shares_histogram()) copied = true;
      }
    }
    deferred_before = std::move(deferred);

    if (step % 2 == 1) {
      copy.fold();
      EXPECT_TRUE(cache_bytes(*folded.cache) == state_before) << "step " << step;
      folded.cache = std::move(copy);
    } else {
      folded.cache = std::move(copy);
      folded.cache->fold();
    }
    folded.model = clone_model_with_trees(folded.model, std::move(up->trees));
    folded.data = std::move(*updated);
    reference.model = clone_model_with_trees(reference.model, std::move(ref_up->trees));
    reference.data = folded.data.clone();
    reference.cache = std::move(ref_copy);
    EXPECT_TRUE(testing::model_bytes(folded.model) == testing::model_bytes(reference.model)) << "step " << step;
    EXPECT_TRUE(cache_bytes(*folded.cache) == cache_bytes(*reference.cache)) << "step " << step;
  }
  EXPECT_TRUE(deferred_twice);
  EXPECT_TRUE(copied);
}

}  // namespace
}  // namespace tarnvelde::training::online

namespace tarnvelde::training::online {
namespace {

// A regrowth's row search takes the leading rows' splits from the cached
// bins. With values on the cuts (a value at a threshold goes right), missing
// cells, rows added since the bins were made and rows deleted from among
// them, every update equals that of a cache without the bins, whose search
// reads each split's cell from the matrix.
TEST(OnlineUpdate, RegrowthRowSearchFromTheCachedBins) {
  struct Case {
    const char* name;
    std::size_t rows;
    bool missing;
    std::size_t threads;  // 2: the rows are searched in parallel chunks
  };
  for (const Case& c : {Case{"missing cells", 3001, true, 1}, Case{"full rows", 40000, false, 2}}) {
    const data::DMatrix raw = testing::regression_set(c.rows, 5, 53, c.missing);
    // Values on a grid of eighths, so that the cuts are values of rows.
    std::vector<float> x(raw.dense_values().begin(), raw.dense_values().end());
    for (float& v : x) v = std::floor(v * 8.0f) / 8.0f;
    // Missing cells of the strongest feature too, whose splits are on the
    // paths of most regrown nodes.
    if (c.missing)
      for (std::size_t r = 0; r < c.rows; r += 11) x[r * 5] = std::nanf("");
    const std::vector<float> y(raw.labels()->begin(), raw.labels()->end());
    const data::DMatrix d = dense_rows(x, 5, std::nanf(""), y);
    const std::vector<config::ParamPair> pairs{{"max_depth", 5}};
    auto trained = testing::train_with(pairs, d, 6, 1);
    ASSERT_TRUE(trained.has_value()) << error_of(trained);
    const auto regrown = pool::run_with_nthread(c.threads, [&]() -> Result<std::uint64_t> {
      auto made = OnlineModel::from_model(trained->model, params_of(pairs), d, true, 0.05);
      if (!made) return fail(std::move(made.error()));
      OnlineModel s = std::move(*made);
      EXPECT_TRUE(s.cache->binned && s.cache->binned->columns) << c.name;
      std::uint64_t regrown = 0;
      for (std::uint64_t step = 0; step < 3; ++step) {
        std::vector<std::uint64_t> picked;
        for (std::uint64_t r = step; r < c.rows; r += 5) picked.push_back(r);
        const data::DMatrix add = *d.select_rows(picked);
        std::vector<std::uint64_t> gone;
        for (std::uint64_t r = 2 * step; r < s.data.n_rows(); r += 6 + step) gone.push_back(r);
        auto mask = validate_update(s, &add, gone);
        if (!mask) return fail(std::move(mask.error()));
        auto updated = updated_training_data(s.data, *mask, &add);
        if (!updated) return fail(std::move(updated.error()));
        OnlineCache without_bins = *s.cache;
        without_bins.binned.reset();
        without_bins.binned_rows.reset();
        OnlineCache with_bins = *s.cache;
        auto a = update_approximate(s.params, s.data, *updated, *mask, s.model, with_bins, {});
        auto b = update_approximate(s.params, s.data, *updated, *mask, s.model, without_bins, {});
        if (!a) return fail(std::move(a.error()));
        if (!b) return fail(std::move(b.error()));
        EXPECT_EQ(a->trees.size(), b->trees.size());
        for (std::size_t t = 0; t < std::min(a->trees.size(), b->trees.size()); ++t)
          EXPECT_TRUE(tree_bytes(a->trees[t]) == tree_bytes(b->trees[t])) << c.name << ", step " << step << ", tree " << t;
        regrown += a->regrown_subtrees;
        s.model = clone_model_with_trees(s.model, std::move(a->trees));
        s.data = std::move(*updated);
        s.cache = std::move(with_bins);
        s.cache->fold();
      }
      return regrown;
    });
    ASSERT_TRUE(regrown.has_value()) << c.name << ": " << error_of(regrown);
    EXPECT_GT(*regrown, 0u) << c.name;
  }
}

}  // namespace
}  // namespace tarnvelde::training::online

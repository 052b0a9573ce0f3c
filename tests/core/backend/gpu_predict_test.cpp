// GPU batch prediction on the process's adapter (a CPU Vulkan device in CI):
// the float-addition probe's verdict, margins equal to the CPU's bit for bit
// for every kind of forest and row source, batch boundaries, the pool of
// buffer sets, the refusals, and the kernel's exact binary32 addition on
// both of its paths.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "backend/gpu/context.hpp"
#include "backend/gpu/forest.hpp"
#include "backend/gpu/prediction_buffers.hpp"
#include "backend/gpu/probe.hpp"
#include "data/dmatrix.hpp"
#include "model/model.hpp"
#include "model/model_fixtures.hpp"
#include "support/matrices.hpp"
#include "support/model_fixtures.hpp"
#include "support/test_support.hpp"
#include "text/cat.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::gpu_predict_test {
namespace {

using backend::gpu::GpuContext;
using backend::gpu::GpuForest;
using model::BoostedModel;
using model::IterationRange;
using testing::TreeShape;

using ::tarnvelde::testing::kNaN;

// Compares batch prediction on the GPU with the CPU's margins, byte for byte. A model is flattened
// into a GpuForest, which predicts a matrix in batches using buffer sets kept in its own pool, and
// the same model predicts on the CPU as the reference. The batch and pool tests also look at which
// sets remain in the pool after the calls. The last test goes below the forest interface: it
// submits batches itself, with chosen starting margins and one-leaf trees, to check single
// additions.
const GpuContext& context() {
  auto ctx = GpuContext::global();
  if (!ctx) {
    ADD_FAILURE() << "no GPU context: " << ctx.error().to_string();
    // The function returns a reference, and without a context there is nothing to refer to, so
    // recording the failure is not enough.
    std::abort();
  }
  return **ctx;
}

std::shared_ptr<const GpuForest> forest_of(const BoostedModel& m) {
  auto f = GpuForest::from_model(m);
  EXPECT_TRUE(f) << f.error().to_string();
  // A failed conversion comes back as null after the failure is recorded, so a caller that goes on
  // must check the pointer first.
  return f ? *f : nullptr;
}

BoostedModel random_model(std::uint64_t seed, std::size_t n_trees, TreeShape shape, std::size_t k = 1,
                          std::size_t npt = 1, bool weights = false) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  BoostedModel m(testing::squared_error(), 0.0);
  m.n_features = shape.n_features;
  m.n_outputs = k;
  m.n_targets = k;
  m.num_parallel_tree = npt;
  // The outputs start from different margins, -0.125, 0.125 and 0.375 for three of them, so
  // mixed-up outputs do not cancel out.
  for (std::size_t j = 0; j < k; ++j) m.base_score.push_back(0.25f * static_cast<float>(j) - 0.125f);
  // 0.3 has no exact binary form, so products with it are rounded and a difference in rounding or
  // order can show in the margins.
  const float cycle[] = {1.0f, 0.5f, 0.25f, 0.3f};
  for (std::size_t t = 0; t < n_trees; ++t) m.push_tree(testing::random_tree(g, shape), weights ? cycle[t % 4] : 1.0f);
  // An unweighted model has no weight list at all, which is not the same input as a list of ones.
  if (!weights) m.tree_weights.reset();
  return m;
}

struct ModelCase {
  std::string name;
  // A function and not a model, so each forest is built only when its case runs.
  std::function<BoostedModel()> make;
};

std::vector<ModelCase> model_cases() {
  return {
      {"depth16", [] { return random_model(1, 12, TreeShape{.depth = 16, .expand = 0.25}); }},
      {"depth17",
       [] {
         BoostedModel m = random_model(2, 12, TreeShape{.depth = 16, .expand = 0.25});
         rng::Rng g = rng::Rng::seed_from_u64(99);
         // Only tree 3 is drawn from a deeper shape, so one forest mixes trees with limits of 16
         // and 17 levels.
         m.trees_mut()[3] = testing::random_tree(g, TreeShape{.depth = 17, .expand = 0.2});
         return m;
       }},
      {"categorical", [] { return random_model(3, 20, TreeShape{.depth = 6, .categorical = 0.3}); }},
      {"oblivious", [] { return random_model(4, 20, TreeShape{.depth = 5, .oblivious = true}); }},
      {"vector leaves", [] { return random_model(5, 12, TreeShape{.depth = 6, .vector_size = 3}, 3, 1, true); }},
      {"three outputs, two parallel trees", [] { return random_model(7, 30, TreeShape{.depth = 5}, 3, 2); }},
      {"dart weights", [] { return random_model(8, 17, TreeShape{.depth = 7}, 1, 1, true); }},
  };
}

std::vector<float> gpu_margins(const GpuForest& f, const data::DMatrix& d, const std::optional<IterationRange>& r) {
  auto got = f.predict(d, r);
  EXPECT_TRUE(got) << got.error().to_string();
  // An empty result after a failure makes the caller's comparison fail instead of reading a
  // missing value.
  return got ? got->values : std::vector<float>{};
}

TEST(GpuProbe, ThisAdapterAddsInOrder) {
  const GpuContext& ctx = context();
  std::cout << "GPU adapter: " << ctx.adapter_name << "\n";
  EXPECT_FALSE(ctx.probe_failure) << *ctx.probe_failure;
  // Runs the probe again on the live context besides checking the verdict stored with it; an empty
  // optional means that it found no fault.
  EXPECT_EQ(backend::gpu::probe_float_addition_order(ctx), std::nullopt);
}

TEST(GpuPredict, EveryForestAndRowSourceMatchesTheCpu) {
  for (const ModelCase& mc : model_cases()) {
    const BoostedModel m = mc.make();
    const auto f = forest_of(m);
    ASSERT_TRUE(f);
    const std::uint64_t rounds = m.rounds();
    // A single row, the counts on both sides of 64, and a count that is not a multiple of 64.
    for (std::size_t n : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{1100}}) {
      rng::Rng g = rng::Rng::seed_from_u64(1000 + n);
      const std::vector<float> values = testing::random_rows(g, n, m.n_features);
      // The same values go through three row sources, so a mismatch in only one of them points to
      // how that source is read.
      const data::DMatrix sources[] = {testing::dense_matrix(values, m.n_features, kNaN),
                                       testing::dense_matrix(values, m.n_features, -999.0f),
                                       testing::csr_matrix(values, m.n_features)};
      const char* names[] = {"dense NaN", "dense -999", "csr"};
      for (std::size_t s = 0; s < 3; ++s) {
        // Without a range all trees take part. The other range starts at round 1, so the first
        // round's trees must be skipped.
        for (const std::optional<IterationRange>& range :
             {std::optional<IterationRange>{}, std::optional<IterationRange>{IterationRange::rounds(1, rounds - 1)}}) {
          SCOPED_TRACE(text::cat(mc.name, ", ", names[s], ", ", n, " rows", range ? ", rounds 1.." : ""));
          const auto want = m.predict_margins(data::RowSource::of(sources[s]), range).value().values;
          const auto got = testing::expect_same_at_1_and_8([&] { return gpu_margins(*f, sources[s], range); });
          // Comparing bytes catches a wrong sign of zero or a difference in the last bit, which a
          // tolerance would hide.
          ASSERT_EQ(testing::bytes_of(got), testing::bytes_of(want));
        }
      }
    }
  }
}

TEST(GpuPredict, EdgeValuesInSplits) {
  // Categories {0, 3, 4294967295} go left on feature 0; feature 1 splits at 0.
  BoostedModel m(testing::squared_error(), 0.0);
  m.n_features = 2;
  m.base_score = {0.0f};
  tree::RegTree t = tree::RegTree::single_leaf(2.0f);
  // The largest category, 4294967295, has no exact float; its neighbours are 4294967040 and 2^32.
  // The feature values below include 4294967040 and others beyond the 32-bit range, where a
  // careless conversion could hit a listed category.
  const auto [l, r] = t.expand_node(0, tree::SplitRule::categorical(0, {0, 3, 4294967295u}, false), 0.0f, 1.0f, 0.0f, 1.0f);
  t.expand_node(l, tree::SplitRule::numeric(1, 0.0f, false), 1.0f, 1.0f, 2.0f, 1.0f);
  t.expand_node(r, tree::SplitRule::numeric(1, 0.0f, true), 4.0f, 1.0f, 8.0f, 1.0f);
  m.push_tree(std::move(t), 1.0f);
  m.tree_weights.reset();
  const float f0[] = {3.7f, -1.0f, 5e9f, 3.4e38f, -0.0f, kNaN, 0.5f, 2.0f, 4294967040.0f,
                      std::bit_cast<float>(1u), 3.0f};
  // All of these but NaN lie at or next to the threshold 0. The two zeros compare equal and must
  // go the same way, while the smallest negative subnormal is below 0 and would change sides if it
  // were flushed to zero.
  const float f1[] = {-0.0f, 0.0f, -std::bit_cast<float>(1u), kNaN, 1e-30f, -1e-30f};
  std::vector<float> values;
  // Each value of feature 0 meets each value of feature 1, which makes 11 * 6 = 66 rows.
  for (float a : f0)
    for (float b : f1) values.insert(values.end(), {a, b});
  const data::DMatrix d = testing::dense_matrix(values, 2, kNaN);
  const auto want = m.predict_margins(data::RowSource::of(d), std::nullopt).value().values;
  EXPECT_EQ(testing::bytes_of(gpu_margins(*forest_of(m), d, std::nullopt)), testing::bytes_of(want));
}

TEST(GpuPredict, BatchesOf262144RowsLandInPlace) {
  // 262145 rows: a batch of 262144 and one of a single row, whose margins go
  // to byte 4 x 262144 x 3 of the read-back buffer.
  const BoostedModel m = random_model(21, 9, TreeShape{.depth = 4, .n_features = 2}, 3);
  rng::Rng g = rng::Rng::seed_from_u64(22);
  const std::size_t n = 262145;
  const data::DMatrix d = testing::dense_matrix(testing::random_rows(g, n, 2), 2, kNaN);
  const auto f = forest_of(m);
  const auto want = m.predict_margins(data::RowSource::of(d), std::nullopt).value().values;
  EXPECT_EQ(testing::bytes_of(gpu_margins(*f, d, std::nullopt)), testing::bytes_of(want));
  ASSERT_EQ(f->buffer_pool().size(), 1u);
  // Asks for a single row, so the larger set left by the prediction can serve the request and be
  // inspected here.
  auto set = f->buffer_pool().take(backend::gpu::BatchShape{1, 2, 3, 1});
  ASSERT_TRUE(set);
  // The per-batch buffers stop at the batch limit, while the read-back buffer spans all rows: 4 *
  // 3 * 262145 = 3145740 bytes.
  EXPECT_EQ(set->shape.rows, backend::gpu::kMaxBatchRows);
  EXPECT_EQ(set->readback.size(), 4u * 3u * n);
}

TEST(GpuPredict, BufferSetsAreReusedForNoMoreRows) {
  const BoostedModel m = random_model(31, 5, TreeShape{.depth = 3, .n_features = 3});
  const auto f = forest_of(m);
  rng::Rng g = rng::Rng::seed_from_u64(32);
  const std::vector<float> values = testing::random_rows(g, 200, 3);
  auto rows = [&](std::size_t n) {
    return testing::dense_matrix(std::vector<float>(values.begin(), values.begin() + 3 * n), 3, kNaN);
  };
  // The set made for 100 rows also serves 50. 200 rows do not fit it, so a second set joins the
  // pool, and 150 and 100 rows then fit without a third.
  const std::pair<std::size_t, std::size_t> calls[] = {{100, 1}, {50, 1}, {200, 2}, {150, 2}, {100, 2}};
  for (const auto& [n, pooled] : calls) {
    const data::DMatrix d = rows(n);
    const auto want = m.predict_margins(data::RowSource::of(d), std::nullopt).value().values;
    EXPECT_EQ(testing::bytes_of(gpu_margins(*f, d, std::nullopt)), testing::bytes_of(want)) << n;
    EXPECT_EQ(f->buffer_pool().size(), pooled) << "after " << n << " rows";
  }
}

TEST(GpuPredict, RefusalsAndTreelessModels) {
  const GpuContext& ctx = context();
  // A model without trees: 16-byte buffers, the starting margins back.
  const BoostedModel bare = testing::scalar_model(0, 2);
  const auto f = forest_of(bare);
  ASSERT_TRUE(f);
  // A buffer has a minimum size even when the forest has no content to put in it.
  for (const auto* b : {&f->buffers().nodes, &f->buffers().categories, &f->buffers().leaf_vectors, &f->buffers().trees})
    EXPECT_EQ(b->size(), 16u);
  const data::DMatrix d = testing::dense_matrix({1, 2, 3, 4}, 2, kNaN);
  // Two rows by two outputs, and with no trees to add each margin stays at the starting 0.5.
  EXPECT_EQ(gpu_margins(*f, d, std::nullopt), std::vector<float>(4, 0.5f));

  EXPECT_EQ(GpuForest::from_model(testing::linear_model()).error().to_string(),
            "incompatible model for `model`: gblinear models predict from their linear weights, not the tree forest");

  // A row wider than the storage binding limit, before any buffer is made.
  BoostedModel wide = testing::scalar_model(2);
  // A feature value takes 4 bytes, so this is one feature more than a binding can hold.
  wide.n_features = ctx.limits.storage_binding / 4 + 1;
  // The row stores a single entry, so its huge width costs no host memory.
  const data::DMatrix one = data::DMatrix::from_csr({0, 1}, {0}, {1.0f}, wide.n_features).value();
  const auto fw = forest_of(wide);
  EXPECT_EQ(fw->predict(one, std::nullopt).error().to_string(),
            text::cat("invalid data: a row of ", wide.n_features,
                      " features (or 1 outputs) exceeds the gpu adapter's storage binding limit"));
  // An empty pool shows that the refusal left no buffer set behind.
  EXPECT_EQ(fw->buffer_pool().size(), 0u);
}

// The kernel's additions, a + b, on the native path (soft 0) and on the
// integer path alone (soft 1), against the CPU's.
TEST(GpuAddition, ExactOnBothPathsForEveryKindOfOperand) {
  const GpuContext& ctx = context();
  // Zeros, subnormals, the limits of the normal range, infinities and NaNs, along with values that
  // test rounding near 1. For example, 0x33800000 is 2^-24, half a step above 1, so 1 + 2^-24 is a
  // tie that rounds to the even 1.
  const std::uint32_t special[] = {0x00000000, 0x80000000, 0x00000001, 0x80000001, 0x00000002, 0x007FFFFF, 0x807FFFFF,
                                   0x00800000, 0x80800000, 0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000, 0xFF800000, 0x3F800000,
                                   0xBF800000, 0x33800000, 0x33400000, 0x40000000, 0x7FC00000, 0x7FC12345};
  rng::Rng g = rng::Rng::seed_from_u64(77);
  auto random_bits = [&] {
    switch (g.below(4)) {
      case 0: return static_cast<std::uint32_t>(g.next_u64());
      case 1: return static_cast<std::uint32_t>(g.below(0x800000)) | static_cast<std::uint32_t>(g.below(2) << 31);
      // Covers 0.9375 up to 1.125 with either sign, so sums of opposite signs cancel most of their
      // leading bits.
      case 2: return (0x3F800000u - 0x100000u + static_cast<std::uint32_t>(g.below(0x200000))) | static_cast<std::uint32_t>(g.below(2) << 31);
      // Small normal numbers with exponent fields from 1 to 40, whose differences can fall into
      // the subnormal range.
      default: return static_cast<std::uint32_t>((1 + g.below(40)) << 23 | g.below(0x800000)) | static_cast<std::uint32_t>(g.below(2) << 31);
    }
  };
  std::vector<std::uint32_t> b_values(std::begin(special), std::end(special));
  for (int i = 0; i < 12; ++i) b_values.push_back(random_bits());
  std::vector<float> a(std::size(special) + 20000);
  for (std::size_t i = 0; i < a.size(); ++i)
    a[i] = std::bit_cast<float>(i < std::size(special) ? special[i] : random_bits());

  // One single-leaf tree per b; the tree range picks it.
  BoostedModel m(testing::squared_error(), 0.0);
  m.n_features = 1;
  m.base_score = {0.0f};
  for (std::uint32_t b : b_values) {
    tree::RegTree t = tree::RegTree::single_leaf(1.0f);
    // Writes the bit pattern straight into the leaf, so subnormals and NaNs can serve as operands
    // too.
    t.nodes[0].leaf_value = std::bit_cast<float>(b);
    m.push_tree(std::move(t), 1.0f);
  }
  m.tree_weights.reset();
  const auto f = forest_of(m);
  ASSERT_TRUE(f);
  const std::uint32_t n = static_cast<std::uint32_t>(a.size());
  // Room for all the rows in one batch; the same set then serves each tree on both paths, 64
  // submissions in all.
  auto set = backend::gpu::PredictionBuffers::acquire(*f, backend::gpu::BatchShape{n, 1, 1, n});
  ASSERT_TRUE(set) << set.error().to_string();
  // A single leaf has no split, so the zero row values cannot affect the result.
  const std::vector<std::uint32_t> rows(n, 0);
  std::vector<std::uint32_t> got(n);
  for (std::uint32_t soft : {0u, 1u}) {
    for (std::uint32_t t = 0; t < b_values.size(); ++t) {
      // The tree range from t to t + 1 selects one leaf, and the batch takes the values of a as
      // its starting margins, so each row's result is the single sum a[i] + b.
      const backend::gpu::PredictArgs args{n, 1, 1, t, t + 1, soft, 0, 0};
      ASSERT_TRUE(backend::gpu::submit_prediction_batch(ctx, *set, args, rows, a, 0));
      ASSERT_TRUE(backend::gpu::read_back_buffer(ctx, set->readback, got.data(), n));
      const float b = std::bit_cast<float>(b_values[t]);
      for (std::uint32_t i = 0; i < n; ++i) {
        // The CPU's own float addition is the reference. It is compared by bits below, because ==
        // would not tell 0.0 from -0.0.
        const float want = a[i] + b;
        const std::uint32_t w = std::bit_cast<std::uint32_t>(want);
        if (std::isnan(want)) {
          // NaN operands come back quieted; inf - inf is 0x7FC00000.
          ASSERT_TRUE(std::isnan(std::bit_cast<float>(got[i])) && (got[i] & 0x400000u))
              << std::hex << std::bit_cast<std::uint32_t>(a[i]) << " + " << b_values[t] << " soft " << soft;
        } else {
          ASSERT_EQ(got[i], w) << std::hex << std::bit_cast<std::uint32_t>(a[i]) << " + " << b_values[t] << " soft "
                               << soft;
        }
      }
    }
  }
  // The integer path's own NaN rules.
  const std::vector<float> pair{std::bit_cast<float>(0xFF800000u), std::bit_cast<float>(0x7F800001u)};
  // The larger set is still held by this test, so this request needs a set of its own.
  auto one = backend::gpu::PredictionBuffers::acquire(*f, backend::gpu::BatchShape{2, 1, 1, 2});
  ASSERT_TRUE(one);
  const std::uint32_t inf_tree = 11;  // 0x7F800000
  // The tree number is a position in the table of special values, so this stops the test if a
  // change to the table moves infinity elsewhere.
  ASSERT_EQ(b_values[inf_tree], 0x7F800000u);
  ASSERT_TRUE(backend::gpu::submit_prediction_batch(ctx, *one, {2, 1, 1, inf_tree, inf_tree + 1, 0, 0, 0},
                                                    std::vector<std::uint32_t>(2, 0), pair, 0));
  std::vector<std::uint32_t> nan(2);
  ASSERT_TRUE(backend::gpu::read_back_buffer(ctx, one->readback, nan.data(), 2));
  EXPECT_EQ(nan[0], 0x7FC00000u);  // -inf + inf
  // Setting the quiet bit 0x400000 turns 0x7F800001 into 0x7FC00001, and the low payload bit
  // survives.
  EXPECT_EQ(nan[1], 0x7FC00001u);  // a signalling NaN comes back quiet
}

}  // namespace
}  // namespace tarnvelde::gpu_predict_test

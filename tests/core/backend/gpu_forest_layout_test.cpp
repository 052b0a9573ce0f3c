// The host side of GPU prediction, which needs no device: the model checks,
// the node words with DART weights folded in, the tree records, the batch
// size, the dense row conversion, the CPU preparation of a prediction and
// the pool of prediction buffer sets.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <variant>
#include <vector>

#include "backend/gpu/convert_rows.hpp"
#include "backend/gpu/forest.hpp"
#include "backend/gpu/forest_layout.hpp"
#include "backend/gpu/prediction_buffers.hpp"
#include "backend/gpu/prepare.hpp"
#include "backend/gpu/probe_text.hpp"
#include "data/dmatrix.hpp"
#include "model/model.hpp"
#include "model/model_fixtures.hpp"
#include "support/matrices.hpp"
#include "support/model_fixtures.hpp"
#include "support/test_support.hpp"
#include "text/cat.hpp"
#include "support/float_values.hpp"

namespace tarnvelde {
namespace {

using backend::gpu::BatchShape;
using backend::gpu::ForestLayout;
using backend::gpu::PTree;
using model::BoostedModel;
using testing::TreeShape;

using ::tarnvelde::testing::kNaN;

// Builds a repeatable model: all trees are drawn in turn from one generator, so the same seed and
// shape give the same trees. For vector leaves the caller must pass a k equal to
// shape.vector_size, as nothing here ties the two together. Every output starts at a base score of
// 0.5, and the trees are pushed with weight 1.
BoostedModel random_model(std::uint64_t seed, std::size_t n_trees, TreeShape shape, std::size_t k = 1,
                          std::size_t npt = 1) {
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  BoostedModel m(testing::squared_error(), 0.0);
  m.n_features = shape.n_features;
  m.n_outputs = k;
  m.n_targets = k;
  m.num_parallel_tree = npt;
  m.base_score.assign(k, 0.5f);
  for (std::size_t t = 0; t < n_trees; ++t) m.push_tree(testing::random_tree(g, shape), 1.0f);
  return m;
}

// Collects the w word of every leaf in node order. A leaf is recognised by z holding its own
// index, and that index counts over the nodes of the whole forest, so this needs the full array
// and not one tree's slice. For a scalar leaf, w holds the bits of its value; for a vector leaf,
// the position of its first value in leaf_vectors.
std::vector<std::uint32_t> leaf_words(const std::vector<tree::compact::CompactNode>& nodes) {
  std::vector<std::uint32_t> out;
  for (std::size_t j = 0; j < nodes.size(); ++j)
    if (nodes[j].z == j) out.push_back(nodes[j].w);
  return out;
}

// The model first breaks both rules, having linear weights and a tree with linear leaves, so the
// first message shows which check runs first.
TEST(GpuForestChecks, GblinearComesBeforeLinearLeaves) {
  BoostedModel lin = testing::linear_model();
  rng::Rng g = rng::Rng::seed_from_u64(3);
  lin.push_tree(testing::random_tree(g, TreeShape{.depth = 3, .n_features = 2, .linear = true}), 1.0f);
  EXPECT_EQ(backend::gpu::check_forest_model(lin).error().to_string(),
            "incompatible model for `model`: gblinear models predict from their linear weights, not the tree forest");
  // Without the linear weights only the tree with linear leaves is left to object to, which brings
  // out the second message.
  lin.linear.reset();
  EXPECT_EQ(backend::gpu::check_forest_model(lin).error().to_string(),
            "incompatible model for `model`: `linear_tree` models predict through per-leaf linear models, which the "
            "GPU forest does not hold");
  EXPECT_TRUE(backend::gpu::check_forest_model(testing::scalar_model(3)));
}

TEST(GpuForestLayout, DartWeightsScaleLeavesOnly) {
  BoostedModel m = random_model(11, 4, TreeShape{.depth = 5});
  // The four weights cover an untouched tree, an exact scaling, a NaN that must spread to the
  // leaves, and a factor that rounds.
  m.tree_weights = std::vector<float>{1.0f, 0.5f, kNaN, 0.3f};
  const auto& cf = m.compact_forest();
  const ForestLayout layout = backend::gpu::lay_out_forest(m);
  ASSERT_EQ(layout.nodes.size(), cf.nodes.size());
  for (std::size_t t = 0; t < 4; ++t) {
    const std::size_t begin = cf.trees[t].root;
    // A tree's nodes run from its root up to the root of the next tree; the last tree ends with
    // the array.
    const std::size_t end = t + 1 < 4 ? cf.trees[t + 1].root : cf.nodes.size();
    const float w = (*m.tree_weights)[t];
    for (std::size_t j = begin; j < end; ++j) {
      SCOPED_TRACE(text::cat("tree ", t, " node ", j));
      const auto& want = cf.nodes[j];
      const auto& got = layout.nodes[j];
      EXPECT_EQ(got.x, want.x);
      EXPECT_EQ(got.y, want.y);
      EXPECT_EQ(got.z, want.z);
      if (want.z != j || w == 1.0f) {
        EXPECT_EQ(got.w, want.w);  // splits keep their flags; weight-1 leaves their bits
      } else {
        // The product is compared by its bits, since a NaN never equals itself as a float. The
        // layout has to round exactly as this single float multiplication does for the 0.3 tree to
        // match.
        const float product = std::bit_cast<float>(want.w) * w;
        EXPECT_EQ(got.w, std::bit_cast<std::uint32_t>(product));
        if (t == 2) {
          EXPECT_TRUE(std::isnan(std::bit_cast<float>(got.w)));
        }
      }
    }
  }
}

TEST(GpuForestLayout, VectorLeavesWeighedPerValue) {
  BoostedModel m = random_model(12, 3, TreeShape{.depth = 4, .vector_size = 3}, 3);
  m.tree_weights = std::vector<float>{1.0f, 0.5f, 1.0f};
  const auto& cf = m.compact_forest();
  const ForestLayout layout = backend::gpu::lay_out_forest(m);
  // For vector leaves w is a position and not a value, so scaling it would point the leaf at other
  // data. It must stay as it was, and the weight goes into leaf_vectors instead.
  EXPECT_EQ(leaf_words(layout.nodes), leaf_words(cf.nodes));
  ASSERT_EQ(layout.leaf_vectors.size(), cf.leaf_vectors.size());
  const std::size_t begin = cf.trees[1].root;
  const std::size_t end = cf.trees[2].root;
  std::vector<bool> halved(cf.leaf_vectors.size(), false);
  // Marks the values owned by the leaves of tree 1, the one with weight 0.5. A leaf whose w is 6
  // marks entries 6, 7 and 8.
  for (std::size_t j = begin; j < end; ++j)
    if (cf.nodes[j].z == j)
      for (std::size_t i = 0; i < 3; ++i) halved[cf.nodes[j].w + i] = true;
  for (std::size_t i = 0; i < halved.size(); ++i) {
    const float want = halved[i] ? cf.leaf_vectors[i] * 0.5f : cf.leaf_vectors[i];
    EXPECT_EQ(std::bit_cast<std::uint32_t>(layout.leaf_vectors[i]), std::bit_cast<std::uint32_t>(want)) << i;
  }
  // A vector tree feeds all outputs at once, so its record names output 0 and sets the vector
  // flag.
  for (const PTree& p : layout.trees) {
    EXPECT_EQ(p.output, 0u);
    EXPECT_EQ(p.vector, 1u);
  }
}

TEST(GpuForestLayout, TreeRecordsFollowTheRoundOrder) {
  const BoostedModel m = testing::scalar_model(8, 3, 2);
  const ForestLayout layout = backend::gpu::lay_out_forest(m);
  // With 3 outputs and 2 parallel trees, tree t belongs to output (t / 2) % 3: tree 5 gives 2, and
  // tree 6 starts the next round at 0. Eight trees are not a whole number of rounds, so a cut-off
  // round is covered too.
  const std::uint32_t outputs[] = {0, 0, 1, 1, 2, 2, 0, 0};
  ASSERT_EQ(layout.trees.size(), 8u);
  for (std::size_t t = 0; t < 8; ++t) {
    // The root is a position in the node array of the whole forest, not one within the tree.
    EXPECT_EQ(layout.trees[t], (PTree{m.compact_forest().trees[t].root, outputs[t], 0, 0})) << t;
  }
  // No trees: nothing to upload (each buffer becomes 16 zero bytes).
  const ForestLayout empty = backend::gpu::lay_out_forest(testing::scalar_model(0));
  EXPECT_TRUE(empty.nodes.empty() && empty.leaf_vectors.empty() && empty.trees.empty());
}

TEST(GpuBatchRows, BothRowsAndMarginsFitTheBinding) {
  struct Case {
    std::uint64_t limit;
    std::size_t n, cols, k, want;
  };
  // The limit is in bytes and a value takes 4, so the result is limit / 4 divided by the larger of
  // cols and k, and at most n. A limit of 7 bytes holds one word and so one row, while 3 bytes
  // hold none. With no columns the margins alone decide, without a division by zero. A result of 0
  // means that not even one row fits.
  const Case cases[] = {
      {134217728, 1000000, 28, 1, 1000000},       // every row fits
      {134217728, 2000000, 28, 1, 1198372},       // 33554432 words / 28
      {134217728, 2000000, 2, 100, 335544},       // the margins bind
      {134217728, 10, 0, 1, 10},                  // no columns
      {134217728, 10, 33554433, 1, 0},            // one row is too wide
      {134217728, 10, 1, 33554433, 0},            // one row's outputs are too many
      {7, 10, 1, 1, 1},
      {3, 10, 1, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backend::gpu::prediction_batch_rows(c.limit, c.n, c.cols, c.k), c.want)
        << c.limit << " " << c.n << " " << c.cols << " " << c.k;
  }
}

TEST(GpuConvertRows, MissingValuesBecomeNaN) {
  // A NaN with payload bits and its quiet bit clear. Arithmetic on it may change those bits, so
  // the test compares words and not floats.
  const float payload = std::bit_cast<float>(0x7FA00001u);
  // Dense with a NaN marker: a block copy, payloads kept.
  {
    const data::DMatrix d = testing::dense_matrix({1.0f, payload, -0.0f, 2.5f}, 2, kNaN);
    // The length of the output sets how many rows are converted: two words at two columns are one
    // row, and the second argument names the first row. Starting at row 1 therefore gives -0.0 and
    // 2.5.
    std::vector<std::uint32_t> out(2);
    backend::gpu::convert_rows_chunk(d, 1, out);
    EXPECT_EQ(out, (std::vector<std::uint32_t>{0x80000000u, std::bit_cast<std::uint32_t>(2.5f)}));
    backend::gpu::convert_rows_chunk(d, 0, out);
    EXPECT_EQ(out[1], 0x7FA00001u);
  }
  // A -999 marker and CSR absent cells: NaN, written 0x7FC00000; the
  // parallel conversion of many rows gives the serial one's words.
  rng::Rng g = rng::Rng::seed_from_u64(5);
  const std::vector<float> values = testing::random_rows(g, 1000, 7, 0.2);
  std::vector<std::uint32_t> want(values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    want[i] = std::isnan(values[i]) ? 0x7FC00000u : std::bit_cast<std::uint32_t>(values[i]);
  for (const data::DMatrix& d : {testing::dense_matrix(values, 7, -999.0f), testing::csr_matrix(values, 7)}) {
    // Missing cells must come out as one fixed NaN pattern here, since the marker and the absent
    // cell leave no payload to keep.
    const auto got = testing::expect_same_at_1_and_8([&] {
      std::vector<std::uint32_t> out(values.size());
      backend::gpu::convert_rows_chunk(d, 0, out);
      return out;
    });
    EXPECT_EQ(got, want);
    std::vector<std::uint32_t> tail(7 * 3);
    // A chunk that starts inside the matrix must equal the same part of the full result: rows 997
    // to 999 are the last 21 words.
    backend::gpu::convert_rows_chunk(d, 997, tail);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), want.end() - 21));
  }
}

// Preparation ends in one of three ways: a GpuPlan for the device, a finished PredictionMatrix
// when no device work is needed, or an error. The variant has to be checked before std::get, which
// throws on the wrong alternative.
TEST(GpuPrepare, CpuResultsRangesAndRefusals) {
  using backend::gpu::GpuPlan;
  using backend::gpu::prepare_gpu_prediction;
  const BoostedModel m = testing::scalar_model(6, 3);
  rng::Rng g = rng::Rng::seed_from_u64(8);
  data::DMatrix d = testing::dense_matrix(testing::random_rows(g, 5, 2), 2, kNaN);

  // Six trees over 3 outputs make two rounds of 3, so round 1 alone is trees 3 up to but not
  // including 6. The margins hold 5 rows x 3 outputs = 15 values, all at the base score.
  auto plan = prepare_gpu_prediction(m, d, model::IterationRange::rounds(1, 2)).value();
  ASSERT_TRUE(std::holds_alternative<GpuPlan>(plan));
  EXPECT_EQ(std::get<GpuPlan>(plan).tree_begin, 3u);
  EXPECT_EQ(std::get<GpuPlan>(plan).tree_end, 6u);
  EXPECT_EQ(std::get<GpuPlan>(plan).margins, std::vector<float>(15, 0.5f));

  // No trees in the range: the starting margins, no GPU plan. (A matrix
  // always has rows.)
  auto none = prepare_gpu_prediction(m, d, model::IterationRange::rounds(1, 1)).value();
  ASSERT_TRUE(std::holds_alternative<model::PredictionMatrix>(none));
  EXPECT_EQ(std::get<model::PredictionMatrix>(none).values, std::vector<float>(15, 0.5f));

  // A shrunk model is predicted on the CPU.
  BoostedModel shrunk = testing::scalar_model(4);
  shrunk.shrinkage = model::Shrinkage{{1.0, 0.5, 0.25, 0.5}, {0.5f}};
  auto cpu_r = prepare_gpu_prediction(shrunk, d, std::nullopt);
  ASSERT_TRUE(cpu_r) << cpu_r.error().to_string();
  auto cpu = *cpu_r;
  ASSERT_TRUE(std::holds_alternative<model::PredictionMatrix>(cpu));
  // Compared as bytes, so that even a different sign of zero would show against the plain CPU
  // prediction.
  EXPECT_EQ(testing::bytes_of(std::get<model::PredictionMatrix>(cpu).values),
            testing::bytes_of(shrunk.predict_margins(data::RowSource::of(d), std::nullopt).value().values));

  // Base margins: one per row is repeated over the outputs; 2 x rows is refused.
  auto one = data::DMatrix::set_base_margin(d, std::vector<float>{1, 2, 3, 4, 5}).value();
  // Margins are stored row by row, so with 3 outputs index 3 is the first output of row 1, whose
  // base margin is 2.
  EXPECT_EQ(std::get<GpuPlan>(prepare_gpu_prediction(m, one, std::nullopt).value()).margins[3], 2.0f);
  auto two = data::DMatrix::set_base_margin(d, std::vector<float>(10, 1.0f)).value();
  EXPECT_EQ(prepare_gpu_prediction(m, two, std::nullopt).error().to_string(),
            "dimension mismatch: prediction base_margin length (expected 15, got 10)");
  EXPECT_EQ(prepare_gpu_prediction(m, d, model::IterationRange::rounds(0, 3)).error().to_string(),
            "incompatible model for `iterations`: 0..3 is out of range for a model with 2 iterations");

  // A dense copy above 2^30 values.
  BoostedModel wide = testing::scalar_model(1);
  wide.n_features = 32768;
  // 65537 equal offsets describe 65536 rows without a stored value, so the matrix itself stays
  // small. Its dense copy would have 2^16 * 2^15 = 2^31 values, or 8 GiB, and has to be refused
  // before it is allocated.
  const data::DMatrix big = data::DMatrix::from_csr(std::vector<std::uint64_t>(65537, 0), {}, {}, 32768).value();
  EXPECT_EQ(prepare_gpu_prediction(wide, big, std::nullopt).error().to_string(),
            "invalid data: GPU prediction needs a dense row copy (65536 rows x 32768 features) that exceeds 4 GiB");
}

// A pooled set can serve a request when its columns and outputs are equal and its rows and total
// are at least as large as those asked for.
TEST(GpuBufferPool, FirstFittingSetAndAtMostEight) {
  backend::gpu::PredictionBufferPool pool;
  auto set = [](std::uint64_t rows, std::uint64_t total) {
    backend::gpu::PredictionBuffers s;
    s.shape = BatchShape{rows, 4, 2, total};
    return s;
  };
  pool.put(set(100, 100));
  pool.put(set(50, 500));
  pool.put(set(200, 200));
  EXPECT_FALSE(pool.take(BatchShape{100, 5, 2, 100}));  // other columns
  EXPECT_FALSE(pool.take(BatchShape{100, 4, 3, 100}));  // other outputs
  EXPECT_FALSE(pool.take(BatchShape{300, 4, 2, 100}));  // more rows
  // The first set has the rows but a total of 100, below 150; the second has the total but 50
  // rows, below 60. Only the third meets both.
  auto got = pool.take(BatchShape{60, 4, 2, 150});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->shape.rows, 200u);  // the first that serves; the last moves into its place
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool.take(BatchShape{10, 4, 2, 10})->shape.rows, 100u);
  // One set is left after the two takes, so ten more would make 11; the pool stays at its cap
  // instead.
  for (int i = 0; i < 10; ++i) pool.put(set(1, 1));
  EXPECT_EQ(pool.size(), backend::gpu::kPooledSets);
}

// 2^-20 is about 9.5e-7, which must be written out without an exponent and with just enough digits
// to give the same float back.
TEST(GpuProbeText, SumsInShortestPositionalForm) {
  // A GPU that adds the sixteen 2^-24 first sums the chain to 2^-20; -0.0
  // differs from +0.0 by its bits.
  EXPECT_EQ(backend::gpu::reassociation_text("Some GPU", std::ldexp(1.0f, -20), 0.0f),
            "the adapter Some GPU reassociates float additions (a probe summed to 0.0000009536743 instead of 0); its "
            "predictions could differ from the CPU's");
  // As floats -0.0 and 0.0 compare equal, so the text has to keep the sign or it would read "0
  // instead of 0".
  EXPECT_EQ(backend::gpu::reassociation_text("x", -0.0f, 0.0f),
            "the adapter x reassociates float additions (a probe summed to -0 instead of 0); its predictions could "
            "differ from the CPU's");
}

}  // namespace
}  // namespace tarnvelde

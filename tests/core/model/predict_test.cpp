// Batch, single-row and leaf prediction of whole models: every route (row
// path, 16-row groups, heap, lockstep, per-lane, level path, per-row folds,
// Wide lookups) against a reference that walks each row through the RegTrees one
// tree at a time, bit for bit, at 1 and 8 workers.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "data/dmatrix.hpp"
#include "model/model.hpp"
#include "model/row_blocks.hpp"
#include "objective/choice.hpp"
#include "support/matrices.hpp"
#include "support/model_fixtures.hpp"
#include "support/test_support.hpp"
#include "support/float_values.hpp"

namespace tarnvelde {
namespace {

using model::BoostedModel;
using model::IterationRange;
using objective::ObjectiveId;
using objective::ObjectiveSpec;
using testing::TreeShape;

using ::tarnvelde::testing::kNaN;

// Gives each output its own starting score, so that a mix-up of outputs shows in the result: three
// outputs start at -0.125, 0.125 and 0.375. These are exact in binary and bring no rounding of
// their own.
BoostedModel empty_model(std::size_t n_features, std::size_t k, std::size_t npt,
                         ObjectiveSpec spec = ObjectiveSpec::stored("test")) {
  BoostedModel m(std::move(spec), 0.0);
  m.n_features = n_features;
  m.n_outputs = k;
  m.num_parallel_tree = npt;
  m.base_score.assign(k, 0.0f);
  for (std::size_t j = 0; j < k; ++j) m.base_score[j] = 0.25f * static_cast<float>(j) - 0.125f;
  return m;
}

// `n_trees` trees of `shape`, weights cycling through 1, 0.5, 0.25 (or none).
BoostedModel forest(std::uint64_t seed, std::size_t n_trees, TreeShape shape, std::size_t k = 1,
                    std::size_t npt = 1, bool weights = true) {
  // The generator is seeded here and drawn from in tree order, so a given seed and shape yield the
  // same forest on each call.
  rng::Rng g = rng::Rng::seed_from_u64(seed);
  BoostedModel m = empty_model(shape.n_features, k, npt);
  const float cycle[] = {1.0f, 0.5f, 0.25f};
  for (std::size_t t = 0; t < n_trees; ++t) {
    m.push_tree(testing::random_tree(g, shape), weights ? cycle[t % 3] : 1.0f);
  }
  // Dropping the record differs from storing ones: the model then has no weights at all, and
  // prediction has to cope with their absence.
  if (!weights) m.tree_weights.reset();
  return m;
}

// The model is built through a function, so each one comes into being only when the test loop
// reaches its case.
struct ModelCase {
  std::string name;
  std::function<BoostedModel()> make;
};

std::vector<ModelCase> model_cases() {
  std::vector<ModelCase> cases;
  cases.push_back({"depth16", [] { return forest(1, 20, TreeShape{.depth = 16, .expand = 0.25}); }});
  // One deeper tree sits among shallower ones, so a route picked for the forest as a whole has to
  // hold for its deepest member too. The replacement keeps the weight of slot 3, which is 1
  // because 3 % 3 is 0.
  cases.push_back({"depth17", [] {
                     BoostedModel m = forest(2, 20, TreeShape{.depth = 16, .expand = 0.25});
                     rng::Rng g = rng::Rng::seed_from_u64(99);
                     m.trees_mut()[3] = testing::random_tree(g, TreeShape{.depth = 17, .expand = 0.2});
                     return m;
                   }});
  cases.push_back({"categorical", [] { return forest(3, 20, TreeShape{.depth = 6, .categorical = 0.3}); }});
  // Slot 17 is replaced by an ordinary tree, so the forest is almost but not wholly oblivious. A
  // route that judged it by its first trees would give wrong margins for this one.
  cases.push_back({"oblivious", [] {
                     BoostedModel m = forest(4, 20, TreeShape{.depth = 5, .oblivious = true});
                     rng::Rng g = rng::Rng::seed_from_u64(7);
                     m.trees_mut()[17] = testing::random_tree(g, TreeShape{.depth = 5});
                     return m;
                   }});
  // Here a leaf holds three values, one per output, so a single tree adds to the whole row of
  // margins. In the multi-output case below, the trees are scalar and take turns over the outputs.
  cases.push_back({"vector", [] {
                     return forest(5, 12, TreeShape{.depth = 6, .vector_size = 3}, 3, 1);
                   }});
  cases.push_back({"linear", [] { return forest(6, 10, TreeShape{.depth = 4, .linear = true}); }});
  // The 30 trees form five whole rounds of 3 outputs times 2 parallel trees; a count that left a
  // round incomplete would not fit the model's layout.
  cases.push_back({"multi-output", [] { return forest(7, 30, TreeShape{.depth = 5}, 3, 2); }});
  cases.push_back({"unweighted", [] { return forest(8, 17, TreeShape{.depth = 7}, 1, 1, false); }});
  // Heap-form trees of depth 1, and nearly complete ones over rows wide
  // enough that a chunk of the walk holds fewer than 128 rows.
  cases.push_back({"stumps", [] { return forest(10, 21, TreeShape{.depth = 1}); }});
  cases.push_back({"wide rows", [] { return forest(11, 9, TreeShape{.depth = 8, .n_features = 600, .expand = 0.9}); }});
  cases.push_back({"gblinear", [] {
                     BoostedModel m = empty_model(8, 2, 1);
                     model::LinearModel lin;
                     rng::Rng g = rng::Rng::seed_from_u64(9);
                     // Sixteen weights are 8 features times 2 outputs, stored feature by feature:
                     // the weight of feature 3 for output 1 is at 3 * 2 + 1 = 7. The reference
                     // reads them in the same layout.
                     for (int i = 0; i < 16; ++i) lin.weights.push_back(static_cast<float>(g.next_f64() - 0.5));
                     lin.bias = {0.5f, -0.25f};
                     m.linear = std::move(lin);
                     return m;
                   }});
  return cases;
}

// The reference margins of a model without a shrinkage record.
std::vector<float> reference(const BoostedModel& m, std::span<const float> rows) {
  // Works for whole rows only, as the row count comes from dividing the cell count by the model's
  // feature count. The trees or linear weights are then added in a fixed order, because float sums
  // depend on order and the tests compare bits.
  const std::size_t n = rows.size() / m.n_features;
  std::vector<float> start = testing::repeat_base(m, n);
  if (m.linear) {
    const std::size_t k = m.n_outputs;
    for (std::size_t r = 0; r < n; ++r) {
      // The bias goes in before the feature terms. Adding it last would give the same sum on paper
      // but could differ in the last bit.
      for (std::size_t j = 0; j < k; ++j) start[r * k + j] = start[r * k + j] + m.linear->bias[j];
      for (std::size_t f = 0; f < m.n_features; ++f) {
        const float x = rows[r * m.n_features + f];
        // A missing value adds nothing. Multiplying it in would turn the margins of the whole row
        // into NaN.
        if (std::isnan(x)) continue;
        for (std::size_t j = 0; j < k; ++j) {
          const float p = m.linear->weights[f * k + j] * x;
          start[r * k + j] = p + start[r * k + j];
        }
      }
    }
    return start;
  }
  return testing::reference_margins(m, rows, std::move(start), 0, m.trees().size(),
                                    [&](std::size_t t) { return m.tree_weight(t); });
}

enum class Source { DenseBlock, MatrixNaN, MatrixMarker, Csr };

// One set of rows in the form a test asks for. The plain values are kept in each case, and the
// matrix stays empty for the dense block, which is how source_of tells the two apart.
struct Rows {
  std::vector<float> values;  // NaN missing
  std::optional<data::DMatrix> matrix;
};

Rows make_rows(Source source, std::span<const float> values, std::size_t n_cols) {
  Rows out;
  out.values.assign(values.begin(), values.end());
  switch (source) {
    case Source::DenseBlock:
      break;
    case Source::MatrixNaN:
      out.matrix = testing::dense_matrix(out.values, n_cols, kNaN);
      break;
    case Source::MatrixMarker:
      // The same cells as in the NaN matrix, but with -999 as the missing marker, so the predictor
      // must recognise a missing cell by the matrix's own marker.
      out.matrix = testing::dense_matrix(out.values, n_cols, -999.0f);
      break;
    case Source::Csr:
      out.matrix = testing::csr_matrix(out.values, n_cols);
      break;
  }
  return out;
}

data::RowSource source_of(const Rows& rows, std::size_t n_cols) {
  if (rows.matrix) return data::RowSource::of(*rows.matrix);
  return data::RowSource::of(data::DenseBlock{rows.values, n_cols});
}

TEST(PredictRoutes, EveryModelAndRowSourceMatchesTheTreeByTreeWalk) {
  const Source sources[] = {Source::DenseBlock, Source::MatrixNaN, Source::MatrixMarker, Source::Csr};
  const char* source_names[] = {"dense block", "matrix NaN", "matrix -999", "csr"};
  for (const ModelCase& mc : model_cases()) {
    const BoostedModel m = mc.make();
    // 15, 16 and 17 rows lie just below, at and just above one 16-row group; 257 is sixteen groups
    // and one row over, and 1100 is 68 groups with 12 rows left.
    for (std::size_t n : {std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{257}, std::size_t{1100}}) {
      rng::Rng g = rng::Rng::seed_from_u64(1000 + n);
      const std::vector<float> values = testing::random_rows(g, n, m.n_features);
      // Computed once per row count and shared by the four sources, so the sources are also held
      // to agreeing with one another.
      const std::vector<float> expected = reference(m, values);
      for (std::size_t s = 0; s < 4; ++s) {
        SCOPED_TRACE(mc.name + ", " + source_names[s] + ", " + std::to_string(n) + " rows");
        const Rows rows = make_rows(sources[s], values, m.n_features);
        const std::vector<float> got = testing::expect_same_at_1_and_8([&] {
          return m.predict_margins(source_of(rows, m.n_features), std::nullopt).value().values;
        });
        // Bytes are compared instead of floats because == would let 0.0 pass for -0.0 and would
        // reject two equal NaNs.
        ASSERT_EQ(testing::bytes_of(got), testing::bytes_of(expected));
      }
      // One row at a time: the same bits, all outputs and one output alone.
      const std::size_t k = m.n_outputs;
      std::vector<float> out(k);
      for (std::size_t r = 0; r < std::min<std::size_t>(n, 40); ++r) {
        std::span<const float> row(values.data() + r * m.n_features, m.n_features);
        const auto range = m.check_row(row, std::nullopt).value();
        // The buffer is not cleared between rows, so the call must overwrite it with complete
        // margins, base score included. If it added to what was there, the second row would
        // already fail.
        m.predict_row_range(row, range.begin, range.end, 0, k, out);
        ASSERT_EQ(0, std::memcmp(out.data(), expected.data() + r * k, k * sizeof(float)))
            << mc.name << " row " << r;
        if (k > 1 && !m.linear) {
          float one = 0.0f;
          // Asks for outputs 1 up to but not including 2. The result lands at index 0 of the
          // one-element span, so the buffer is indexed from the first requested output, not from
          // output 0.
          m.predict_row_range(row, range.begin, range.end, 1, 2, std::span<float>(&one, 1));
          ASSERT_EQ(std::bit_cast<std::uint32_t>(one), std::bit_cast<std::uint32_t>(expected[r * k + 1]))
              << mc.name << " row " << r;
        }
      }
    }
  }
}

TEST(PredictRoutes, CsrOwnedAndWideAgreeWithDenseRows) {
  // 4096 columns keep the CSR matrix row-major; 4097 make it Wide.
  for (std::size_t cols : {std::size_t{4096}, std::size_t{4097}}) {
    SCOPED_TRACE(cols);
    BoostedModel m = forest(11, 25, TreeShape{.depth = 8, .n_features = 40, .categorical = 0.1});
    // The trees were grown over 40 features, and only afterwards is the model widened. They
    // therefore split on the first 40 columns alone, while the row width decides the storage.
    m.n_features = cols;
    rng::Rng g = rng::Rng::seed_from_u64(12);
    const std::size_t n = 40;
    // Columns from 40 on stay NaN, which keeps the matrix sparse despite its width; among the
    // first 40, about one cell in ten is missing as well.
    std::vector<float> values(n * cols, kNaN);
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t c = 0; c < 40; ++c) values[r * cols + c] = g.below(10) ? testing::grid_value(g) : kNaN;
    const std::vector<float> expected = reference(m, values);
    const Rows rows = make_rows(Source::Csr, values, cols);
    // Selecting rows makes a new matrix that owns its rows, once with the first 5 and once with
    // all 40. The model has one output, so the first `take` expected values are exactly the
    // margins of those rows.
    for (std::size_t take : {std::size_t{5}, n}) {
      data::DMatrix sub = rows.matrix->select_rows(std::vector<std::uint64_t>(
                                                        [&] {
                                                          std::vector<std::uint64_t> v;
                                                          for (std::uint64_t i = 0; i < take; ++i) v.push_back(i);
                                                          return v;
                                                        }()))
                              .value();
      const auto got = m.predict_margins(data::RowSource::of(sub), std::nullopt).value().values;
      ASSERT_EQ(testing::bytes_of(got),
                testing::bytes_of(std::vector<float>(expected.begin(), expected.begin() + take)));
    }
  }
}

TEST(PredictRoutes, BaseMarginsReplaceTheBaseScore) {
  BoostedModel m = forest(13, 9, TreeShape{.depth = 5}, 3, 1);
  rng::Rng g = rng::Rng::seed_from_u64(14);
  const std::size_t n = 20;
  const std::vector<float> values = testing::random_rows(g, n, m.n_features);
  // A base margin may have one value per row, spread over the three outputs, or one per cell. For
  // row 2, output 1, the first form gives per_row[2] = 0.2 and the second per_cell[7] = -0.07.
  std::vector<float> per_row(n), per_cell(n * 3);
  for (std::size_t i = 0; i < n; ++i) per_row[i] = 0.1f * static_cast<float>(i);
  for (std::size_t i = 0; i < n * 3; ++i) per_cell[i] = -0.01f * static_cast<float>(i);
  for (const auto& bm : {per_row, per_cell}) {
    data::DMatrix d = data::DMatrix::from_dense(values, n, m.n_features, kNaN).value();
    d = data::DMatrix::set_base_margin(std::move(d), bm).value();
    // The reference starts from the margins alone. The model's base score is not zero, so adding
    // it on top of them would break the comparison.
    std::vector<float> start(n * 3);
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t j = 0; j < 3; ++j) start[r * 3 + j] = bm.size() == n ? bm[r] : bm[r * 3 + j];
    const auto expected = testing::reference_margins(m, values, start, 0, m.trees().size(),
                                                     [&](std::size_t t) { return m.tree_weight(t); });
    EXPECT_EQ(testing::bytes_of(m.predict_margins(data::RowSource::of(d), std::nullopt).value().values),
              testing::bytes_of(expected));
  }
}

TEST(PredictRoutes, ZeroRowsAndTreelessModels) {
  BoostedModel m = forest(15, 4, TreeShape{.depth = 3}, 2, 2);
  const std::vector<float> none;
  // An empty batch is a success, not an error, and still reports the model's width so that callers
  // can rely on the shape.
  const auto empty = m.predict_margins(data::RowSource::of(data::DenseBlock{none, m.n_features}), std::nullopt).value();
  EXPECT_EQ(empty.n_rows, 0u);
  EXPECT_EQ(empty.width, 2u);
  EXPECT_TRUE(empty.values.empty());

  BoostedModel bare = empty_model(3, 2, 1);
  // Six values over three columns are two rows. Without trees, each row is just the base score,
  // -0.125 and 0.125.
  const std::vector<float> row{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  const auto got = bare.predict_margins(data::RowSource::of(data::DenseBlock{row, 3}), std::nullopt).value();
  EXPECT_EQ(got.values, (std::vector<float>{-0.125f, 0.125f, -0.125f, 0.125f}));
}

TEST(PredictRoutes, ThresholdValuesGoRightInBothStoredOrientations) {
  for (bool default_left : {true, false}) {
    BoostedModel m = empty_model(1, 1, 1);
    tree::RegTree t = tree::RegTree::single_leaf(2.0f);
    t.expand_node(0, tree::SplitRule::numeric(0, 1.0f, default_left), -1.0f, 1.0f, 1.0f, 1.0f);
    m.push_tree(std::move(t), 1.0f);
    m.base_score = {0.0f};
    // The split is at 1. A value equal to it goes right, the next float below goes left, NaN
    // follows the default direction, and -0.0 is an ordinary value that goes left. Only the NaN
    // row may change when the default flips.
    const std::vector<float> rows{1.0f, std::nextafter(1.0f, 0.0f), kNaN, -0.0f};
    std::vector<float> many;
    for (int i = 0; i < 8; ++i) many.insert(many.end(), rows.begin(), rows.end());  // 32 rows: lane groups
    const float missing = default_left ? -1.0f : 1.0f;
    // The four rows alone are too few for a 16-row group, while 32 rows fill two, so both the row
    // path and the grouped path meet each kind of value.
    for (const std::vector<float>* vs : std::initializer_list<const std::vector<float>*>{&rows, &many}) {
      const auto got = m.predict_margins(data::RowSource::of(data::DenseBlock{*vs, 1}), std::nullopt).value().values;
      for (std::size_t i = 0; i < got.size(); ++i) {
        const float want[] = {1.0f, -1.0f, missing, -1.0f};
        EXPECT_EQ(got[i], want[i % 4]) << "default_left " << default_left << " row " << i;
      }
    }
  }
}

TEST(PredictRoutes, DartMasksWeighDroppedTreesZero) {
  const BoostedModel m = forest(16, 12, TreeShape{.depth = 6, .categorical = 0.2});
  rng::Rng g = rng::Rng::seed_from_u64(17);
  const std::size_t n = 300;
  const std::vector<float> values = testing::random_rows(g, n, m.n_features);
  const data::RowSource rows = data::RowSource::of(data::DenseBlock{values, m.n_features});
  // Trees 1, 4 and 5 are dropped. The mask ends after tree 6, and trees 7 to 11, which lie beyond
  // it, keep their own weights.
  const std::vector<std::uint8_t> dropped{0, 1, 0, 0, 1, 1, 0};  // shorter than the model
  // The call adds tree outputs to whatever the buffer holds, so the caller must put in the base
  // scores first.
  std::vector<float> got = testing::repeat_base(m, n);
  model::predict_row_blocks_dart(m, rows, got, m.trees().size(), dropped);
  const auto expected = testing::reference_margins(m, values, testing::repeat_base(m, n), 0, m.trees().size(),
                                                   [&](std::size_t t) {
                                                     return t < dropped.size() && dropped[t] ? 0.0f : m.tree_weight(t);
                                                   });
  EXPECT_EQ(testing::bytes_of(got), testing::bytes_of(expected));

  // With all twelve trees dropped, the starting values must come back unchanged.
  std::vector<float> all(n, 0.75f);
  model::predict_row_blocks_dart(m, rows, all, m.trees().size(), std::vector<std::uint8_t>(12, 1));
  EXPECT_EQ(all, std::vector<float>(n, 0.75f));
}

// A shrunk model: factors per round, weights and intercepts folded.
BoostedModel shrunk_model(bool linear_leaves) {
  // Built without weights because the folded ones replace them below.
  BoostedModel m = forest(18, 8, TreeShape{.depth = 5, .linear = linear_leaves}, 1, 1, false);
  model::Shrinkage s;
  s.factors = {1.0, 0.9, 0.8, 1.0, 0.7, 0.6, 0.5, 0.95};
  s.base_score = {0.75f};
  // The folding reads the factors, so it has to run before the record is moved into the model. The
  // model then carries both forms: folded weights and intercepts for the full eight rounds, and
  // the record with the original 0.75 for replaying fewer.
  const auto folded = s.effective_weights(8, 1);
  m.tree_weights = folded.weights;
  m.base_score = folded.intercepts;
  m.shrinkage = std::move(s);
  return m;
}

// Round-by-round replay: rescale in f64, then the round's raw outputs.
std::vector<float> replay(const BoostedModel& m, std::span<const float> rows, std::vector<float> start,
                          std::size_t rounds) {
  const std::size_t n = rows.size() / m.n_features;
  for (std::size_t r = 0; r < n; ++r) {
    std::span<const float> row = rows.subspan(r * m.n_features, m.n_features);
    for (std::size_t k = 0; k < rounds; ++k) {
      const double f = m.shrinkage->factors[k];
      // The product is taken in double and rounded back to float in each round. Multiplying the
      // factors together first would round less often and give other bits.
      if (f != 1.0) start[r] = static_cast<float>(static_cast<double>(start[r]) * f);
      start[r] = start[r] + m.trees()[k].predict_values(row);
    }
  }
  return start;
}

TEST(PredictShrunk, RoundsReplayedWithRescalingOnEveryRoute) {
  for (bool linear_leaves : {false, true}) {
    const BoostedModel m = shrunk_model(linear_leaves);
    for (std::size_t n : {std::size_t{7}, std::size_t{300}, std::size_t{1100}}) {
      SCOPED_TRACE(std::to_string(n) + (linear_leaves ? " linear" : ""));
      rng::Rng g = rng::Rng::seed_from_u64(19 + n);
      const std::vector<float> values = testing::random_rows(g, n, m.n_features);
      const data::RowSource rows = data::RowSource::of(data::DenseBlock{values, m.n_features});
      // Eight rounds are the whole model, five stop early, and zero must return the starting 0.75.
      // For five rounds the folded weights are of no use, since they already contain the factors
      // of rounds 5 to 7.
      for (std::uint64_t k : {std::uint64_t{8}, std::uint64_t{5}, std::uint64_t{0}}) {
        const auto got = testing::expect_same_at_1_and_8(
            [&] { return m.predict_margins(rows, IterationRange::rounds(0, k)).value().values; });
        ASSERT_EQ(testing::bytes_of(got), testing::bytes_of(replay(m, values, std::vector<float>(n, 0.75f), k)));
        std::vector<float> one(1);
        const auto range = m.check_row(std::span<const float>(values.data(), m.n_features),
                                       IterationRange::rounds(0, k))
                               .value();
        // Row 0 alone must give the same bits as row 0 of the batch, for shortened ranges too.
        m.predict_row_range(std::span<const float>(values.data(), m.n_features), range.begin, range.end, 0, 1, one);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(one[0]), std::bit_cast<std::uint32_t>(got[0]));
      }
    }
  }
}

TEST(PredictShrunk, BaseMarginIsAddedOnceAfterTheLastRound) {
  const BoostedModel m = shrunk_model(false);
  rng::Rng g = rng::Rng::seed_from_u64(23);
  const std::size_t n = 40;
  const std::vector<float> values = testing::random_rows(g, n, m.n_features);
  std::vector<float> bm(n);
  for (std::size_t i = 0; i < n; ++i) bm[i] = 0.5f + static_cast<float>(i);
  data::DMatrix d = data::DMatrix::from_dense(values, n, m.n_features, kNaN).value();
  d = data::DMatrix::set_base_margin(std::move(d), bm).value();
  // The replay starts from zero and the margin is added afterwards, so the factors never touch it.
  // Had it been the starting value, their product of about 0.144 would have shrunk the first
  // margin from 0.5 to about 0.072. The record's own 0.75 does not enter either.
  std::vector<float> expected = replay(m, values, std::vector<float>(n, 0.0f), 8);
  for (std::size_t i = 0; i < n; ++i) expected[i] = expected[i] + bm[i];
  EXPECT_EQ(testing::bytes_of(m.predict_margins(data::RowSource::of(d), std::nullopt).value().values),
            testing::bytes_of(expected));
}

TEST(PredictShrunk, RangesNotStartingAtZeroHaveNoMeaning) {
  const BoostedModel m = shrunk_model(false);
  const std::vector<float> row(m.n_features, 0.0f);
  const std::string text =
      "incompatible model for `iterations`: a model trained with model shrinkage rescales its earlier "
      "iterations every iteration, so 2..5 has no meaning; use a range starting at 0";
  // A range that starts late is refused by the batch call and by the row check alike, and below
  // both must give the same message.
  auto batch = m.predict_margins(data::RowSource::of(data::DenseBlock{row, m.n_features}), IterationRange::rounds(2, 5));
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().kind(), Error::Kind::IncompatibleModel);
  EXPECT_NE(batch.error().to_string().find("so 2..5 has no meaning; use a range starting at 0"), std::string::npos)
      << batch.error().to_string();
  auto single = m.check_row(row, IterationRange::rounds(2, 5));
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().to_string(), batch.error().to_string());
  (void)text;
}

TEST(PredictSingleRow, CheckRowReportsInOrder) {
  const BoostedModel m = forest(24, 10, TreeShape{.depth = 3, .n_features = 10});
  // This row has three faults at once: 9 values instead of 10, an infinity, and the inverted range
  // 3..2. The width must be reported first; the steps below remove one fault at a time to reveal
  // the next.
  std::vector<float> nine(9, 0.0f);
  nine[3] = std::numeric_limits<float>::infinity();
  auto short_row = m.check_row(nine, IterationRange::rounds(3, 2));
  ASSERT_FALSE(short_row);
  EXPECT_EQ(short_row.error().kind(), Error::Kind::DimensionMismatch);
  const auto* dm = short_row.error().get_if<Error::DimensionMismatch>();
  EXPECT_EQ(dm->what, "prediction feature count");
  EXPECT_EQ(dm->expected, 10u);
  EXPECT_EQ(dm->got, 9u);

  std::vector<float> ten(10, kNaN);
  // 400 % 10 is 0, so the infinity is in the first cell, and the line that later sets ten[0] to
  // NaN removes it. The other cells are NaN, which counts as missing and is accepted.
  ten[400 % 10] = -std::numeric_limits<float>::infinity();
  auto infinite = m.check_row(ten, IterationRange::rounds(3, 2));
  ASSERT_FALSE(infinite);
  EXPECT_EQ(infinite.error().kind(), Error::Kind::InvalidData);
  const auto* id = infinite.error().get_if<Error::InvalidData>();
  EXPECT_EQ(id->what, "row");
  EXPECT_FALSE(id->dataset.has_value());
  EXPECT_EQ(id->detail, "non-missing feature values must be finite");

  ten[0] = kNaN;
  auto inverted = m.check_row(ten, IterationRange::rounds(3, 2));
  ASSERT_FALSE(inverted);
  EXPECT_EQ(inverted.error().kind(), Error::Kind::InvalidParameter);
  EXPECT_TRUE(m.check_row(ten, std::nullopt).has_value());  // NaN is missing
}

TEST(PredictSingleRow, ClassIndexOfTheFirstLargestOutput) {
  // 130 outputs, one single-leaf tree each; output 129 is the largest, so its
  // class comes from the third piece of 64.
  BoostedModel m = empty_model(2, 130, 1, ObjectiveSpec::multiclass(ObjectiveId::MultiSoftmax, 130));
  for (std::size_t j = 0; j < 130; ++j) {
    tree::RegTree t = tree::RegTree::single_leaf(1.0f);
    // Output 5 holds the runner-up, 9, in the first piece. A search that forgot later pieces would
    // answer 5, and one that lost the piece's offset would answer 1, because 129 is 2 * 64 + 1.
    t.nodes[0].leaf_value = j == 129 ? 10.0f : (j == 5 ? 9.0f : 0.0f);
    m.push_tree(std::move(t), 1.0f);
  }
  m.base_score.assign(130, 0.0f);
  const std::vector<float> row{0.0f, 1.0f};
  // The range 0 to 1 counts rounds, not trees: one round holds all 130 trees.
  EXPECT_EQ(m.predict_row_class(row, 0, 1), 129u);

  // A later output wins only if it is strictly greater, so of two equal 0.7s the first is chosen.
  // A NaN in first place stays, as nothing compares greater than it, while a NaN further on never
  // wins.
  struct Case {
    std::vector<float> leaves;
    std::uint64_t want;
  } cases[] = {{{0.2f, 0.7f, 0.7f}, 1}, {{kNaN, 5.0f, 6.0f}, 0}, {{1.0f, kNaN, 0.5f}, 0}};
  for (const Case& c : cases) {
    BoostedModel three = empty_model(2, 3, 1);
    three.base_score.assign(3, 0.0f);
    for (float v : c.leaves) {
      tree::RegTree t = tree::RegTree::single_leaf(1.0f);
      t.nodes[0].leaf_value = v;
      three.push_tree(std::move(t), 1.0f);
    }
    EXPECT_EQ(three.predict_row_class(row, 0, 1), c.want);
  }
}

TEST(PredictTransform, ArgmaxAndShapeChecks) {
  BoostedModel m = empty_model(2, 3, 1, ObjectiveSpec::multiclass(ObjectiveId::MultiSoftmax, 3));
  m.num_class = 3;
  // Two rows of three margins: 3 is the largest of the first, giving class 1, and the tie of 5 and
  // 5 in the second goes to class 0. The three columns shrink to one.
  model::PredictionMatrix pm{{1, 3, 2, 5, 5, 0}, 2, 3};
  const auto out = m.transform_margins(std::move(pm));
  EXPECT_EQ(out.width, 1u);
  EXPECT_EQ(out.values, (std::vector<float>{1, 0}));

  // Seven margins are not whole rows of three, and the error names the next full size, 9. Six
  // margins are two rows and need two results, so an output buffer of six is refused as well.
  std::vector<float> seven(7), six(6), two(2);
  auto bad_rows = m.transform_margins_into(seven, two);
  ASSERT_FALSE(bad_rows);
  const auto* a = bad_rows.error().get_if<Error::DimensionMismatch>();
  EXPECT_EQ(a->what, "margins (whole rows of the model's outputs)");
  EXPECT_EQ(a->expected, 9u);
  EXPECT_EQ(a->got, 7u);
  auto bad_out = m.transform_margins_into(six, six);
  ASSERT_FALSE(bad_out);
  const auto* b = bad_out.error().get_if<Error::DimensionMismatch>();
  EXPECT_EQ(b->what, "transformed predictions");
  EXPECT_EQ(b->expected, 2u);
  EXPECT_EQ(b->got, 6u);
  // The batch transform follows the same rule as the single-row class: a leading NaN gives class
  // 0, and the tie between outputs 1 and 2 gives class 1.
  const std::vector<float> margins{kNaN, 2, 3, 0, 4, 4};
  ASSERT_TRUE(m.transform_margins_into(margins, two));
  EXPECT_EQ(two, (std::vector<float>{0, 1}));

  // An element-wise objective: the transform of the objective itself.
  BoostedModel logistic = empty_model(2, 1, 1, ObjectiveSpec::with_scale_pos_weight(ObjectiveId::BinaryLogistic, 1.0));
  std::vector<float> p(2);
  // The sigmoid of 0 is exactly one half. That of 100 differs from 1 by far less than a float can
  // show, so exact equality holds.
  ASSERT_TRUE(logistic.transform_margins_into(std::vector<float>{0.0f, 100.0f}, p));
  EXPECT_EQ(p[0], 0.5f);
  EXPECT_EQ(p[1], 1.0f);
}

TEST(PredictLeaves, IdsShapesAndRanges) {
  // Three outputs with one tree each make 3 trees per round, so the 30 trees are 10 rounds. The
  // counts expected below follow from that.
  BoostedModel m = forest(25, 30, TreeShape{.depth = 6, .categorical = 0.2}, 3, 1);
  for (std::size_t n : {std::size_t{15}, std::size_t{16}, std::size_t{300}}) {
    rng::Rng g = rng::Rng::seed_from_u64(26 + n);
    const std::vector<float> values = testing::random_rows(g, n, m.n_features);
    const data::DMatrix d = data::DMatrix::from_dense(values, n, m.n_features, kNaN).value();
    const auto all = testing::expect_same_at_1_and_8([&] { return model::predict_leaf_ids(m, d, std::nullopt).value().ids; });
    ASSERT_EQ(all.size(), n * 30);
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t t = 0; t < 30; ++t) {
        // Ids lie row by row with one per tree, so row 2, tree 4 is at 2 * 30 + 4 = 64.
        ASSERT_EQ(all[r * 30 + t], m.trees()[t].leaf_of_values(std::span<const float>(values).subspan(r * m.n_features, m.n_features)))
            << "row " << r << " tree " << t;
      }
    }
    // Four rounds of three trees give 12 columns.
    const auto four = model::predict_leaf_ids(m, d, IterationRange::rounds(0, 4)).value();
    EXPECT_EQ(four.n_trees, 12u);
    EXPECT_EQ(four.n_rows, n);
    auto later = model::predict_leaf_ids(m, d, IterationRange::rounds(2, 5));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind(), Error::Kind::InvalidParameter);
    EXPECT_NE(later.error().to_string().find(
                  "leaf prediction supports only ranges starting at iteration 0; slice the model instead"),
              std::string::npos);
  }
  // With no range given, predict_leaf_ids stops after the best iteration, which is itself
  // included: rounds 0 to 5 are 6 * 3 = 18 trees. The member predict_leaf ignores it and covers
  // all 30.
  m.best_iteration = 5;
  const std::vector<float> row(m.n_features * 3, 0.0f);
  const data::DMatrix d = data::DMatrix::from_dense(row, 3, m.n_features, kNaN).value();
  EXPECT_EQ(model::predict_leaf_ids(m, d, std::nullopt).value().n_trees, 18u);
  EXPECT_EQ(m.predict_leaf(d).value().n_trees, 30u);
  // A model without trees still reports the three rows, with zero ids for each.
  const BoostedModel bare = empty_model(m.n_features, 1, 1);
  const auto none = bare.predict_leaf(d).value();
  EXPECT_EQ(none.n_trees, 0u);
  EXPECT_EQ(none.n_rows, 3u);
}

}  // namespace
}  // namespace tarnvelde

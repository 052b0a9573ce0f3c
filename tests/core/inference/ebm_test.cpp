/*
 * Checks inference for Boulevard EBMs from the kernels up to the intervals built on them. The
 * helpers train small models on generated regression data. The kernel tests then compare each
 * stage with a brute-force n by n matrix, and the later ones fit an `EbmInference` and query its
 * variance factors, bands and intervals. The last two arguments of `fit` are the landmark count,
 * where 0 selects the exact solver, and the seed for the landmarks. Refusals are compared by their
 * text, which also pins the order of the checks.
 */
#include "inference/ebm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "ebm/record.hpp"
#include "model/predict_values.hpp"
#include "pool/pool.hpp"
#include "rng/rng.hpp"
#include "support/test_support.hpp"
#include "training/train_support.hpp"

namespace tarnvelde::inference::ebm_test {
namespace {

using tarnvelde::testing::error_text;
using training::testing::regression_set;
using training::testing::train_with;
using ModelRef = EbmInference::ModelRef;

NoiseVariance known(double v) { return NoiseVariance{NoiseVariance::Known{v}}; }

// Uses EXPECT because gtest's ASSERT macros return void and cannot be used in a function that
// returns a value.
ModelRef trained(const data::DMatrix& d, std::vector<config::ParamPair> pairs, std::uint64_t rounds = 4) {
  auto r = train_with(std::move(pairs), d, rounds, 2);
  EXPECT_TRUE(r.has_value()) << error_text(r);
  return std::make_shared<const model::BoostedModel>(std::move(r->model));
}

// With three features this gives main terms 0 to 2 and, at one interaction, the pair as term 3.
// Passing 0 interactions leaves the main terms only, and so a single stage.
ModelRef boulevard_ebm(const data::DMatrix& d, std::uint64_t interactions = 1) {
  return trained(d, {{"booster", "ebm"}, {"ebm_boulevard", true}, {"ebm_interactions", interactions},
                     {"max_depth", 2}, {"eta", 0.5}, {"subsample", 0.7}, {"reg_lambda", 1.0}});
}

// The rows of `d` `times` over, labels kept.
data::DMatrix repeated(const data::DMatrix& d, std::size_t times) {
  std::vector<float> x, y;
  const auto v = d.dense_values();
  const auto l = d.labels();
  for (std::size_t k = 0; k < times; ++k) {
    // The values are row-major, so appending the whole span adds complete rows after those already
    // copied.
    x.insert(x.end(), v.begin(), v.end());
    if (l) y.insert(y.end(), l->begin(), l->end());
  }
  auto m = data::DMatrix::from_dense(x, d.n_rows() * times, d.n_cols(), std::nanf(""));
  // No labels were gathered if `d` has none, so the matrix goes back unlabelled. The single-row
  // matrix of the leaf check test takes this path.
  if (y.empty()) return std::move(*m);
  return *data::DMatrix::set_labels(std::move(*m), y, 1);
}

// Brute force: the doubly centred sum of the terms' row leaf kernels.
std::vector<double> centred_kernel(const model::BoostedModel& m, const data::DMatrix& d, std::size_t t0,
                                   std::size_t t1, double c) {
  // The work grows with n squared per tree, which is why it is used on 120 rows only. It goes
  // through `LeafKernel` term by term, so it shares no centring code with the stage kernels it is
  // compared with.
  const std::size_t n = d.n_rows();
  std::vector<double> k(n * n, 0.0);
  for (std::size_t t = t0; t < t1; ++t) {
    std::vector<tree::RegTree> trees;
    // The term's trees come as pointers scattered through the ensemble, while `LeafKernel::build`
    // reads them side by side, so they are copied out.
    for (const tree::RegTree* p : ebm::trees_of_term(m.ebm->tree_terms, m.trees(), static_cast<std::uint32_t>(t)))
      trees.push_back(*p);
    // Leaf ids are laid out row by row with one entry per tree: with 3 trees, row 2 in tree 1 sits
    // at index 2 * 3 + 1 = 7.
    std::vector<std::uint32_t> ids(n * trees.size());
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < trees.size(); ++j) ids[i * trees.size() + j] = trees[j].leaf_of(d, i);
    auto lk = LeafKernel::build(trees, ids, n, c);
    EXPECT_TRUE(lk.has_value()) << error_text(lk);
    // `add_row` adds to what the row already holds, so going through the terms with the same `k`
    // yields their sum. It relies on `k` starting at zero.
    for (std::size_t i = 0; i < n; ++i) lk->add_row(i, std::span<double>(k.data() + i * n, n));
  }
  // Row means serve as column means too, because the kernel is symmetric.
  std::vector<double> mean(n, 0.0);
  double grand = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) mean[i] += k[i * n + j] / static_cast<double>(n);
    grand += mean[i] / static_cast<double>(n);
  }
  // Both means must be complete before any entry changes. For the 2 by 2 kernel with 0.5 on the
  // diagonal and 0 elsewhere, the row means and the grand mean are 0.25, so the diagonal becomes
  // 0.25 and the rest -0.25, and each row sums to 0.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) k[i * n + j] += grand - mean[i] - mean[j];
  return k;
}

TEST(TermKernels, StageKernelsAreTheCentredRowLeafKernels) {
  const data::DMatrix d = regression_set(120, 3, 4, true);
  const ModelRef m = boulevard_ebm(d);
  auto inf = EbmInference::fit(m, d, known(1.0), 0, 0);
  ASSERT_TRUE(inf.has_value()) << error_text(inf);
  ASSERT_EQ(inf->n_stages(), 2u);
  // The reference must use the model's own offset, here 1.0 / 0.7 or about 1.43. Any other value
  // changes the leaf weights and the comparison fails.
  const double c = m->ebm->boulevard->reg_lambda / m->ebm->boulevard->subsample;
  const std::size_t n = d.n_rows();
  rng::Rng g = rng::Rng::seed_from_u64(3);
  // Two vectors of n values packed one after the other, so the product is tested with more than
  // one right-hand side.
  std::vector<double> v(2 * n);
  for (double& x : v) x = g.next_f64() - 0.3;
  // Stage s covers the terms from bounds[s] up to but not including bounds[s + 1]: the main terms
  // 0 to 2 first, then the pair.
  const std::size_t bounds[3] = {0, 3, m->ebm->terms.size()};
  for (std::size_t s = 0; s < 2; ++s) {
    const StageKernel& st = inf->stage(s);
    const std::vector<double> k = centred_kernel(*m, d, bounds[s], bounds[s + 1], c);
    // Shared by the three rows below, so anything one row left behind in it would show up as a
    // wrong value in the next.
    KernelRowScratch scratch;
    for (const std::size_t r : {std::size_t{0}, std::size_t{57}, n - 1}) {
      std::vector<double> row(n, 0.0);
      // Adds into `row`, which is why a zeroed vector is made for each r.
      st.add_centred_row(r, scratch, row);
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_NEAR(row[i], k[r * n + i], 1e-12) << s << " " << r << " " << i;
        sum += row[i];
      }
      EXPECT_NEAR(sum, 0.0, 1e-12);
    }
    // Entry p[j * n + i] is row i of the centred kernel times vector j. Since the columns of that
    // kernel sum to zero, each product does as well, whatever the vector.
    const std::vector<double> p = centred_kernel_products(st, v);
    for (std::size_t j = 0; j < 2; ++j) {
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        double want = 0.0;
        for (std::size_t u = 0; u < n; ++u) want += k[i * n + u] * v[j * n + u];
        EXPECT_NEAR(p[j * n + i], want, 1e-12);
        sum += p[j * n + i];
      }
      EXPECT_NEAR(sum, 0.0, 1e-12);
    }
    const std::vector<std::uint64_t> lm = {3, 40, 119};
    // Returns the kernel between the landmarks only, as a 3 by 3 matrix. For a = 1 and b = 2,
    // entry 5 must equal the full kernel at row 40, column 119.
    const std::vector<double> w = landmark_kernel_rows(st, lm);
    for (std::size_t a = 0; a < 3; ++a)
      for (std::size_t b = 0; b < 3; ++b) EXPECT_NEAR(w[a * 3 + b], k[lm[a] * n + lm[b]], 1e-12);
  }
}

// Each model lacks something the fit needs: the first is a plain boosted model, the second carries
// Boulevard info but is no EBM, and the third is an EBM trained without Boulevard. All must give
// the same message.
TEST(EbmInferenceFit, RefusesModelsThatAreNotBoulevardEbms) {
  const data::DMatrix d = regression_set(80, 3, 1);
  ModelRef gb = trained(d, {}, 2);
  auto bl = train_with({}, d, 2, 2);
  // Set by hand, to show that this field alone does not make a model acceptable.
  bl->model.boulevard = model::BoulevardInfo{};
  const ModelRef boulevard = std::make_shared<const model::BoostedModel>(std::move(bl->model));
  const ModelRef classic = trained(d, {{"booster", "ebm"}}, 2);
  for (const ModelRef& m : {gb, boulevard, classic})
    EXPECT_EQ(error_text(EbmInference::fit(m, d, known(1.0), 0, 0)),
              "incompatible model for `model`: not a Boulevard EBM: train it with `booster = ebm` and "
              "`ebm_boulevard`");
}

TEST(EbmInferenceFit, LeafChecksComeBeforeTheExactRowCap) {
  const data::DMatrix d = regression_set(200, 3, 2);
  const ModelRef m = boulevard_ebm(d);
  // A superset of the training rows passes the leaf checks and meets the cap.
  const data::DMatrix big = repeated(d, 41);
  // 200 rows taken 41 times make 8200, just over the cap of 8192. Reaching this error means the
  // leaf checks passed.
  EXPECT_EQ(error_text(EbmInference::fit(m, big, known(1.0), 0, 0)),
            "invalid parameter `solver`: the exact solver factors at most 8192 rows, got 8200; use "
            "`KernelSolver::Nystrom`");
  // The cap on rows belongs to the exact solver, so the same rows fit with 40 landmarks.
  auto ny = EbmInference::fit(m, big, known(1.0), 40, 5);
  EXPECT_TRUE(ny.has_value()) << error_text(ny);
  // The first row over and over leaves most leaves without rows.
  const data::DMatrix first = repeated(*data::DMatrix::from_dense(d.dense_values().first(3), 1, 3, std::nanf("")),
                                       8200);
  // These 8200 rows break the cap as well, so getting the leaf message proves which check runs
  // first.
  const std::string e = error_text(EbmInference::fit(m, first, known(1.0), 0, 0));
  // Only the start and the end of the message are matched, because the cover printed between them
  // depends on the trained trees.
  EXPECT_EQ(e.rfind("invalid train: a leaf of term [0] was grown on ", 0), 0u) << e;
  EXPECT_NE(e.find(" rows but only 0 of these rows reach it: pass the rows the model was trained on"),
            std::string::npos)
      << e;
}

TEST(TermKernels, LeafCoverIsComparedAtF32Precision) {
  // 2^24 + 3 rows round to the f32 cover 2^24 + 4 of a leaf they all reach.
  const std::size_t n = (std::size_t{1} << 24) + 3;
  const data::DMatrix small = regression_set(50, 1, 12);
  // Training on 50 rows is a cheap way to get valid EBM metadata. One feature and no interactions
  // leave term 0 as the only term, so it owns all the trees.
  auto r = train_with({{"booster", "ebm"}, {"ebm_boulevard", true}, {"ebm_interactions", 0}}, small, 1, 2);
  ASSERT_TRUE(r.has_value()) << error_text(r);
  model::BoostedModel m = std::move(r->model);
  // Floats of this size are 2 apart, so 16,777,219 lies halfway between two of them and rounds to
  // the even choice, 16,777,220.
  const float cover = static_cast<float>(n);
  // Guards the premise: the cover must exceed the true count, or a comparison in double would pass
  // too and the test would show nothing.
  ASSERT_GT(static_cast<double>(cover), static_cast<double>(n));
  for (tree::RegTree& t : m.trees_mut()) t = tree::RegTree::single_leaf(cover);
  const data::DMatrix big = *data::DMatrix::from_dense(std::vector<float>(n, 0.5f), n, 1, std::nanf(""));
  auto k = TermKernel::build(m, big, 0.0, 0);
  ASSERT_TRUE(k.has_value()) << error_text(k);
  // Every tree is now a single leaf, so there is one weight per tree.
  EXPECT_EQ(k->weights.size(), m.trees().size());
}

// Builds a pair term too fine for its grid and expects the kernel to pass on the grid's own error.
TEST(TermKernels, AnOversizedPairGridIsRefusedAsTheGridRefusesIt) {
  const data::DMatrix d = regression_set(60, 2, 13);
  auto r = train_with({{"booster", "ebm"}, {"ebm_boulevard", true}, {"ebm_interactions", 1}}, d, 1, 2);
  ASSERT_TRUE(r.has_value()) << error_text(r);
  model::BoostedModel m = std::move(r->model);
  ASSERT_EQ(m.ebm->terms.size(), 3u);
  // 65,537 cuts on each feature of the pair: 65,539 bins per axis.
  std::vector<tree::RegTree> trees;
  for (std::uint32_t f = 0; f < 2; ++f) {
    // The bound is inclusive, giving 65,537 stumps per feature, each with a cut of its own at i.
    for (std::uint32_t i = 0; i <= 65536; ++i) {
      tree::RegTree t = tree::RegTree::single_leaf(0.0f);
      t.expand_node(0, tree::SplitRule::numeric(f, static_cast<float>(i), true), 0.0f, 0.0f, 0.0f, 0.0f);
      trees.push_back(std::move(t));
    }
  }
  m.set_trees(std::move(trees));
  // Must be redone after `set_trees` so that there is one entry per new tree. Term 2 is the pair,
  // since the two main terms come first.
  m.ebm->tree_terms.assign(m.trees().size(), 2);
  // The expected text is taken from `term_grid` itself, and the check below makes sure it is the
  // size refusal and not some other error or success.
  const std::string want = error_text(m.ebm->term_grid(m.trees(), 2));
  EXPECT_NE(want.find("more than the"), std::string::npos) << want;
  EXPECT_EQ(error_text(TermKernel::build(m, d, 0.0, 2)), want);
}

TEST(EbmInferenceFit, MainTermsOnlyGiveOneStage) {
  const data::DMatrix d = regression_set(150, 3, 3);
  const ModelRef m = boulevard_ebm(d, 0);
  auto inf = EbmInference::fit(m, d, known(0.25), 0, 0);
  ASSERT_TRUE(inf.has_value()) << error_text(inf);
  EXPECT_EQ(inf->n_stages(), 1u);
  EXPECT_EQ(inf->intercept_standard_error(), std::sqrt(0.25 / 150.0));
  // A slot is the stage and the position within it, so with one stage the position equals the term
  // index.
  for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ(inf->term_slot(t), (std::pair<std::uint64_t, std::uint64_t>(0, t)));
  auto v = inf->variance_factors(d);
  ASSERT_TRUE(v.has_value());
  // The intercept alone contributes 1 / n to the factor, and the terms can only add to it.
  for (const double f : *v) EXPECT_GE(f, 1.0 / 150.0);
}

TEST(EbmInferenceFit, NystromOverEveryRowMatchesTheExactSolver) {
  const data::DMatrix d = regression_set(100, 3, 5);
  const ModelRef m = boulevard_ebm(d);
  auto exact = EbmInference::fit(m, d, known(1.0), 0, 0);
  // 1000 landmarks on 100 rows are cut to all the rows. Nyström then loses nothing but rounding
  // and should agree with the exact solver.
  auto ny = EbmInference::fit(m, d, known(1.0), 1000, 0);
  ASSERT_TRUE(exact && ny);
  const data::DMatrix q = regression_set(40, 3, 6);
  auto a = exact->variance_factors(q);
  auto b = ny->variance_factors(q);
  ASSERT_TRUE(a && b);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_NEAR((*a)[i], (*b)[i], 1e-6 * (*a)[i]);
  auto sa = exact->term_standard_errors(3, q);
  auto sb = ny->term_standard_errors(3, q);
  ASSERT_TRUE(sa && sb);
  // The absolute part of the tolerance is for standard errors at or near zero, where a purely
  // relative bound would be too strict.
  for (std::size_t i = 0; i < 40; ++i) EXPECT_NEAR((*sa)[i], (*sb)[i], 1e-6 * (*sa)[i] + 1e-12);
}

// Keeps the training rows beside the fit, because the band test looks up their cells again.
struct Fitted {
  data::DMatrix train;
  ModelRef model;
  EbmInference inference;
};

// Estimates the noise from the residuals, unlike the tests that use `known`. The fit has to come
// before the return, which moves the rows and the model away.
Fitted fitted() {
  data::DMatrix d = regression_set(160, 3, 7, true);
  ModelRef m = boulevard_ebm(d);
  auto f = EbmInference::fit(m, d, NoiseVariance{NoiseVariance::Residuals{}}, 0, 0);
  EXPECT_TRUE(f.has_value()) << error_text(f);
  return {std::move(d), std::move(m), std::move(*f)};
}

TEST(EbmInferenceQueries, IntervalsAndTheirMargins) {
  const Fitted f = fitted();
  const data::DMatrix q = regression_set(50, 3, 8, true);
  auto p = model::predict_values(*f.model, q);
  auto conf = f.inference.confidence_intervals(q, 0.1);
  auto pred = f.inference.prediction_intervals(q, 0.1);
  ASSERT_TRUE(conf && pred);
  // The 0.95 quantile of the standard normal: a two-sided interval at alpha 0.1 leaves 0.05 in
  // each tail.
  const double z = 1.6448536269514722;
  const double sigma = std::sqrt(f.inference.noise_variance());
  for (std::size_t i = 0; i < 50; ++i) {
    const double c = p->values[i];
    // Bounds are stored as lower and upper pairs, so row i uses entries 2i and 2i + 1, and their
    // midpoint must be the model's prediction.
    EXPECT_NEAR(0.5 * (conf->bounds[2 * i] + conf->bounds[2 * i + 1]), c, 1e-12 * (1 + std::abs(c)));
    // The half-width cannot fall below the intercept's share, a variance of sigma squared over the
    // 160 training rows.
    EXPECT_GE(conf->bounds[2 * i + 1] - c, z * sigma / std::sqrt(160.0) * (1 - 1e-12));
    // A prediction interval also covers the noise of a new observation, so its half-width is at
    // least z * sigma and exceeds the confidence interval's.
    EXPECT_GE(pred->bounds[2 * i + 1] - c, z * sigma * (1 - 1e-12));
    EXPECT_GT(pred->bounds[2 * i + 1], conf->bounds[2 * i + 1]);
  }
}

TEST(EbmInferenceQueries, TermBandsCoverEveryCell) {
  const Fitted f = fitted();
  const std::size_t terms = f.model->ebm->terms.size();
  ASSERT_EQ(terms, 4u);
  // The 0.975 quantile of the standard normal, matching alpha 0.05.
  const double z = 1.959963984540054;
  for (std::size_t t = 0; t < terms; ++t) {
    auto b = f.inference.term_bands(t, 0.05);
    ASSERT_TRUE(b.has_value()) << error_text(b);
    const std::size_t cells = b->shape.values.size();
    EXPECT_EQ(b->standard_errors.size(), cells);
    EXPECT_EQ(b->lower.size(), cells);
    EXPECT_EQ(b->upper.size(), cells);
    for (std::size_t i = 0; i < cells; ++i) {
      EXPECT_GE(b->standard_errors[i], 0.0);
      EXPECT_NEAR(b->lower[i], b->shape.values[i] - b->standard_errors[i] * z, 1e-12);
      EXPECT_NEAR(b->upper[i], b->shape.values[i] + b->standard_errors[i] * z, 1e-12);
    }
    // The training rows' standard errors are those of their cells.
    auto se = f.inference.term_standard_errors(t, f.train);
    ASSERT_TRUE(se.has_value());
    // `term_slot` leads to the term's kernel, whose `cells` gives the grid cell of each training
    // row. Equality is exact, so both queries must arrive at the very same number.
    const TermKernel& k = f.inference.stage(f.inference.term_slot(t).first).term_kernels[f.inference.term_slot(t).second];
    for (std::size_t i = 0; i < f.train.n_rows(); i += 17) EXPECT_EQ((*se)[i], b->standard_errors[k.cells[i]]);
  }
}

// Passes several bad arguments at once to fix which error is reported: alpha before the data or
// the term, and the data before the term.
TEST(EbmInferenceQueries, RefusalsInOrder) {
  const Fitted f = fitted();
  const data::DMatrix empty = regression_set(10, 2, 9);  // of the wrong width
  const data::DMatrix q = regression_set(10, 3, 9);
  // NaN compares false with everything, so a check written as alpha <= 0 or alpha >= 1 would let
  // it through.
  for (const double alpha : {0.0, 1.0, std::nan("")}) {
    const std::string want = "invalid parameter `alpha`: must be in (0, 1), got " + std::string(std::isnan(alpha) ? "NaN" : alpha == 0 ? "0" : "1");
    EXPECT_EQ(error_text(f.inference.confidence_intervals(empty, alpha)), want);
    EXPECT_EQ(error_text(f.inference.prediction_intervals(empty, alpha)), want);
    EXPECT_EQ(error_text(f.inference.term_bands(99, alpha)), want);
  }
  // Valid terms are 0 to 3, so 4 is the first index out of range.
  EXPECT_EQ(error_text(f.inference.term_bands(4, 0.1)), "incompatible model for `term`: the model has 4 terms, got 4");
  EXPECT_EQ(error_text(f.inference.term_standard_errors(4, q)),
            "incompatible model for `term`: the model has 4 terms, got 4");
  EXPECT_EQ(error_text(f.inference.term_standard_errors(4, empty)), error_text(f.inference.variance_factors(empty)));
  // Equal weights are refused too, since the rule is that each must be 1, not that they agree.
  auto w = data::DMatrix::set_weights(regression_set(10, 3, 9), std::vector<float>(10, 2.0f));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(error_text(f.inference.variance_factors(*w)),
            "invalid data: row weights other than 1 are not supported: Boulevard inference assumes "
            "equal noise per row");
  EXPECT_TRUE(f.inference.term_bands(3, 0.1).has_value());
  const ModelRef gb = trained(q, {}, 1);
  EXPECT_EQ(error_text(model_term_shape(*gb, 0)),
            "incompatible model for `model`: not an EBM: train it with `booster = ebm`");
}

TEST(EbmInferenceQueries, ResultsDoNotDependOnTheWorkerCount) {
  const data::DMatrix d = regression_set(150, 3, 10, true);
  const ModelRef m = boulevard_ebm(d);
  const data::DMatrix q = regression_set(70, 3, 11, true);
  std::vector<std::vector<double>> runs;
  for (const std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
    auto pool = pool::ThreadPool::build(threads);
    ASSERT_TRUE(pool.has_value());
    runs.push_back((*pool)->install([&] {
      std::vector<double> out;
      // Covers the exact solver and then Nyström with 30 landmarks drawn from a fixed seed.
      for (const std::uint64_t lm : {std::uint64_t{0}, std::uint64_t{30}}) {
        auto inf = EbmInference::fit(m, d, known(0.5), lm, 9);
        EXPECT_TRUE(inf.has_value());
        auto iv = inf->prediction_intervals(q, 0.2);
        out.insert(out.end(), iv->bounds.begin(), iv->bounds.end());
        for (std::size_t t = 0; t < 4; ++t) {
          auto b = inf->term_bands(t, 0.2);
          out.insert(out.end(), b->standard_errors.begin(), b->standard_errors.end());
        }
      }
      return out;
    }));
  }
  ASSERT_EQ(runs[0].size(), runs[1].size());
  // Comparing bits is stricter than comparing doubles, which would treat 0.0 and -0.0 as equal.
  for (std::size_t i = 0; i < runs[0].size(); ++i) EXPECT_EQ(std::bit_cast<std::uint64_t>(runs[0][i]), std::bit_cast<std::uint64_t>(runs[1][i])) << i;
}

}  // namespace
}  // namespace tarnvelde::inference::ebm_test

// Compact model bytes: CompactModel::decode, then, for a model that decodes,
// the round trip (the saved bytes are the input, and decode them again) and
// a prediction over a few rows of awkward values (missing, negative, huge,
// on the thresholds), which walks every tree without a reference check of
// its own; the margins of the unpacked forest must equal, bit for bit, those
// of the packed walk alone. Seeds: the encoder's bytes of the fixture models
// and a few hand-built models.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "data/dmatrix.hpp"
#include "data/rows.hpp"
#include "fuzz_target.hpp"
#include "model/compact/compact_model.hpp"
#include "support/compact_bits.hpp"
#include "support/record_models.hpp"
#include "xgboost_seed_models.hpp"

namespace tarnvelde::fuzz {

namespace {

using Buffer = std::vector<std::uint8_t>;
using model::compact::CompactModel;

// Models wider than this are decoded and saved but not predicted.
constexpr std::size_t kMaxPredictFeatures = 256;

void predict(const CompactModel& m) {
  const std::size_t n_cols = m.num_features();
  if (n_cols == 0 || n_cols > kMaxPredictFeatures) return;
  const float values[] = {std::numeric_limits<float>::quiet_NaN(), -3.5f, 0.0f, -0.0f, 0.5f, 1.0f, 7.9f,
                          65504.0f, 5e9f, -1e30f, 1e-40f, 3.0f};
  constexpr std::size_t kRows = 70;  // a whole group of rows and a rest
  std::vector<float> rows(kRows * n_cols);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = values[(i * 7 + i / n_cols) % std::size(values)];
  auto x = data::DMatrix::from_dense(rows, kRows, n_cols, std::numeric_limits<float>::quiet_NaN());
  if (!x) return;
  auto margins = m.predict_margins(*x);
  if (!margins || margins->values.size() != kRows * m.num_outputs()) {
    std::fprintf(stderr, "prediction of a decoded model failed\n");
    std::abort();
  }
  auto values_out = m.predict(*x);
  if (!values_out) std::abort();

  // The packed walk alone, from the same start margins.
  const std::size_t k = m.num_outputs();
  const auto& shrinkage = m.metadata().shrinkage;
  const std::span<const float> start = shrinkage ? std::span<const float>(shrinkage->base_score) : m.base_scores();
  std::vector<float> packed(kRows * k);
  for (std::size_t i = 0; i < packed.size(); ++i) packed[i] = start[i % k];
  m.predict_block(0, kRows, packed, data::RowSource::of(*x));
  if (std::memcmp(packed.data(), margins->values.data(), packed.size() * sizeof(float)) != 0) {
    std::fprintf(stderr, "unpacked and packed margins differ\n");
    std::abort();
  }
}

}  // namespace

std::vector<std::vector<std::uint8_t>> seeds() {
  std::vector<Buffer> out;
  const auto add = [&](model::BoostedModel m) {
    // The XGBoost seeds leave num_class of their softprob model unset.
    const auto id = m.objective().id();
    if (m.num_class == 0 && (id == objective::ObjectiveId::MultiSoftprob || id == objective::ObjectiveId::MultiSoftmax)) {
      m.num_class = m.n_outputs;
    }
    auto bytes = CompactModel::encode(m);
    if (bytes && CompactModel::decode(*bytes)) out.push_back(std::move(*bytes));
  };
  for (model::BoostedModel& m : xgboost_seed_models()) add(std::move(m));
  for (auto& nm : testing::record_models()) add(std::move(nm.model));
  {  // An incomplete heap, a preorder tree, a categorical dictionary, PerSplit.
    testing::HandModel s;
    s.n_features = 3;
    s.n_trees = 2;
    s.used_features = 2;
    s.max_dictionary = 2;
    s.mode = 2;
    s.leaves = {-1.0f, 2.0f, 0.25f};
    s.heap_depth_bits = 2;
    s.preorder_count_bits = 2;
    // Column 0: two binary16 thresholds; column 2: two category sets.
    s.feature_map = {{0, 2}, {2, 2}, {4, 3}, {1, 1}, {2, 2}, {3, 2}, {3, 3}, {1, 1}, {2, 6}};
    s.dictionaries = {{0x3800, 16}, {0x4000, 16}, {2, 2}, {1, 8}, {3, 8}, {0, 2}};
    // Tree 0: heap of depth 1, not complete; root split on slot 1, set 0.
    s.trees = {{0, 1}, {1, 2}, {0, 1}, {0, 1}, {1, 1}, {0, 1}, {1, 1}, {0, 2}, {2, 2}};
    // Tree 1: preorder, 3 nodes (C = 2, N = 1 + max(1 + 1 + 1 + 2, 2) = 6).
    s.trees.insert(s.trees.end(), {{1, 1}, {2, 2},
                                   {0, 1}, {0, 1}, {1, 1}, {1, 1}, {2, 2},
                                   {1, 1}, {0, 2}, {0, 3},
                                   {1, 1}, {2, 2}, {0, 3}});
    out.push_back(s.bytes());
  }
  return out;
}

void run_one(std::span<const std::uint8_t> data) {
  auto m = CompactModel::decode(data);
  if (!m) return;
  if (m->size_bytes() != data.size() || !std::equal(data.begin(), data.end(), m->bytes().begin())) {
    std::fprintf(stderr, "saved bytes differ from the decoded input\n");
    std::abort();
  }
  auto again = CompactModel::decode(m->bytes());
  if (!again || again->num_trees() != m->num_trees()) {
    std::fprintf(stderr, "saved bytes do not decode again\n");
    std::abort();
  }
  (void)m->used_features();
  (void)m->num_thresholds();
  predict(*m);
}

}  // namespace tarnvelde::fuzz

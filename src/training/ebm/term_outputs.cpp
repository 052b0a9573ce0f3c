/*
 * Turns the bins of the training rows into tree outputs without comparing feature values row by
 * row. TermOutputs::build compares every value with its bin once and keeps one flag per feature;
 * reader() then compiles a single tree into lookup tables over the flagged features, or declines
 * it. The resulting TermTreeReader fills a row range through a vector kernel when byte_table
 * accepts it and through the scalar each() otherwise. The free functions at the end pick between
 * reader and value walk and split large row counts over the pool. Readers hold plain pointers to
 * the tree and the binned columns, so both must outlive them.
 */
#include "training/ebm/term_outputs.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "simd/mod.hpp"
#include "training/ebm/term_outputs_avx2.hpp"

namespace tarnvelde::training::ebm {

namespace {

// Stands in for the missing cut below bin 0. Being finite, it makes -inf fail the x >= below test,
// which disqualifies the feature.
constexpr float kLowest = std::numeric_limits<float>::lowest();
// Rows per task of the per-feature checks and of the row loops.
constexpr std::size_t kCheckChunkRows = 4096;
// At the parallel threshold of 65536 rows this gives four tasks.
constexpr std::size_t kOutputChunkRows = 16384;
// Rows from which one tree's outputs are formed on the pool.
constexpr std::size_t kParallelOutputRows = 65536;
// Features a reader handles; a term has one or two.
constexpr std::size_t kMaxReaderFeatures = 8;
// Splits of a tree on two or more features read through a table of every
// combination of sides: at most this many.
constexpr std::size_t kMaxMaskSplits = 10;

// Any width other than 1 or 2 is read as four bytes, so a Column's width must be the cell size
// that visit() reported.
std::uint32_t cell_at(const void* cells, std::uint32_t width, std::size_t r) noexcept {
  switch (width) {
    case 1:
      return static_cast<const std::uint8_t*>(cells)[r];
    case 2:
      return static_cast<const std::uint16_t*>(cells)[r];
    default:
      return static_cast<const std::uint32_t*>(cells)[r];
  }
}

}  // namespace

// Carries the flags over without reading any values again. Shape, cell layout and feature offsets
// are compared, but not the cells or cut values, so that the rows are the same ones permuted
// remains the caller's promise. On a mismatch the result has a null binned_ and no usable feature,
// and its reader() declines every tree.
TermOutputs TermOutputs::reordered(const data::BinnedIndex* binned) const {
  TermOutputs out;
  out.usable_.assign(usable_.size(), 0);
  if (binned_ == nullptr || binned == nullptr || !binned->columns || binned->n_rows != binned_->n_rows ||
      binned->n_features != binned_->n_features || binned->columns->kind != binned_->columns->kind ||
      binned->columns->local != binned_->columns->local || binned->columns->local16 != binned_->columns->local16 ||
      binned->cuts.feature_offsets != binned_->cuts.feature_offsets ||
      binned->columns->size() != binned_->columns->size())
    return out;
  // Only the pointer is kept: `binned` must stay alive and in place as long as this object and the
  // readers made from it.
  out.binned_ = binned;
  out.usable_ = usable_;
  return out;
}

// Starts with every feature unusable and sets flags only after all rows have been checked, so each
// early return leaves an object that sends trees with splits to the value walk.
TermOutputs TermOutputs::build(const data::DMatrix& dtrain, const data::BinnedIndex* binned) {
  TermOutputs out;
  const std::size_t n_cols = dtrain.n_cols();
  out.usable_.assign(n_cols, 0);
  // These sizes are what the check below indexes by: offsets up to f + 1, one categorical flag per
  // feature, and n_cols columns of n_rows cells each.
  if (binned == nullptr || !dtrain.is_dense() || !binned->columns || binned->n_rows != dtrain.n_rows() ||
      binned->n_features != n_cols || binned->cuts.feature_offsets.size() != n_cols + 1 ||
      binned->cuts.categorical.size() < n_cols || binned->columns->size() < n_cols * binned->n_rows)
    return out;
  out.binned_ = binned;
  const data::FeatureColumns& cols = *binned->columns;
  const data::QuantileCuts& cuts = binned->cuts;
  const std::span<const float> values = dtrain.dense_values();
  const std::size_t n = dtrain.n_rows();
  if (values.size() < n * n_cols) return out;
  const data::MissingRule rule = dtrain.missing_rule();
  const bool with_missing = cols.kind == data::ColumnsKind::WithMissing;
  const std::uint32_t marker = cols.marker();
  // Shared by all tasks. A flag only goes from 0 to 1, so it does not matter which task stores
  // first and relaxed order is enough.
  std::vector<std::atomic<std::uint8_t>> bad(n_cols);
  for (auto& b : bad) b.store(0, std::memory_order_relaxed);

  // Gathers failures in a per-chunk array and touches the shared flags once per feature at the
  // end, which keeps atomics out of the cell loop. Rows form the outer loop because the values are
  // row-major, while the cells are feature-major.
  auto check = [&](std::size_t lo, std::size_t hi) {
    std::vector<std::uint8_t> local(n_cols, 0);
    cols.visit([&](const auto* cells, std::size_t) {
      for (std::size_t r = lo; r < hi; ++r) {
        const float* row = values.data() + r * n_cols;
        for (std::size_t f = 0; f < n_cols; ++f) {
          const std::uint32_t first = cuts.feature_offsets[f];
          const std::uint32_t len = cuts.feature_offsets[f + 1] - first;
          const std::uint32_t cell = cells[f * n + r];
          const float x = row[f];
          const bool present = rule.is_present(x);
          // An absent cell is right only for an absent value; a present value here would be sent
          // the default way by the bins but compared by the value walk.
          if (with_missing && cell == marker) {
            local[f] |= static_cast<std::uint8_t>(present);
            continue;
          }
          // The subtraction is unsigned: a cell below the feature's first one, say 3 with first 5,
          // wraps to a huge j and fails the j >= len test, which has to come before c[j] is read.
          const std::uint32_t j = cell - cols.cell_first(first);
          if (!present || j >= len) {
            local[f] = 1;
            continue;
          }
          const float* c = cuts.cut_values.data() + first;
          if (cuts.categorical[f] == data::kCategoricalFeature) {
            // Written as a negated equality so that a NaN, which equals nothing, counts as a
            // failure.
            local[f] |= static_cast<std::uint8_t>(!(x == c[j]));
          } else {
            const float below = j == 0 ? kLowest : c[j - 1];
            // With cuts 1.0, 2.5, 4.0, bin 1 must hold 1.0 <= x < 2.5. A 2.5 stored in bin 1
            // fails, as does a 4.0 in the last bin. The negated form also catches NaN.
            local[f] |= static_cast<std::uint8_t>(!(x >= below && x < c[j]));
          }
        }
      }
    });
    for (std::size_t f = 0; f < n_cols; ++f)
      if (local[f] != 0) bad[f].store(1, std::memory_order_relaxed);
  };
  // Goes to the pool only when there are at least two full chunks, 8192 rows, and a second thread
  // to share them with.
  if (n >= 2 * kCheckChunkRows && pool::current_num_threads() >= 2) {
    pool::for_each_chunk(0, n, kCheckChunkRows, check);
  } else {
    check(0, n);
  }
  for (std::size_t f = 0; f < n_cols; ++f)
    out.usable_[f] = bad[f].load(std::memory_order_relaxed) == 0 ? 1 : 0;
  return out;
}

// Works in three steps: collect the split features and their columns, record for each split which
// bins go left, then flatten the tree into one output table where its shape allows. With several
// features and more than kMaxMaskSplits splits, no output table is made and rows walk the nodes by
// bin.
std::optional<TermTreeReader> TermOutputs::reader(const tree::RegTree& tree) const {
  if (binned_ == nullptr || tree.linear || tree.size_leaf_vector >= 2 || tree.nodes.empty()) return std::nullopt;
  const data::QuantileCuts& cuts = binned_->cuts;
  const data::FeatureColumns& cols = *binned_->columns;
  const std::size_t n_nodes = tree.nodes.size();
  TermTreeReader r;
  r.tree_ = &tree;
  r.split_of_.assign(n_nodes, -1);
  std::vector<std::uint32_t> features;
  for (std::size_t id = 0; id < n_nodes; ++id) {
    const tree::Node& nd = tree.nodes[id];
    if (nd.is_leaf()) continue;
    // Covers every split in the node array, reachable or not. The later walks index nodes by these
    // child ids without a further range check.
    if (nd.left < 0 || nd.right < 0 || static_cast<std::size_t>(nd.left) >= n_nodes ||
        static_cast<std::size_t>(nd.right) >= n_nodes || !usable(nd.split_feature))
      return std::nullopt;
    // A feature's position in this list, in order of first appearance by node id, becomes its slot
    // in columns_.
    if (std::find(features.begin(), features.end(), nd.split_feature) == features.end())
      features.push_back(nd.split_feature);
  }
  if (features.size() > kMaxReaderFeatures) return std::nullopt;
  const std::size_t n_rows = binned_->n_rows;
  for (const std::uint32_t f : features) {
    TermTreeReader::Column c;
    const std::uint32_t first = cuts.feature_offsets[f];
    c.first = cols.cell_first(first);
    c.len = cuts.feature_offsets[f + 1] - first;
    c.with_missing = cols.kind == data::ColumnsKind::WithMissing;
    c.marker = cols.marker();
    cols.visit([&](const auto* cells, std::size_t) {
      // The copy is feature-major, so feature f's cells start f * n_rows in and row i is simply
      // cells[i].
      c.cells = cells + std::size_t{f} * n_rows;
      c.width = static_cast<std::uint32_t>(sizeof(*cells));
    });
    r.columns_.push_back(c);
  }
  // Each split's side for every bin of its feature, then for absent cells.
  for (std::size_t id = 0; id < n_nodes; ++id) {
    const tree::Node& nd = tree.nodes[id];
    if (nd.is_leaf()) continue;
    const auto slot = static_cast<std::uint32_t>(
        std::find(features.begin(), features.end(), nd.split_feature) - features.begin());
    const TermTreeReader::Column& c = r.columns_[slot];
    const std::uint32_t first = cuts.feature_offsets[nd.split_feature];
    const float* cut = cuts.cut_values.data() + first;
    const bool categorical = cuts.categorical[nd.split_feature] == data::kCategoricalFeature;
    // A category test on a numeric feature has no one answer for a bin that spans an interval.
    if (!categorical && nd.is_categorical) return std::nullopt;
    TermTreeReader::Split s;
    s.slot = slot;
    s.left = nd.left;
    s.right = nd.right;
    // Each split owns len + 1 entries. For two splits on a four-bin feature, the first takes
    // entries 0 to 4 and the second starts at 5.
    s.table = static_cast<std::uint32_t>(r.goes_left_.size());
    for (std::uint32_t j = 0; j < c.len; ++j) {
      bool left = false;
      if (categorical) {
        // Every value of the bin is its cut value.
        left = tree::Node::goes_left(tree.categories, nd, cut[j]);
      } else {
        const float below = j == 0 ? kLowest : cut[j - 1];
        // Bin j holds below <= x < cut[j], and a value goes left when it is under the threshold.
        // With cuts 1.0, 2.5, 4.0 and threshold 2.5, bins 0 and 1 go left and bin 2 right.
        // Threshold 2.0 lies inside bin 1, so the whole tree is declined.
        if (cut[j] <= nd.split_cond) {
          left = true;
        } else if (below >= nd.split_cond) {
          left = false;
        } else {
          return std::nullopt;  // the threshold cuts through the bin
        }
      }
      r.goes_left_.push_back(left ? 1 : 0);
    }
    // The extra entry at index len answers for absent cells, which follow the split's default
    // direction.
    r.goes_left_.push_back(nd.default_left ? 1 : 0);
    r.split_of_[id] = static_cast<std::int32_t>(r.splits_.size());
    r.splits_.push_back(s);
  }
  if (r.columns_.size() <= 1) {
    // One feature (or none): the output of every bin through the tree.
    const std::uint32_t len = r.columns_.empty() ? 0 : r.columns_[0].len;
    // A tree that is a single leaf has no columns; len is then 0 and values_[0] holds the root's
    // value.
    r.values_.resize(std::size_t{len} + 1);
    for (std::uint32_t b = 0; b <= len; ++b) {
      std::size_t id = 0;
      for (std::size_t steps = 0; r.split_of_[id] >= 0; ++steps) {
        // A walk that passes n_nodes splits has met some node twice, so the child links form a
        // cycle and would never end.
        TARNVELDE_ASSERT(steps < n_nodes, "tree walk does not reach a leaf");
        const TermTreeReader::Split& s = r.splits_[static_cast<std::size_t>(r.split_of_[id])];
        id = static_cast<std::size_t>(r.goes_left_[s.table + b] != 0 ? s.left : s.right);
      }
      r.values_[b] = tree.nodes[id].leaf_value;
    }
  } else if (r.splits_.size() <= kMaxMaskSplits) {
    // Per feature and bin, the splits on that feature the bin goes left at;
    // a row's splits together pick its leaf from a table over every
    // combination of sides.
    for (const TermTreeReader::Column& c : r.columns_) {
      r.code_first_.push_back(static_cast<std::uint32_t>(r.codes_.size()));
      // Slots len + 1 per feature, the last for absent cells, all starting with no bits set.
      r.codes_.resize(r.codes_.size() + c.len + 1, 0);
    }
    for (std::size_t k = 0; k < r.splits_.size(); ++k) {
      const TermTreeReader::Split& s = r.splits_[k];
      const std::uint32_t len = r.columns_[s.slot].len;
      for (std::uint32_t b = 0; b <= len; ++b)
        if (r.goes_left_[s.table + b] != 0) r.codes_[r.code_first_[s.slot] + b] |= std::uint32_t{1} << k;
    }
    // One entry per combination of sides, at most 1024 for ten splits.
    r.values_.resize(std::size_t{1} << r.splits_.size());
    for (std::size_t m = 0; m < r.values_.size(); ++m) {
      std::size_t id = 0;
      for (std::size_t steps = 0; r.split_of_[id] >= 0; ++steps) {
        TARNVELDE_ASSERT(steps < n_nodes, "tree walk does not reach a leaf");
        const auto k = static_cast<std::size_t>(r.split_of_[id]);
        // Bit k of m says whether split k goes left. With three splits, a row going left at 0 and
        // 2 has m = 5. Bits of splits off the path are ignored, so several values of m can share a
        // leaf.
        id = static_cast<std::size_t>(((m >> k) & 1) != 0 ? r.splits_[k].left : r.splits_[k].right);
      }
      r.values_[m] = tree.nodes[id].leaf_value;
    }
    r.masked_ = true;
  }
  // Has to come last, since it reads the finished columns_, values_ and codes_.
  r.build_byte_runs();
  return r;
}

// Merges neighbouring slots with equal entries into runs, so the kernel needs only the places
// where the entry changes. runs_ is assigned at the very end; every early return leaves it empty
// and byte_table moves on to its other kernels.
void TermTreeReader::build_byte_runs() {
  runs_.reset();
  const std::size_t n_cols = columns_.size();
  const bool single = n_cols == 1;
  // Eight table entries mean at most three splits, so each feature's split bits fit easily in a
  // byte code.
  if (!(single || (n_cols == 2 && masked_ && values_.size() <= 8))) return;
  detail::ByteRunsRun run;
  run.n_features = static_cast<std::uint32_t>(n_cols);
  for (std::size_t k = 0; k < n_cols; ++k) {
    const Column& c = columns_[k];
    // With one-byte cells that start at 0, the cell value is itself the slot and nothing has to be
    // subtracted.
    if (c.width != 1 || c.first != 0 || c.len == 0 || c.len > 256) return;
    // Up to 255 bins, the last slot entered is len, the one for absent cells. With 256 bins slot
    // 256 is dropped, as no byte can reach it.
    const std::uint32_t clamp = std::min<std::uint32_t>(c.len, 255);
    // The entry slot s reads: its output's bits, or its split bits.
    auto entry = [&](std::uint32_t s) {
      // Outputs are compared by bit pattern, so 0.0 and -0.0 stay in separate runs and the result
      // keeps its exact bits.
      return single ? std::bit_cast<std::uint32_t>(values_[s]) : codes_[code_first_[k] + s];
    };
    // Direct codes need no bounds; one feature's runs index `values`.
    const bool direct = clamp < 16;
    // A direct pair has at most 16 slots and so never exceeds 16 runs. A single feature keeps the
    // smaller limit even when direct, because its run number indexes `values`.
    const std::uint32_t most_runs = direct && !single ? 16 : detail::kMaxRunBounds + 1;
    std::uint32_t runs = 1;
    std::uint32_t run_of[256];
    run_of[0] = 0;
    for (std::uint32_t s = 1; s <= clamp; ++s) {
      if (entry(s) != entry(s - 1)) {
        // Leaves before a bound is written past the end of the array.
        if (runs >= most_runs) return;
        // Entries 5 5 7 7 7 9 give bounds 2 and 5, three runs, and run_of 0 0 1 1 1 2.
        if (!direct) run.bounds[k][runs - 1] = static_cast<std::uint8_t>(s);
        ++runs;
      }
      run_of[s] = runs - 1;
    }
    run.clamp[k] = static_cast<std::uint8_t>(clamp);
    run.n_bounds[k] = direct ? 0 : static_cast<std::uint8_t>(runs - 1);
    run.direct[k] = direct;
    if (run.direct[k]) {
      for (std::uint32_t s = 0; s <= clamp; ++s)
        run.code[k][s] = static_cast<std::uint8_t>(single ? run_of[s] : entry(s));
    } else {
      // All slots of a run share one entry, so the run's first slot supplies its code: 0 for the
      // first run, the preceding bound for the others.
      for (std::uint32_t j = 0; j < runs; ++j) {
        const std::uint32_t start = j == 0 ? 0 : run.bounds[k][j - 1];
        run.code[k][j] = static_cast<std::uint8_t>(single ? j : entry(start));
      }
    }
    if (single)
      for (std::uint32_t s = 0; s <= clamp; ++s) run.values[run_of[s]] = values_[s];
  }
  if (!single)
    for (std::size_t m = 0; m < values_.size(); ++m) run.values[m] = values_[m];
  // Borrowed column starts; the kernel is later given absolute row numbers.
  run.cells[0] = static_cast<const std::uint8_t*>(columns_[0].cells);
  if (!single) run.cells[1] = static_cast<const std::uint8_t*>(columns_[1].cells);
  runs_ = run;
}

// The scalar path, which also defines what the kernels must produce. It calls emit(i, value) once
// per row in [lo, hi), i being the absolute row, and picks the cheapest form the reader has: a
// constant, one table, the mask table, or the walk over nodes.
template <class Emit>
void TermTreeReader::each(std::size_t lo, std::size_t hi, Emit&& emit) const {
  if (columns_.empty()) {
    for (std::size_t i = lo; i < hi; ++i) emit(i, values_[0]);
    return;
  }
  if (columns_.size() == 1) {
    const Column& c = columns_[0];
    const float* v = values_.data();
    auto run = [&](const auto* cells) {
      for (std::size_t i = lo; i < hi; ++i) {
        const std::uint32_t cell = cells[i];
        std::uint32_t slot = (c.with_missing && cell == c.marker) ? c.len : cell - c.first;
        // A cell below c.first wraps to a large number and lands on len here, so the table read
        // stays in range and such a cell counts as absent.
        slot = std::min(slot, c.len);
        emit(i, v[slot]);
      }
    };
    // The width is settled once per range rather than per cell, unlike the forms below, which call
    // cell_at.
    switch (c.width) {
      case 1:
        run(static_cast<const std::uint8_t*>(c.cells));
        break;
      case 2:
        run(static_cast<const std::uint16_t*>(c.cells));
        break;
      default:
        run(static_cast<const std::uint32_t*>(c.cells));
        break;
    }
    return;
  }
  if (masked_) {
    for (std::size_t i = lo; i < hi; ++i) {
      std::uint32_t m = 0;
      for (std::size_t k = 0; k < columns_.size(); ++k) {
        const Column& c = columns_[k];
        const std::uint32_t cell = cell_at(c.cells, c.width, i);
        std::uint32_t slot = (c.with_missing && cell == c.marker) ? c.len : cell - c.first;
        slot = std::min(slot, c.len);
        // Each split belongs to one feature, so the codes never share a bit and OR joins them: 1
        // from one feature and 4 from the other select values_[5].
        m |= codes_[code_first_[k] + slot];
      }
      emit(i, values_[m]);
    }
    return;
  }
  const std::vector<tree::Node>& nodes = tree_->nodes;
  for (std::size_t i = lo; i < hi; ++i) {
    std::size_t id = 0;
    // Ends at the first node whose split_of_ is -1, a leaf. Only here is tree_ read after the
    // reader was built.
    for (std::int32_t k = split_of_[0]; k >= 0; k = split_of_[id]) {
      const Split& s = splits_[static_cast<std::size_t>(k)];
      const Column& c = columns_[s.slot];
      const std::uint32_t cell = cell_at(c.cells, c.width, i);
      std::uint32_t slot = (c.with_missing && cell == c.marker) ? c.len : cell - c.first;
      slot = std::min(slot, c.len);
      id = static_cast<std::size_t>(goes_left_[s.table + slot] != 0 ? s.left : s.right);
    }
    emit(i, nodes[id].leaf_value);
  }
}

// Returns true only once the whole range is written. A null `base` stores the outputs, otherwise
// they are added to `base`; both arrays start at row lo, while the cells are indexed by absolute
// row.
bool TermTreeReader::byte_table(std::size_t lo, std::size_t hi, float* out, const float* base) const {
#if defined(__x86_64__)
  if (!simd::cpu_has_avx2_fma()) return false;
  if (runs_) {
    // The kernel may stop before hi and returns the absolute row it reached. For rows 100 to 1100
    // with done = 1092, the arrays advance by 992 and eight rows remain. The shapes that have
    // runs_ are also taken by one of the two kernels below, so a part-written range never ends in
    // false.
    const std::size_t done = detail::byte_runs_rows_avx2(*runs_, lo, hi, out, base);
    if (done == hi) return true;
    out += done - lo;
    if (base != nullptr) base += done - lo;
    lo = done;
  }
  if (masked_ && columns_.size() == 2 && columns_[0].width == 1 && columns_[1].width == 1) {
    detail::BytePairRun run;
    for (std::size_t k = 0; k < 2; ++k) {
      const Column& c = columns_[k];
      run.cells[k] = static_cast<const std::uint8_t*>(c.cells);
      run.codes[k] = codes_.data() + code_first_[k];
      run.first[k] = c.first;
      run.len[k] = c.len;
    }
    run.table = values_.data();
    // Both columns come from the same copy, so column 0's missing flag and marker hold for column
    // 1 too.
    run.with_missing = columns_[0].with_missing;
    run.marker = columns_[0].marker;
    detail::byte_pair_rows_avx2(run, lo, hi, out, base);
    return true;
  }
  if (columns_.size() != 1 || columns_[0].width != 1) return false;
  const Column& c = columns_[0];
  detail::ByteTableRun run;
  run.cells = static_cast<const std::uint8_t*>(c.cells);
  run.table = values_.data();
  run.first = c.first;
  run.len = c.len;
  run.with_missing = c.with_missing;
  run.marker = c.marker;
  detail::byte_table_rows_avx2(run, lo, hi, out, base);
  return true;
#else
  (void)lo;
  (void)hi;
  (void)out;
  (void)base;
  return false;
#endif
}

void TermTreeReader::predict(std::size_t lo, std::size_t hi, float* out) const {
  if (byte_table(lo, hi, out, nullptr)) return;
  each(lo, hi, [out, lo](std::size_t i, float v) { out[i - lo] = v; });
}

void TermTreeReader::add(std::size_t lo, std::size_t hi, const float* base, float* margins) const {
  if (byte_table(lo, hi, margins, base)) return;
  // Row i's base is read before its margin is written and no other row is touched, which is why
  // the two arrays may be the same.
  each(lo, hi, [base, margins, lo](std::size_t i, float v) { margins[i - lo] = base[i - lo] + v; });
}

namespace {

// Small inputs run on the calling thread as one range. The body must accept any [lo, hi) and write
// only its own rows, since chunks may run at the same time.
template <class Body>
void over_rows(std::size_t n, Body&& body) {
  if (n >= kParallelOutputRows && pool::current_num_threads() >= 2) {
    pool::for_each_chunk(0, n, kOutputChunkRows, body);
  } else {
    body(0, n);
  }
}

}  // namespace

// A null `outputs` or a declined tree takes the value walk. Entries of `out` past the number of
// rows are left as they were.
void term_tree_outputs(const TermOutputs* outputs, const tree::RegTree& tree, const data::DMatrix& dtrain,
                       std::span<float> out) {
  const std::optional<TermTreeReader> reader = outputs ? outputs->reader(tree) : std::nullopt;
  const std::size_t n = std::min(out.size(), dtrain.n_rows());
  if (!reader) {
    const std::vector<float> p = tree.predict_rows(dtrain);
    std::copy(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(std::min(n, p.size())), out.begin());
    return;
  }
  over_rows(n, [&](std::size_t lo, std::size_t hi) { reader->predict(lo, hi, out.data() + lo); });
}

void add_term_tree_outputs(const TermOutputs* outputs, const tree::RegTree& tree, const data::DMatrix& dtrain,
                           std::span<float> margins) {
  // Passing margins as its own base makes the data pointers equal, which skips the tail copy in
  // the other overload.
  add_term_tree_outputs(outputs, tree, dtrain, margins, margins);
}

void add_term_tree_outputs(const TermOutputs* outputs, const tree::RegTree& tree, const data::DMatrix& dtrain,
                           std::span<const float> base, std::span<float> margins) {
  TARNVELDE_ASSERT(base.size() == margins.size(), "term tree outputs onto margins of another length");
  const std::optional<TermTreeReader> reader = outputs ? outputs->reader(tree) : std::nullopt;
  if (!reader) {
    const std::vector<float> p = tree.predict_rows(dtrain);
    const std::size_t n = std::min(p.size(), margins.size());
    for (std::size_t i = 0; i < n; ++i) margins[i] = base[i] + p[i];
    // Entries past the last row get their base unchanged, as adding in place would leave them:
    // with 10 margins and 8 rows, entries 8 and 9 are copied.
    if (base.data() != margins.data()) std::copy(base.begin() + static_cast<std::ptrdiff_t>(n), base.end(),
                                                 margins.begin() + static_cast<std::ptrdiff_t>(n));
    return;
  }
  const std::size_t n = std::min(margins.size(), dtrain.n_rows());
  over_rows(n, [&](std::size_t lo, std::size_t hi) { reader->add(lo, hi, base.data() + lo, margins.data() + lo); });
  if (base.data() != margins.data()) std::copy(base.begin() + static_cast<std::ptrdiff_t>(n), base.end(),
                                               margins.begin() + static_cast<std::ptrdiff_t>(n));
}

// The reader is indexed by position i, not by rows[i], so `outputs` must describe binned data
// already in the order of `rows`, as reordered() provides. `rows` itself is used only by the value
// walk.
void add_term_tree_outputs(const TermOutputs* outputs, const tree::RegTree& tree, const data::DMatrix& dtrain,
                           std::span<const std::uint32_t> rows, std::span<const float> base,
                           std::span<float> margins) {
  TARNVELDE_ASSERT(base.size() == margins.size() && rows.size() == margins.size(),
                   "term tree outputs onto margins of another length");
  const std::optional<TermTreeReader> reader = outputs ? outputs->reader(tree) : std::nullopt;
  // Only the walk by value reads the training rows themselves.
  if (!reader)
    for (const std::uint32_t r : rows) error::check_index(r, dtrain.n_rows());
  // The indices were checked beforehand in one pass, so the tasks call predict_row without testing
  // each row again. Every i has a row, so no tail is left to copy.
  over_rows(rows.size(), [&](std::size_t lo, std::size_t hi) {
    if (reader)
      reader->add(lo, hi, base.data() + lo, margins.data() + lo);
    else
      for (std::size_t i = lo; i < hi; ++i) margins[i] = base[i] + tree.predict_row(dtrain, rows[i]);
  });
}

}  // namespace tarnvelde::training::ebm

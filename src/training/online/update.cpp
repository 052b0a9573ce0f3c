#include "training/online/update.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/ghist.hpp"
#include "data/quantile.hpp"
#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "training/online/row_list.hpp"
#include "training/online/validate.hpp"
#include "tree/builder/online/node_update.hpp"

namespace tarnvelde::training::online {

namespace {

using tree::RegTree;
using tree::builder::online::DeltaSource;
using tree::builder::online::NodeTask;
using tree::builder::online::Regularization;
using tree::builder::online::RowDelta;
using tree::builder::online::TreeUpdateInputs;
using tree::builder::online::TreeUpdateState;

constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();
// Rows from which the per-row passes of one tree run in parallel.
constexpr std::size_t kParallelRows = 2048;
constexpr std::size_t kRowChunk = 512;

// Rows from which a pass that walks each row down a tree runs in parallel.
constexpr std::size_t kParallelWalkRows = 256;
constexpr std::size_t kWalkChunk = 128;
// Rows per task, at least, of a pass that walks rows down every tree so far.
constexpr std::size_t kMinNewlyChunk = 16;

// Runs body(lo, hi) over [0, n), in parallel chunks for many rows (`from`
// rows, `chunk` per task).
template <class F>
void over_rows(std::size_t n, F&& body, std::size_t from = kParallelRows, std::size_t chunk = kRowChunk) {
  if (n >= from && pool::current_num_threads() > 1) {
    pool::for_each_chunk(0, n, chunk, body);
  } else if (n > 0) {
    body(0, n);
  }
}
constexpr std::size_t kGatherChunk = 65536;
// Rows from which a pass writing one row-map entry per row runs in parallel,
// and per task.
constexpr std::size_t kParallelMapRows = 65536;
constexpr std::size_t kMapChunk = 32768;
// Pair copies (rows times trees) from which refreshed rows move to their new
// slots tree by tree in parallel (each copy reads a scattered pair).
constexpr std::size_t kParallelSlotMoves = 2048;

// Appends a row's global bins to `out` in ascending order (a CSR row may
// store its columns in any order; the order of one row's additions to
// distinct bins does not change any sum).
void append_sorted_bins(const data::QuantileCuts& cuts, const data::DMatrix& m, std::size_t row,
                        std::vector<std::uint32_t>& out) {
  const std::size_t first = out.size();
  data::append_row_bins(cuts, m, row, out);
  const auto b = out.begin() + static_cast<std::ptrdiff_t>(first);
  if (!std::is_sorted(b, out.end())) std::sort(b, out.end());
}

// Cells copied for the delta rows, at most this many.
constexpr std::size_t kMaxCells = std::size_t{1} << 24;

// Writes row `row`'s cells as DMatrix::is_present gives them (one per
// column, a missing one as nullopt) to `dst`; `seen` is scratch.
void write_cells(const data::DMatrix& m, std::size_t row, std::optional<float>* dst, std::vector<std::uint8_t>& seen) {
  const std::size_t w = m.n_cols();
  if (m.csr()) {
    std::fill(dst, dst + w, std::nullopt);
    // The first stored entry of a column decides, as in is_present.
    const data::CsrStorage& s = *m.csr();
    const auto cols = s.row_indices(row);
    const auto vals = s.row_values(row);
    seen.assign(w, 0);
    for (std::size_t k = 0; k < cols.size(); ++k) {
      const std::size_t c = cols[k];
      if (c >= w || seen[c]) continue;
      seen[c] = 1;
      if (!m.is_missing(vals[k])) dst[c] = vals[k];
    }
    return;
  }
  for (std::size_t c = 0; c < w; ++c) dst[c] = m.is_present(row, c);
}

// Where one delta row's bins and cells were put.
struct RowCopy {
  std::uint64_t bins_begin = 0;
  std::uint32_t bins_len = 0;
  std::uint32_t cells = tree::builder::online::kNoCells;
};

// Rows from which delta rows are binned and copied in parallel, and rows per
// task.
constexpr std::size_t kParallelBinRows = 256;
constexpr std::size_t kBinChunk = 64;

// Bins rows `rows` of `m`, each row's bins sorted and appended to `bins` in
// row order, and appends their cells to `cells` in row order, each row's as
// long as the copy stays within kMaxCells (every row takes n_cols cells, so
// the rows copied are the first ones). On the pool, in chunks, for many rows.
std::vector<RowCopy> bin_and_copy(const data::QuantileCuts& cuts, const data::DMatrix& m,
                                  std::span<const std::uint32_t> rows, std::vector<std::uint32_t>& bins,
                                  std::vector<std::optional<float>>& cells) {
  const std::size_t n = rows.size();
  const std::size_t w = m.n_cols();
  const std::size_t base = cells.size();
  const std::size_t fit = w == 0 ? n : std::min(n, (kMaxCells - base) / w);
  cells.resize(base + fit * w);
  std::vector<RowCopy> out(n);
  // One chunk of all the rows unless on the pool.
  const bool parallel = n >= kParallelBinRows && pool::current_num_threads() > 1;
  const std::size_t chunk = parallel ? kBinChunk : std::max<std::size_t>(n, 1);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  std::vector<std::vector<std::uint32_t>> parts(chunks);
  auto run_chunk = [&](std::size_t k) {
    std::vector<std::uint8_t> seen;
    std::vector<std::uint32_t>& part = parts[k];
    for (std::size_t j = k * chunk, end = std::min(n, (k + 1) * chunk); j < end; ++j) {
      out[j].bins_begin = part.size();
      append_sorted_bins(cuts, m, rows[j], part);
      out[j].bins_len = static_cast<std::uint32_t>(part.size() - out[j].bins_begin);
      if (j < fit) {
        write_cells(m, rows[j], cells.data() + base + j * w, seen);
        out[j].cells = static_cast<std::uint32_t>(base + j * w);
      }
    }
  };
  if (parallel) {
    pool::for_each_index(0, chunks, run_chunk);
  } else if (chunks > 0) {
    run_chunk(0);
  }
  for (std::size_t k = 0; k < chunks; ++k) {
    const std::uint64_t offset = bins.size();
    for (std::size_t j = k * chunk, end = std::min(n, (k + 1) * chunk); j < end; ++j)
      out[j].bins_begin += offset;
    bins.insert(bins.end(), parts[k].begin(), parts[k].end());
  }
  return out;
}

// Slots looked ahead in a pass reading cached pairs of scattered slots.
constexpr std::size_t kSlotPrefetch = 16;

// Flagged rows from which a tree's fresh gradients and deltas are formed in
// parallel, and gradient ranges per task.
constexpr std::size_t kParallelFreshRows = 512;
constexpr std::size_t kFreshChunk = 16;
// Ranges looked ahead in that pass: each starts at a scattered row of the
// margins, labels and fresh pairs.
constexpr std::size_t kRangePrefetch = 4;

// Rows looked ahead in a pass that walks scattered rows down a tree: the
// rows' cells lie far apart in a matrix far larger than the caches.
constexpr std::size_t kRowPrefetch = 8;

// Fetches the cells of row `row` of a dense matrix (a CSR one is left to the
// walk).
void prefetch_row(const data::DMatrix& m, std::size_t row) noexcept {
  if (!m.is_dense()) return;
  const std::size_t w = m.n_cols();
  if (w == 0) return;
  const char* first = reinterpret_cast<const char*>(m.dense_values().data() + row * w);
  const char* last = first + (w * sizeof(float) - 1);
  for (const char* p = first; p <= last; p += 64) __builtin_prefetch(p);
  __builtin_prefetch(last);
}

// Whether some cell of a row is missing.
bool row_lacks_a_value(const data::DMatrix& m, std::size_t row) {
  if (const data::CsrStorage* csr = m.csr()) {
    const auto vals = csr->row_values(row);
    if (vals.size() < m.n_cols()) return true;
    for (const float v : vals)
      if (m.is_missing(v)) return true;
    return false;
  }
  const std::size_t w = m.n_cols();
  for (const float v : m.dense_values().subspan(row * w, w))
    if (m.is_missing(v)) return true;
  return false;
}

// The binned cells of the updated rows that lead it: updated row r <
// rows.size() holds the cells of row rows[r] of `index`, which keeps a
// feature-major copy.
struct LeadingBins {
  const data::BinnedIndex* index = nullptr;
  const RowList* rows = nullptr;
};

// The rows of `data` reaching a node of one tree: each row is taken down the
// path from the root to the node and dropped where it leaves it, so most
// rows cost a split or two rather than a walk to their leaf. A numeric split
// whose threshold is one of its feature's cuts, short of the last, sends a
// present value left exactly when the value's bin is at most that cut's
// (the bin counts the cuts at or below the value; a present value is never
// NaN): the leading rows take those splits from the feature-major bins,
// which stream a byte or two per row where the matrix streams a cache line.
class ReachIndex {
 public:
  ReachIndex(const RegTree& tree, const data::DMatrix& data, LeadingBins lead = {})
      : tree_(tree), data_(data), lead_(lead) {
    if (lead_.index == nullptr || lead_.rows == nullptr || !lead_.index->columns ||
        lead_.index->n_features != data_.n_cols() || lead_.rows->size() > data_.n_rows())
      lead_ = {};
  }

  std::vector<std::uint32_t> rows_reaching(std::uint32_t node) {
    if (parent_.empty()) {
      parent_.assign(tree_.nodes.size(), kNoParent);
      for (std::size_t id = 0; id < tree_.nodes.size(); ++id) {
        const tree::Node& n = tree_.nodes[id];
        if (n.is_leaf()) continue;
        error::check_index(static_cast<std::size_t>(n.left), parent_.size());
        error::check_index(static_cast<std::size_t>(n.right), parent_.size());
        parent_[static_cast<std::size_t>(n.left)] = static_cast<std::uint32_t>(id);
        parent_[static_cast<std::size_t>(n.right)] = static_cast<std::uint32_t>(id);
      }
    }
    error::check_index(node, parent_.size());
    // The splits above `node`, root first, with the side each row must take.
    std::vector<Step> path;
    for (std::uint32_t id = node; parent_[id] != kNoParent; id = parent_[id]) {
      const std::uint32_t up = parent_[id];
      path.push_back(step_of(up, static_cast<std::int64_t>(tree_.nodes[up].left) == static_cast<std::int64_t>(id)));
    }
    std::reverse(path.begin(), path.end());

    const std::size_t n = data_.n_rows();
    const std::size_t n_lead = lead_.rows != nullptr ? lead_.rows->size() : 0;
    auto walk = [&](std::size_t lo, std::size_t hi, std::vector<std::uint32_t>& out) {
      const std::size_t mid = std::clamp(n_lead, lo, hi);
      if (lo < mid) {
        lead_.index->columns->visit([&](const auto* cells, std::size_t) {
          walk_leading(path, cells, lo, mid, out);
        });
      }
      for (std::size_t r = mid; r < hi; ++r)
        if (reaches_by_value(path, r)) out.push_back(static_cast<std::uint32_t>(r));
    };
    std::vector<std::uint32_t> out;
    if (n <= kReachChunk || pool::current_num_threads() <= 1 || path.empty()) {
      if (path.empty()) {
        out.resize(n);
        for (std::size_t r = 0; r < n; ++r) out[r] = static_cast<std::uint32_t>(r);
      } else {
        walk(0, n, out);
      }
      return out;
    }
    const std::size_t chunks = (n + kReachChunk - 1) / kReachChunk;
    std::vector<std::vector<std::uint32_t>> parts(chunks);
    pool::for_each_index(0, chunks, [&](std::size_t k) {
      walk(k * kReachChunk, std::min(n, (k + 1) * kReachChunk), parts[k]);
    });
    std::size_t total = 0;
    for (const auto& p : parts) total += p.size();
    out.reserve(total);
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

 private:
  static constexpr std::uint32_t kNoParent = 0xFFFFFFFFu;
  // Rows per task of a parallel walk.
  static constexpr std::size_t kReachChunk = 16384;

  // One split of a path and the side taken; `by_bin`: decided from the
  // leading rows' bins, a present cell going left when at most `last_left`.
  struct Step {
    std::uint32_t node = 0;
    bool left = false;
    bool by_bin = false;
    bool default_left = false;
    std::uint32_t last_left = 0;  // a cell value of the feature-major copy
    std::uint64_t column = 0;     // where the feature's cells start
  };

  Step step_of(std::uint32_t id, bool left) const {
    Step s{id, left, false, false, 0, 0};
    const tree::Node& o = tree_.nodes[id];
    if (lead_.index == nullptr || o.is_categorical) return s;
    const data::QuantileCuts& cuts = lead_.index->cuts;
    const std::uint64_t f = o.split_feature;
    if (f + 1 >= cuts.feature_offsets.size() || f >= cuts.categorical.size() ||
        cuts.categorical[f] == data::kCategoricalFeature)
      return s;
    const std::uint32_t b0 = cuts.feature_offsets[f];
    const std::uint32_t end = cuts.feature_offsets[f + 1];
    if (end - b0 < 2) return s;
    const float* first = cuts.cut_values.data() + b0;
    // The cuts before the last (a value past the last cut shares its bin).
    const float* last = cuts.cut_values.data() + (end - 1);
    const float* at = std::lower_bound(first, last, o.split_cond);
    if (at == last || *at != o.split_cond) return s;
    s.by_bin = true;
    s.default_left = o.default_left;
    s.column = f * lead_.index->n_rows;
    s.last_left = lead_.index->columns->cell_first(b0) + static_cast<std::uint32_t>(at - first);
    return s;
  }

  bool goes_by_value(const Step& s, std::size_t r) const {
    const tree::Node& o = tree_.nodes[s.node];
    return tree::Node::goes_left(tree_.categories, o, data_.is_present(r, o.split_feature));
  }

  bool reaches_by_value(std::span<const Step> path, std::size_t r) const {
    for (const Step& s : path)
      if (goes_by_value(s, r) != s.left) return false;
    return true;
  }

  // The leading rows [lo, hi) reaching the path's end, appended to `out`:
  // split by split, the rows still on the path are kept in place, without a
  // branch on the side a row takes.
  template <class Cell>
  void walk_leading(std::span<const Step> path, const Cell* cells, std::size_t lo, std::size_t hi,
                    std::vector<std::uint32_t>& out) const {
    const data::BinnedIndex& index = *lead_.index;
    const RowList& rows = *lead_.rows;
    const std::uint32_t marker = index.columns->marker();
    const bool with_missing = index.columns->kind == data::ColumnsKind::WithMissing;
    // The rows still on the path, in this thread's buffer, kept from one
    // search to the next (a chunk's rows would otherwise take fresh pages
    // of the heap each time).
    thread_local std::vector<std::uint32_t> scratch;
    if (scratch.size() < hi - lo) scratch.resize(hi - lo);
    std::uint32_t* on = scratch.data();
    // Whether a row whose binned row is `b` takes step s's side.
    auto stays = [&](const Step& s, std::uint64_t b) {
      const std::uint32_t c = cells[s.column + b];
      const bool missing = with_missing && c == marker;
      return missing ? s.default_left == s.left : (c <= s.last_left) == s.left;
    };
    std::size_t k = 0;
    const Step& first = path.front();
    if (first.by_bin) {
      for (std::size_t r = lo; r < hi; ++r) {
        on[k] = static_cast<std::uint32_t>(r);
        k += static_cast<std::size_t>(stays(first, rows[r]));
      }
    } else {
      for (std::size_t r = lo; r < hi; ++r)
        if (goes_by_value(first, r) == first.left) on[k++] = static_cast<std::uint32_t>(r);
    }
    for (const Step& s : path.subspan(1)) {
      std::size_t kept = 0;
      for (std::size_t i = 0; i < k; ++i) {
        const std::uint32_t r = on[i];
        on[kept] = r;
        kept += static_cast<std::size_t>(s.by_bin ? stays(s, rows[r]) : goes_by_value(s, r) == s.left);
      }
      k = kept;
    }
    out.insert(out.end(), on, on + k);
  }

  const RegTree& tree_;
  const data::DMatrix& data_;
  LeadingBins lead_;
  std::vector<std::uint32_t> parent_;
};

}  // namespace

std::optional<std::uint32_t> first_row_lacking_a_value(const data::DMatrix& data) {
  for (std::size_t r = 0; r < data.n_rows(); ++r)
    if (row_lacks_a_value(data, r)) return static_cast<std::uint32_t>(r);
  return std::nullopt;
}

data::BinnedIndex bin_rows_alone(const data::DMatrix& data, const data::QuantileCuts& cuts,
                                 std::span<const std::uint32_t> rows, std::optional<std::uint32_t> lacking) {
  std::vector<std::uint64_t> pick(rows.begin(), rows.end());
  if (lacking && std::none_of(rows.begin(), rows.end(), [&](std::uint32_t r) { return row_lacks_a_value(data, r); }))
    pick.push_back(*lacking);
  auto selected = data.select_rows(pick);
  TARNVELDE_ASSERT(selected.has_value(), "rows of the updated data could not be selected");
  return data::BinnedIndex::build(*selected, cuts);
}

std::vector<std::pair<std::size_t, std::size_t>> gradient_ranges(std::span<const std::uint32_t> flagged,
                                                                 std::size_t n) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (n == 0) return out;
  const std::size_t blocks = std::max<std::size_t>(1, n / kGradientBlock);
  auto block_of = [&](std::size_t r) { return std::min(r / kGradientBlock, blocks - 1); };
  auto block_end = [&](std::size_t b) { return b + 1 == blocks ? n : (b + 1) * kGradientBlock; };
  std::size_t i = 0;
  while (i < flagged.size()) {
    const std::size_t first = block_of(flagged[i]);
    std::size_t last = first;
    while (i < flagged.size() && block_of(flagged[i]) <= last + 1) {
      last = std::max(last, block_of(flagged[i]));
      ++i;
    }
    out.emplace_back(first * kGradientBlock, block_end(last));
  }
  return out;
}

Result<ApproximateUpdate> update_approximate(const config::TrainingParams& params, const data::DMatrix& old_data,
                                             const data::DMatrix& updated, std::span<const std::uint8_t> mask,
                                             const model::BoostedModel& model, OnlineCache& cache,
                                             const RoundHook& hook) {
  TARNVELDE_ASSERT(cache.trees.size() >= model.trees().size(), "the online cache holds fewer trees than the model");
  TARNVELDE_ASSERT(!model.base_score.empty(), "an online model without a base score");
  TARNVELDE_ASSERT(mask.size() == old_data.n_rows(), "a deletion mask of another row count");

  // Deleted rows and the origin of every kept row.
  MaskRows split = split_mask(mask);
  const std::vector<std::uint64_t>& deleted_rows = split.deleted;
  const RowList& kept_origin = split.kept;
  std::optional<data::DMatrix> deleted;
  if (!deleted_rows.empty()) {
    auto selected = old_data.select_rows(deleted_rows);
    if (!selected) return fail(std::move(selected.error()));
    deleted = std::move(*selected);
  }
  const std::size_t n = updated.n_rows();
  const std::size_t n_kept = kept_origin.size();
  TARNVELDE_ASSERT(n >= n_kept, "updated data shorter than its kept rows");

  // Whether each row is flagged (the added rows at first), written on the
  // pool for many rows.
  const auto flag_store = std::make_unique_for_overwrite<std::uint8_t[]>(n);
  const std::span<std::uint8_t> flags(flag_store.get(), n);
  over_rows(n, [&](std::size_t lo, std::size_t hi) {
    const std::size_t mid = std::clamp(n_kept, lo, hi);
    std::fill(flags.begin() + lo, flags.begin() + mid, std::uint8_t{0});
    std::fill(flags.begin() + mid, flags.begin() + hi, std::uint8_t{1});
  }, kParallelMapRows, kMapChunk);
  std::vector<std::uint32_t> flagged(n - n_kept);
  std::iota(flagged.begin(), flagged.end(), static_cast<std::uint32_t>(n_kept));

  // Gradient slots of the updated rows: the kept rows keep theirs, the added
  // rows take new ones after the last, and so does a kept row once it is
  // refreshed (its pairs for the trees before are copied there), so that the
  // refreshed pairs of every tree sit together in a few blocks. Once more
  // than half the slots would be unused, the rows are renumbered instead and
  // every column is rewritten in row order.
  const RowList& old_slots = *cache.row_slots;
  const std::uint64_t grown = cache.slot_count + (n - n_kept);
  const bool renumber = grown > 2 * static_cast<std::uint64_t>(n) + GradientColumn::kBlock ||
                        grown >= kNoSlot;
  auto slots = std::make_shared<RowList>(n);
  over_rows(n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      if (renumber) {
        (*slots)[r] = static_cast<std::uint32_t>(r);
      } else {
        (*slots)[r] = r < n_kept ? old_slots[kept_origin[r]]
                                 : static_cast<std::uint32_t>(cache.slot_count + (r - n_kept));
      }
    }
  }, kParallelMapRows, kMapChunk);
  std::uint64_t slot_count = renumber ? n : grown;
  RowList& new_slots = *slots;

  auto objective = online_objective(params);
  if (!objective) return fail(std::move(objective.error()));

  for (std::size_t r = n_kept; r < n && cache.all_present; ++r)
    if (row_lacks_a_value(updated, r)) cache.all_present = false;

  const float base = model.base_score[0];
  // Each updated row's margin over the new trees so far, the base score
  // before the first; filled in parallel, so that its pages are first
  // touched (faulted in and cleared) on every worker.
  const auto margin_store = std::make_unique_for_overwrite<float[]>(n);
  const std::span<float> margins(margin_store.get(), n);
  over_rows(n, [&](std::size_t lo, std::size_t hi) { std::fill(margins.begin() + lo, margins.begin() + hi, base); },
            kParallelMapRows, kMapChunk);

  // Bins of the delta rows, computed once per row.
  const auto bin_owner = std::make_shared<std::vector<std::uint32_t>>();
  std::vector<std::uint32_t>& bin_store = *bin_owner;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> deleted_bins;
  std::vector<std::optional<float>> cells;
  std::vector<std::uint32_t> deleted_cells(deleted_rows.size());
  if (deleted) {
    std::vector<std::uint32_t> rows(deleted_rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint32_t>(i);
    const std::vector<RowCopy> copies = bin_and_copy(cache.cuts, *deleted, rows, bin_store, cells);
    deleted_bins.reserve(copies.size());
    for (std::size_t i = 0; i < copies.size(); ++i) {
      deleted_bins.emplace_back(copies[i].bins_begin, copies[i].bins_len);
      deleted_cells[i] = copies[i].cells;
    }
  }
  // The flagged rows (ascending) with their old and new slots and bins.
  struct Flagged {
    std::uint32_t row = 0;
    std::uint32_t old_slot = kNoSlot;  // added rows have none
    std::uint32_t new_slot = 0;
    std::uint32_t bins_len = 0;
    std::uint64_t bins_begin = 0;
    std::uint32_t cells = tree::builder::online::kNoCells;
  };
  // The entries of rows `rows` (ascending), their bins and cells appended.
  auto flagged_rows = [&](std::span<const std::uint32_t> rows) {
    const std::vector<RowCopy> copies = bin_and_copy(cache.cuts, updated, rows, bin_store, cells);
    std::vector<Flagged> out(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
      Flagged& f = out[k];
      const std::uint32_t r = rows[k];
      f.row = r;
      if (r < n_kept) f.old_slot = old_slots[kept_origin[r]];
      f.new_slot = new_slots[r];
      f.bins_begin = copies[k].bins_begin;
      f.bins_len = copies[k].bins_len;
      f.cells = copies[k].cells;
    }
    return out;
  };
  std::vector<Flagged> flagged_info = flagged_rows(flagged);
  std::vector<std::uint32_t> deleted_slots(deleted_rows.size());
  for (std::size_t i = 0; i < deleted_rows.size(); ++i) deleted_slots[i] = old_slots[deleted_rows[i]];

  // The kept binned rows that lead the updated data: the kept rows keep
  // their order, so those binned before form a prefix of the updated rows.
  std::shared_ptr<const RowList> lead_rows;
  if (cache.binned && cache.binned_rows) {
    const RowList& before = *cache.binned_rows;
    // kept_origin ascends: its entries below before.size() lead it.
    const auto binned_end = std::partition_point(kept_origin.begin(), kept_origin.end(),
                                                 [&](std::uint32_t o) { return o < before.size(); });
    auto lead = std::make_shared<RowList>(static_cast<std::size_t>(binned_end - kept_origin.begin()));
    over_rows(lead->size(), [&](std::size_t lo, std::size_t hi) {
      for (std::size_t r = lo; r < hi; ++r) (*lead)[r] = before[kept_origin[r]];
    }, kParallelMapRows, kMapChunk);
    lead_rows = std::move(lead);
  }
  // A row of the updated data lacking a value, found at the first regrowth.
  std::optional<std::optional<std::uint32_t>> lacking;
  const Regularization reg = Regularization::from_params(params);
  const data::InfoView info = updated.info_view();
  TARNVELDE_ASSERT(info.labels.has_value(), "updated data without labels");
  // The fresh gradient pairs of the rows in the blocks holding flagged rows;
  // only those are written and read, so the rest stays unset and its pages
  // untouched.
  const auto fresh_store = std::make_unique_for_overwrite<objective::GradientPair[]>(n);
  const std::span<objective::GradientPair> fresh(fresh_store.get(), n);

  ApproximateUpdate result;
  result.trees.reserve(model.trees().size());

  // What the node steps of every tree read; each tree adds its own readers.
  TreeUpdateInputs shared_in;
  shared_in.params = &params;
  shared_in.reg = reg;
  shared_in.tolerance = cache.tolerance;
  shared_in.all_present = cache.all_present;
  shared_in.cuts = &cache.cuts;
  shared_in.bin_store = bin_owner;
  shared_in.deleted = deleted ? &*deleted : nullptr;
  shared_in.updated = &updated;
  const std::size_t n_deleted = deleted_rows.size();

  // A tree's work that needs no result of the trees before it, done while
  // the tree before it is updated (prepare_tree), with the flagged rows of
  // the time as probes. Rows are only ever added to the flagged ones, so the
  // probes are the flagged rows still when their counts match.
  using tree::builder::online::PreparedTree;
  auto prepare = [&](std::size_t t, PreparedTree& out) {
    const RegTree& old_tree = model.trees()[t];
    const GradientColumn& old_column = cache.trees[t].gradients;
    // Room for the flagged rows' deltas, which follow (update_tree).
    std::vector<RowDelta> dels;
    dels.reserve(n_deleted + flagged_info.size());
    dels.resize(n_deleted);
    over_rows(n_deleted, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t k = lo; k < hi; ++k) {
        if (k + kSlotPrefetch < hi) old_column.prefetch(deleted_slots[k + kSlotPrefetch]);
        const objective::GradientPair c = old_column.at(deleted_slots[k]);
        dels[k] = {deleted_bins[k].first, deleted_bins[k].second, DeltaSource::Deleted, static_cast<std::uint32_t>(k),
                   -static_cast<double>(c.grad), -static_cast<double>(c.hess), deleted_cells[k]};
      }
    });
    std::vector<RowDelta> probes(flagged_info.size());
    for (std::size_t k = 0; k < probes.size(); ++k) {
      const Flagged& f = flagged_info[k];
      probes[k] = {f.bins_begin, f.bins_len, DeltaSource::Updated, f.row, 0.0, 0.0, f.cells};
    }
    TreeUpdateInputs in = shared_in;
    in.cells = cells;
    tree::builder::online::prepare_tree(in, old_tree, std::move(dels), probes, out);
  };

  // Steps 1 to 6 of tree t from its prepared work; the rows it newly flags
  // (ascending) go to `newly`.
  auto update_tree = [&](std::size_t t, PreparedTree& ahead, std::vector<std::uint32_t>& newly) {
    CachedTree& cached = cache.trees[t];
    const RegTree& old_tree = model.trees()[t];

    // 1-3. Fresh gradients of the blocks holding flagged rows; the deltas:
    // the deleted rows' (prepared), then the flagged rows', from the cached
    // gradients (the flagged rows' path bits are the probes' unless rows
    // were flagged since); and the tree's new gradients: the cached ones
    // with the flagged rows' fresh pairs written over them. In one pass over
    // runs of ranges, on the pool for many flagged rows: each run's ranges,
    // then the deltas and new pairs of the flagged rows in them.
    //
    // Unless the rows are renumbered, the new gradients are the cache copy's
    // column itself (its blocks shared with the state's are copied before a
    // change, here, so that the pass changes nothing but pairs). A flagged
    // row's new slot is its old one or lies past every old slot, so no pair
    // that the pass reads is written by another row.
    GradientColumn column;
    if (!renumber) {
      column = std::move(cached.gradients);
      column.resize(slot_count);
      std::uint64_t owned = std::numeric_limits<std::uint64_t>::max();
      for (const Flagged& f : flagged_info) {
        if (f.new_slot / GradientColumn::kBlock == owned) continue;
        owned = f.new_slot / GradientColumn::kBlock;
        column.own(f.new_slot);
      }
    }
    const GradientColumn& old_column = renumber ? cached.gradients : column;
    std::vector<RowDelta> deltas = std::move(ahead.deleted);
    TARNVELDE_ASSERT(deltas.size() == n_deleted, "a prepared tree with another count of deleted rows");
    const bool probed = ahead.probe_paths.size() == flagged_info.size();
    deltas.resize(n_deleted + flagged_info.size());
    const std::vector<std::pair<std::size_t, std::size_t>> ranges = gradient_ranges(flagged, n);
    auto fresh_deltas = [&](std::size_t r0, std::size_t r1) {
      for (std::size_t r = r0; r < r1; ++r) {
        if (r + kRangePrefetch < r1) {
          const std::size_t ahead_lo = ranges[r + kRangePrefetch].first;
          __builtin_prefetch(margins.data() + ahead_lo);
          __builtin_prefetch(info.labels->data() + ahead_lo);
          __builtin_prefetch(fresh.data() + ahead_lo, 1);
        }
        const auto [lo, hi] = ranges[r];
        data::InfoView range;
        range.labels = info.labels->subspan(lo, hi - lo);
        range.n_rows = hi - lo;
        range.n_targets = 1;
        (*objective)->gradient_info(std::span<const float>(margins).subspan(lo, hi - lo), range,
                                    fresh.subspan(lo, hi - lo));
      }
      // The flagged rows of these ranges (the ranges cover every flagged
      // row and ascend).
      const std::size_t k0 = static_cast<std::size_t>(
          std::lower_bound(flagged.begin(), flagged.end(), ranges[r0].first) - flagged.begin());
      const std::size_t k1 = r1 == ranges.size()
                                 ? flagged.size()
                                 : static_cast<std::size_t>(
                                       std::lower_bound(flagged.begin(), flagged.end(), ranges[r1].first) -
                                       flagged.begin());
      for (std::size_t k = k0; k < k1; ++k) {
        if (k + kSlotPrefetch < k1) {
          const Flagged& a = flagged_info[k + kSlotPrefetch];
          if (a.old_slot != kNoSlot) old_column.prefetch(a.old_slot);
        }
        const Flagged& f = flagged_info[k];
        double dg = static_cast<double>(fresh[f.row].grad);
        double dh = static_cast<double>(fresh[f.row].hess);
        if (f.old_slot != kNoSlot) {
          const objective::GradientPair c = old_column.at(f.old_slot);
          dg -= static_cast<double>(c.grad);
          dh -= static_cast<double>(c.hess);
        }
        RowDelta& d = deltas[n_deleted + k];
        d = {f.bins_begin, f.bins_len, DeltaSource::Updated, f.row, dg, dh, f.cells};
        if (probed) d.path = ahead.probe_paths[k];
        if (!renumber) column.at_mut(f.new_slot) = fresh[f.row];
      }
    };
    if (flagged.size() >= kParallelFreshRows && ranges.size() > kFreshChunk && pool::current_num_threads() > 1) {
      pool::for_each_chunk(0, ranges.size(), kFreshChunk, fresh_deltas);
    } else if (!ranges.empty()) {
      fresh_deltas(0, ranges.size());
    }
    if (renumber) {
      std::vector<objective::GradientPair> rows(n);
      auto gather = [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r)
          rows[r] = flags[r] ? fresh[r] : old_column.at(old_slots[kept_origin[r]]);
      };
      if (n > kGatherChunk && pool::current_num_threads() > 1) {
        pool::for_each_chunk(0, n, kGatherChunk, gather);
      } else {
        gather(0, n);
      }
      column = GradientColumn(rows);
    }
    // 4-5. The breadth-first walk.
    ReachIndex reach(old_tree, updated, LeadingBins{cache.binned.get(), lead_rows.get()});
    TreeUpdateInputs in = shared_in;
    in.cells = cells;
    in.gradients_of = [&](std::span<const std::uint32_t> rows) {
      std::vector<objective::GradientPair> out(rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) out[i] = column.at(new_slots[rows[i]]);
      return out;
    };
    in.bin_rows = [&](std::span<const std::uint32_t> rows) {
      if (!lacking) lacking.emplace(cache.all_present ? std::nullopt : first_row_lacking_a_value(updated));
      return bin_rows_alone(updated, cache.cuts, rows, *lacking);
    };
    in.rows_reaching = [&](std::uint32_t o) { return reach.rows_reaching(o); };

    TreeUpdateState st;
    st.old_tree = &old_tree;
    st.old_stats = std::move(cached.node_stats);
    st.old_stats.resize(old_tree.nodes.size());
    st.paths_set = probed ? deltas.size() : n_deleted;
    if (probed) st.lists = &ahead.lists;
    st.tree = RegTree::single_leaf(0.0f);
    st.stats.resize(1);
    st.queue.push_back(NodeTask{0, 0, 0, std::move(deltas)});
    tree::builder::online::process_queue(in, st);
    result.kept_nodes += st.kept_nodes;
    result.regrown_subtrees += st.regrown_subtrees;

    // 6. Finish the tree.
    cached.node_stats = std::move(st.stats);
    cached.gradients = std::move(column);
    // Each flagged row's value of the new tree: a row that the walk took to
    // a kept leaf has that leaf's; one under a regrown subtree is walked down
    // the new tree.
    std::sort(st.regrown_rows.begin(), st.regrown_rows.end());
    TARNVELDE_ASSERT(!st.tree.linear, "an online tree with linear leaves");
    over_rows(st.leaf_rows.size(), [&](std::size_t lo, std::size_t hi) {
      for (std::size_t k = lo; k < hi; ++k) {
        const auto [row, leaf] = st.leaf_rows[k];
        margins[row] += st.tree.nodes[leaf].leaf_value;
      }
    });
    std::vector<std::uint32_t> walked;
    for (const std::uint32_t r : st.regrown_rows)
      if (flags[r]) walked.push_back(r);
    TARNVELDE_ASSERT(walked.size() + st.leaf_rows.size() == flagged.size(),
                     "flagged rows that reached neither a kept leaf nor a regrown subtree");
    over_rows(
        walked.size(),
        [&](std::size_t lo, std::size_t hi) {
          for (std::size_t k = lo; k < hi; ++k) {
            if (k + kRowPrefetch < hi) prefetch_row(updated, walked[k + kRowPrefetch]);
            margins[walked[k]] += st.tree.predict_row(updated, walked[k]);
          }
        },
        kParallelWalkRows, kWalkChunk);
    result.trees.push_back(std::move(st.tree));
    for (const std::uint32_t r : st.regrown_rows) {
      if (flags[r]) continue;
      flags[r] = 1;
      newly.push_back(r);
    }
    // Each row's margin is its own sum over the new trees, in tree order;
    // each row walks every tree so far, so that few rows are split too, in
    // tasks of enough rows that each task's pass over the trees' nodes serves
    // many walks.
    const std::size_t walks = result.trees.size();
    const std::size_t newly_chunk = std::max(kMinNewlyChunk, (kWalkChunk + walks - 1) / walks);
    over_rows(
        newly.size(),
        [&](std::size_t lo, std::size_t hi) {
          for (std::size_t k = lo; k < hi; ++k) {
            if (k + kRowPrefetch < hi) prefetch_row(updated, newly[k + kRowPrefetch]);
            float m = base;
            for (const RegTree& nt : result.trees) m += nt.predict_row(updated, newly[k]);
            margins[newly[k]] = m;
          }
        },
        std::max(2 * newly_chunk, (kParallelWalkRows + walks - 1) / walks), newly_chunk);
    if (!renumber) {
      // Newly refreshed rows move to new slots (as many as the slots allow,
      // in row order), their pairs of every tree so far copied there, the
      // trees side by side.
      const std::uint64_t free_slots = slot_count < kNoSlot ? kNoSlot - slot_count : 0;
      const std::size_t moved = static_cast<std::size_t>(std::min<std::uint64_t>(newly.size(), free_slots));
      const std::uint64_t first_to = slot_count;
      // The new slots' blocks are allocated here, on this thread, and only
      // filled on the pool.
      if (moved > 0)
        for (std::size_t u = 0; u <= t; ++u) cache.trees[u].gradients.resize(first_to + moved);
      auto move_tree = [&](std::size_t u) {
        GradientColumn& c = cache.trees[u].gradients;
        for (std::size_t k = 0; k < moved; ++k) {
          if (k + kSlotPrefetch < moved) c.prefetch(new_slots[newly[k + kSlotPrefetch]]);
          c.at_mut(first_to + k) = c.at(new_slots[newly[k]]);
        }
      };
      if (moved * (t + 1) >= kParallelSlotMoves && t > 0 && pool::current_num_threads() > 1) {
        pool::for_each_index(0, t + 1, move_tree);
      } else if (moved > 0) {
        for (std::size_t u = 0; u <= t; ++u) move_tree(u);
      }
      for (std::size_t k = 0; k < moved; ++k) new_slots[newly[k]] = static_cast<std::uint32_t>(first_to + k);
      slot_count = first_to + moved;
    }
  };

  const std::size_t n_trees = model.trees().size();
  PreparedTree current;
  PreparedTree next;
  if (n_trees > 0) prepare(0, current);
  for (std::size_t t = 0; t < n_trees; ++t) {
    // Tree t, with the next tree's prepared work beside it (which reads
    // none of what tree t changes: the flagged rows, their bins and cells
    // change only after both).
    std::vector<std::uint32_t> newly;
    pool::join([&] { update_tree(t, current, newly); },
               [&] {
                 if (t + 1 < n_trees) prepare(t + 1, next);
               });
    std::swap(current, next);
    if (!newly.empty()) {
      std::vector<std::uint32_t> merged;
      merged.reserve(flagged.size() + newly.size());
      std::merge(flagged.begin(), flagged.end(), newly.begin(), newly.end(), std::back_inserter(merged));
      flagged = std::move(merged);
      const std::vector<Flagged> added = flagged_rows(newly);
      std::vector<Flagged> merged_info;
      merged_info.reserve(flagged.size());
      std::merge(flagged_info.begin(), flagged_info.end(), added.begin(), added.end(),
                 std::back_inserter(merged_info), [](const Flagged& x, const Flagged& y) { return x.row < y.row; });
      flagged_info = std::move(merged_info);
    }
    // 7. The round hook.
    if (hook && hook(std::span<const double>(), t, nullptr)) return fail(update_interrupted_error());
  }
  for (std::size_t u = 0; u < model.trees().size(); ++u) cache.trees[u].gradients.resize(slot_count);
  cache.row_slots = std::move(slots);
  cache.slot_count = slot_count;
  cache.binned_rows = std::move(lead_rows);
  result.refreshed_rows = flagged.size();
  return result;
}

}  // namespace tarnvelde::training::online

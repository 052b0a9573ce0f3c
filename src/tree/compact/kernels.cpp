#include "tree/compact/kernels.hpp"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "error/internal.hpp"
#include "text/cat.hpp"
#include "tree/compact/heap_walk.hpp"

// One tree over every row of a loaded block. Full 16-row groups are walked
// over the lane-major key scratch, the tail rows over their f32 rows, and
// wide blocks row by row with values looked up in the CSR rows. Every path
// applies the split rule of `next_node`, so every row reaches the leaf a
// node-by-node walk of that row alone reaches.

namespace tarnvelde::tree::compact {

namespace {

// ---- emitting ----------------------------------------------------------
//
// Each kernel supplies an emitter with:
//   leaf(i, node)       row i reached compact leaf `node`
//   table(i, ob, c)     row i reached entry c of an oblivious tree's tables
//   group(g, idx)       the 16 rows of group g reached compact leaves idx[]
//   tables(g, ob, c)    the 16 rows of group g reached table entries c[]
//   check_row(i)        the output cells of row i exist (wide path only: the
//                       other paths check the whole output up front)

struct MarginEmit {
  const CompactForest& forest;
  float weight;
  float* out;
  std::size_t out_len;
  std::size_t stride;

  void add(std::size_t i, std::uint32_t payload) const noexcept {
    // Product rounded to f32 first, then the sum: never one fused step.
    const float p = std::bit_cast<float>(payload) * weight;
    float& cell = out[i * stride];
    cell = cell + p;
  }
  void leaf(std::size_t i, std::uint32_t node) const {
    error::check_index(node, forest.nodes.size());
    add(i, forest.nodes[node].w);
  }
  void table(std::size_t i, const ObliviousTree& ob, std::uint32_t c) const {
    error::check_index(c, ob.leaf_payloads.size());
    add(i, ob.leaf_payloads[c]);
  }
  void check_row(std::size_t i) const { error::check_index(i * stride, out_len); }
  // The 16 lanes of group g reached leaves idx[0..16). With adjacent cells
  // the products and sums go four at a time (still one rounding each).
  void group(std::size_t g, const std::uint32_t* idx) const {
    if (stride != 1) {
      for (std::size_t lane = 0; lane < kLanes; ++lane) leaf(g * kLanes + lane, idx[lane]);
      return;
    }
    const CompactNode* nodes = forest.nodes.data();
    const std::size_t n_nodes = forest.nodes.size();
    alignas(16) std::uint32_t w[kLanes];
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      error::check_index(idx[lane], n_nodes);
      w[lane] = nodes[idx[lane]].w;
    }
    add_group(g, w);
  }
  void tables(std::size_t g, const ObliviousTree& ob, const std::uint32_t* counter) const {
    if (stride != 1) {
      for (std::size_t lane = 0; lane < kLanes; ++lane) table(g * kLanes + lane, ob, counter[lane]);
      return;
    }
    alignas(16) std::uint32_t w[kLanes];
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      error::check_index(counter[lane], ob.leaf_payloads.size());
      w[lane] = ob.leaf_payloads[counter[lane]];
    }
    add_group(g, w);
  }
  void add_group(std::size_t g, const std::uint32_t* payloads) const noexcept {
    const __m128 wv = _mm_set1_ps(weight);
    float* cells = out + g * kLanes;
    for (std::size_t q = 0; q < kLanes; q += 4) {
      const __m128 p = _mm_mul_ps(_mm_load_ps(reinterpret_cast<const float*>(payloads + q)), wv);
      _mm_storeu_ps(cells + q, _mm_add_ps(_mm_loadu_ps(cells + q), p));
    }
  }
};

struct VectorEmit {
  const CompactForest& forest;
  float weight;
  float* out;
  std::size_t out_len;
  std::size_t k;

  void leaf(std::size_t i, std::uint32_t node) const {
    error::check_index(node, forest.nodes.size());
    const std::size_t payload = forest.nodes[node].w;
    const std::size_t len = forest.leaf_vectors.size();
    if (payload > len || k > len - payload) [[unlikely]]
      error::index_out_of_bounds(payload + k - 1, len);
    const float* src = forest.leaf_vectors.data() + payload;
    float* dst = out + i * k;
    for (std::size_t j = 0; j < k; ++j) {
      const float p = src[j] * weight;
      dst[j] = dst[j] + p;
    }
  }
  void table(std::size_t i, const ObliviousTree& ob, std::uint32_t c) const {
    error::check_index(c, ob.leaf_nodes.size());
    leaf(i, ob.leaf_nodes[c]);
  }
  void check_row(std::size_t i) const {
    if (k != 0) error::check_index(i * k + (k - 1), out_len);
  }
  void group(std::size_t g, const std::uint32_t* idx) const {
    for (std::size_t lane = 0; lane < kLanes; ++lane) leaf(g * kLanes + lane, idx[lane]);
  }
  void tables(std::size_t g, const ObliviousTree& ob, const std::uint32_t* counter) const {
    for (std::size_t lane = 0; lane < kLanes; ++lane) table(g * kLanes + lane, ob, counter[lane]);
  }
};

struct LeafEmit {
  const CompactForest& forest;
  std::uint32_t* out;
  std::size_t out_len;
  std::size_t stride;

  void leaf(std::size_t i, std::uint32_t node) const {
    error::check_index(node, forest.node_ids.size());
    out[i * stride] = forest.node_ids[node];
  }
  void table(std::size_t i, const ObliviousTree& ob, std::uint32_t c) const {
    error::check_index(c, ob.leaf_nodes.size());
    leaf(i, ob.leaf_nodes[c]);
  }
  void check_row(std::size_t i) const { error::check_index(i * stride, out_len); }
  void group(std::size_t g, const std::uint32_t* idx) const {
    for (std::size_t lane = 0; lane < kLanes; ++lane) leaf(g * kLanes + lane, idx[lane]);
  }
  void tables(std::size_t g, const ObliviousTree& ob, const std::uint32_t* counter) const {
    for (std::size_t lane = 0; lane < kLanes; ++lane) table(g * kLanes + lane, ob, counter[lane]);
  }
};

// ---- single-row walks ----------------------------------------------------

// Walks tree `t` from its root; `value_of(feature)` gives the row's value
// (NaN when missing). Every node index is checked.
template <class ValueOf>
std::uint32_t walk_one(const CompactForest& forest, const CompactTree& t, ValueOf&& value_of) {
  const std::span<const CompactNode> nodes = forest.nodes;
  std::uint32_t idx = t.root;
  for (;;) {
    error::check_index(idx, nodes.size());
    const CompactNode& nd = nodes[idx];
    if (nd.z == idx) return idx;
    idx = next_node(forest.categories, nd, value_of(nd.feature()));
  }
}

// Row path: one f32 row (NaN = missing); a feature outside the row is an
// index failure.
std::uint32_t walk_row(const CompactForest& forest, const CompactTree& t,
                       std::span<const float> row) {
  return walk_one(forest, t, [row](std::uint32_t f) {
    error::check_index(f, row.size());
    return row[f];
  });
}

// ---- group strategies ----------------------------------------------------

[[noreturn]] void too_few_features(std::size_t n, std::uint32_t feature) {
  error::internal_failure(
      text::cat("row has ", n, " features but the tree splits on feature ", feature));
}

// Level path: one comparison per level and lane; the decisions, root level
// most significant, index the tree's leaf tables.
template <class Emit>
void level_groups(const RowBlock& block, const ObliviousTree& ob, std::size_t groups,
                  const Emit& emit) {
  const std::size_t words = kWordsPerFeature * block.n_cols();
  if (groups == 0) return;
  for (const auto& [slot, k] : ob.levels) {
    if (slot > words) error::index_out_of_bounds(slot, words);
    TARNVELDE_ASSERT(words - slot >= kLanes, "split slot addresses a full lane run");
  }
  const std::uint32_t* lanes = block.lanes().data();
  const __m128i bias = _mm_set1_epi32(static_cast<int>(0x80000000u));
  alignas(16) std::uint32_t counter[kLanes];
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint32_t* base = lanes + g * words;
    __m128i c0 = _mm_setzero_si128(), c1 = c0, c2 = c0, c3 = c0;
    for (const auto& [slot, k] : ob.levels) {
      const __m128i* run = reinterpret_cast<const __m128i*>(base + slot);
      const __m128i t = _mm_set1_epi32(static_cast<int>(k ^ 0x80000000u));
      // Unsigned key > t as a signed compare of both with the sign bit
      // flipped; the mask is -1 where true, so 2c - mask = 2c + bit.
      const __m128i m0 = _mm_cmpgt_epi32(_mm_xor_si128(_mm_loadu_si128(run + 0), bias), t);
      const __m128i m1 = _mm_cmpgt_epi32(_mm_xor_si128(_mm_loadu_si128(run + 1), bias), t);
      const __m128i m2 = _mm_cmpgt_epi32(_mm_xor_si128(_mm_loadu_si128(run + 2), bias), t);
      const __m128i m3 = _mm_cmpgt_epi32(_mm_xor_si128(_mm_loadu_si128(run + 3), bias), t);
      c0 = _mm_sub_epi32(_mm_add_epi32(c0, c0), m0);
      c1 = _mm_sub_epi32(_mm_add_epi32(c1, c1), m1);
      c2 = _mm_sub_epi32(_mm_add_epi32(c2, c2), m2);
      c3 = _mm_sub_epi32(_mm_add_epi32(c3, c3), m3);
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(counter + 0), c0);
    _mm_store_si128(reinterpret_cast<__m128i*>(counter + 4), c1);
    _mm_store_si128(reinterpret_cast<__m128i*>(counter + 8), c2);
    _mm_store_si128(reinterpret_cast<__m128i*>(counter + 12), c3);
    emit.tables(g, ob, counter);
  }
}

// One step of 16 lanes: each moves from its node (x, y, z) to z + (key > y).
// Unrolled, so the lane indices live in registers and every lane's word
// offset is a constant; the compare feeds an add-with-carry.
[[gnu::always_inline]] inline void lockstep_step(const CompactNode* nodes, const std::uint32_t* base,
                                                 std::uint32_t* idx) noexcept {
#pragma GCC unroll 16
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    const CompactNode& nd = nodes[idx[lane]];
    idx[lane] = nd.z + static_cast<std::uint32_t>(nd.y < base[std::size_t{nd.x} + lane]);
  }
}

// Lockstep path: all 16 lanes take exactly `depth` steps. Leaves are fixed
// points of a step (x = 0, y = the largest key, z = own index), so a lane
// that arrives early stays put and no leaf test is needed. The tree's nodes
// are trusted to satisfy the layout invariants (children and split features
// in range), which is what lets a step go without bound checks.
//
// The first steps are taken with vector compares: before step s the lanes
// can only stand on the nodes reachable in s steps from the root (at most
// 2^s of them, known from the tree alone), so each of those nodes compares
// its whole 16-key run at once and every lane keeps the result of the node
// it stands on. That replaces 16 scattered node reads per step by a few
// contiguous runs; past kVectorSteps the candidates get too many and the
// lanes go on one by one.
inline constexpr std::uint32_t kVectorSteps = 2;

// Pulls the nodes of the tree after `tree` towards the cache while this one
// is walked: the chunk drivers call the kernels tree after tree, and a
// forest's nodes rarely all fit the inner caches. The slot words of a tree
// with a heap form, its compact nodes otherwise. A hint only.
class NextTreePrefetch {
 public:
  NextTreePrefetch(const CompactForest& forest, std::size_t tree, std::size_t groups) noexcept {
    const std::size_t n_nodes = forest.nodes.size();
    if (tree + 1 >= forest.trees.size() || groups == 0) return;
    std::size_t bytes = 0;
    if (tree + 1 < forest.heaps.size() && forest.heaps[tree + 1]) {
      const std::vector<std::uint64_t>& slots = forest.heaps[tree + 1]->slots;
      next_ = reinterpret_cast<const char*>(slots.data());
      bytes = slots.size() * sizeof(std::uint64_t);
    } else {
      const std::size_t begin = forest.trees[tree + 1].root;
      std::size_t end = tree + 2 < forest.trees.size() ? forest.trees[tree + 2].root : n_nodes;
      if (end > n_nodes) end = n_nodes;
      if (begin >= end) return;
      next_ = reinterpret_cast<const char*>(forest.nodes.data() + begin);
      bytes = (end - begin) * sizeof(CompactNode);
    }
    if (bytes > kMaxBytes) bytes = kMaxBytes;
    end_ = next_ + bytes;
    // Spread the lines over the groups.
    const std::size_t lines = bytes / 64 + 1;
    per_group_ = (lines + groups - 1) / groups;
  }
  void some() noexcept {
    for (std::size_t i = 0; i < per_group_ && next_ < end_; ++i, next_ += 64)
      _mm_prefetch(next_, _MM_HINT_T0);
  }

 private:
  static constexpr std::size_t kMaxBytes = 32768;
  const char* next_ = nullptr;
  const char* end_ = nullptr;
  std::size_t per_group_ = 0;
};

struct Candidate {
  std::uint32_t self;  // node index
  std::uint32_t x;     // run offset
  std::uint32_t y;     // threshold key with the sign bit flipped (signed compare)
  std::uint32_t z;     // first child
};

template <class Emit>
void lockstep_groups(const CompactForest& forest, const RowBlock& block, std::size_t tree,
                     std::size_t groups, const Emit& emit) {
  const CompactTree& t = forest.trees[tree];
  const std::size_t words = kWordsPerFeature * block.n_cols();
  if (groups == 0) return;
  const CompactNode* nodes = forest.nodes.data();
  const std::uint32_t depth = t.depth;
  const std::uint32_t vector_steps = depth < kVectorSteps ? depth : kVectorSteps;

  // Candidates of the vector steps, step after step: (1 << s) - 1 is the
  // first of step s; leaves stand for themselves.
  Candidate cand[(1u << kVectorSteps) - 1];
  std::uint32_t count[kVectorSteps] = {};
  {
    std::uint32_t at[1u << kVectorSteps];
    std::uint32_t n_at = 1;
    at[0] = t.root;
    for (std::uint32_t s = 0; s < vector_steps; ++s) {
      std::uint32_t next[1u << kVectorSteps];
      std::uint32_t n_next = 0;
      for (std::uint32_t c = 0; c < n_at; ++c) {
        error::check_index(at[c], forest.nodes.size());
        const CompactNode& nd = nodes[at[c]];
        cand[(1u << s) - 1 + c] = {at[c], nd.x, nd.y ^ 0x80000000u, nd.z};
        if (nd.z == at[c]) {
          next[n_next++] = at[c];
        } else {
          next[n_next++] = nd.z;
          next[n_next++] = nd.z + 1;
        }
      }
      count[s] = n_at;
      std::memcpy(at, next, n_next * sizeof(std::uint32_t));
      n_at = n_next;
    }
  }

  const std::uint32_t* lanes = block.lanes().data();
  const __m128i bias = _mm_set1_epi32(static_cast<int>(0x80000000u));
  alignas(16) std::uint32_t idx[kLanes];
  NextTreePrefetch prefetch(forest, tree, groups);
  for (std::size_t g = 0; g < groups; ++g) {
    prefetch.some();
    const std::uint32_t* base = lanes + g * words;
    __m128i id[4];
    for (int q = 0; q < 4; ++q) id[q] = _mm_set1_epi32(static_cast<int>(t.root));
    for (std::uint32_t s = 0; s < vector_steps; ++s) {
      const Candidate* cs = cand + ((1u << s) - 1);
      if (count[s] == 1) {
        // Every lane on one node: its run decides alone.
        const __m128i* run = reinterpret_cast<const __m128i*>(base + cs[0].x);
        const __m128i y = _mm_set1_epi32(static_cast<int>(cs[0].y));
        const __m128i z = _mm_set1_epi32(static_cast<int>(cs[0].z));
        for (int q = 0; q < 4; ++q) {
          const __m128i m = _mm_cmpgt_epi32(_mm_xor_si128(_mm_loadu_si128(run + q), bias), y);
          id[q] = _mm_sub_epi32(z, m);
        }
        continue;
      }
      __m128i nid[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                        _mm_setzero_si128()};
      for (std::uint32_t c = 0; c < count[s]; ++c) {
        const __m128i self = _mm_set1_epi32(static_cast<int>(cs[c].self));
        const __m128i* run = reinterpret_cast<const __m128i*>(base + cs[c].x);
        const __m128i y = _mm_set1_epi32(static_cast<int>(cs[c].y));
        const __m128i z = _mm_set1_epi32(static_cast<int>(cs[c].z));
        for (int q = 0; q < 4; ++q) {
          const __m128i here = _mm_cmpeq_epi32(id[q], self);
          const __m128i m = _mm_cmpgt_epi32(_mm_xor_si128(_mm_loadu_si128(run + q), bias), y);
          nid[q] = _mm_or_si128(nid[q], _mm_and_si128(here, _mm_sub_epi32(z, m)));
        }
      }
      for (int q = 0; q < 4; ++q) id[q] = nid[q];
    }
    for (int q = 0; q < 4; ++q) _mm_store_si128(reinterpret_cast<__m128i*>(idx + 4 * q), id[q]);
    for (std::uint32_t step = vector_steps; step < depth; ++step) lockstep_step(nodes, base, idx);
    emit.group(g, idx);
  }
}

// Heap path (heap_walk.hpp): margins are added by the walk itself; the other
// outputs take the compact leaves of batches of up to 16 groups.
template <class Emit>
void heap_groups(const CompactForest& forest, const RowBlock& block, std::size_t tree, const HeapTree& h,
                 std::size_t groups, const Emit& emit) {
  const std::size_t words = kWordsPerFeature * block.n_cols();
  if (groups == 0) return;
  const std::uint32_t* lanes = block.lanes().data();
  NextTreePrefetch prefetch(forest, tree, 1);
  prefetch.some();
  if constexpr (std::is_same_v<Emit, MarginEmit>) {
    heap_walk(h, lanes, words, groups, HeapOutput{nullptr, emit.out, emit.stride, emit.weight});
  } else {
    constexpr std::size_t kBatch = 16;
    alignas(32) std::uint32_t leaves[kBatch * kLanes];
    for (std::size_t g0 = 0; g0 < groups; g0 += kBatch) {
      const std::size_t n = groups - g0 < kBatch ? groups - g0 : kBatch;
      heap_walk(h, lanes + g0 * words, words, n, HeapOutput{leaves});
      for (std::size_t b = 0; b < n; ++b) emit.group(g0 + b, leaves + b * kLanes);
    }
  }
}

// Per-lane path: each lane walks alone to its leaf with every node and word
// index checked; categorical nodes rebuild the value from the stored key.
template <class Emit>
void per_lane_groups(const CompactForest& forest, const RowBlock& block, const CompactTree& t,
                     std::size_t groups, const Emit& emit) {
  const std::size_t words = kWordsPerFeature * block.n_cols();
  const std::span<const CompactNode> nodes = forest.nodes;
  const std::uint32_t* lanes = block.lanes().data();
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint32_t* base = lanes + g * words;
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      std::uint32_t idx = t.root;
      for (;;) {
        error::check_index(idx, nodes.size());
        const CompactNode& nd = nodes[idx];
        if (nd.z == idx) break;
        const std::size_t word = std::size_t{nd.x} + lane;
        error::check_index(word, words);
        const std::uint32_t k = base[word];
        if (nd.is_categorical()) {
          idx = next_node(forest.categories, nd, value_of_key(k));
        } else {
          idx = nd.z + static_cast<std::uint32_t>(k > nd.y);
        }
      }
      emit.leaf(g * kLanes + lane, idx);
    }
  }
}

// ---- the kernel skeleton --------------------------------------------------

template <class Emit>
void run_kernel(const CompactForest& forest, const RowBlock& block, std::size_t tree,
                std::size_t rows, const Emit& emit) {
  error::check_index(tree, forest.trees.size());
  const CompactTree& t = forest.trees[tree];
  const std::size_t n = block.n_cols();
  const std::size_t groups = rows / kLanes;
  const std::size_t tail = rows % kLanes;

  // The rows are all there: lane words for every group, and a dense form for
  // every tail row (the owned tail copy, or the borrowed source rows).
  const bool lanes_ok = block.lanes().size() / kWordsPerFeature / (n == 0 ? 1 : n) >= groups;
  const bool tail_ok = block.form() == RowBlock::Form::Owned
                           ? block.tail().size() / (n == 0 ? 1 : n) >= tail
                           : rows <= block.loaded_rows();
  TARNVELDE_ASSERT(lanes_ok && tail_ok, "row block holds fewer rows than requested");

  const ObliviousTree* ob = nullptr;
  if (tree < forest.oblivious.size() && forest.oblivious[tree]) ob = &*forest.oblivious[tree];
  if (ob) {
    if (t.max_feature >= n) too_few_features(n, t.max_feature);
    level_groups(block, *ob, groups, emit);
  } else if (tree < forest.heaps.size() && forest.heaps[tree]) {
    if (t.max_feature >= n) too_few_features(n, t.max_feature);
    heap_groups(forest, block, tree, *forest.heaps[tree], groups, emit);
  } else if (t.depth <= 16 && !t.has_categorical) {
    if (t.max_feature >= n) too_few_features(n, t.max_feature);
    lockstep_groups(forest, block, tree, groups, emit);
  } else {
    per_lane_groups(forest, block, t, groups, emit);
  }

  for (std::size_t j = 0; j < tail; ++j) {
    const std::size_t i = groups * kLanes + j;
    const std::optional<std::span<const float>> row = block.dense_row(i);
    if (!row) error::unreachable("only wide blocks lack dense rows");
    emit.leaf(i, walk_row(forest, t, *row));
  }
}

// Wide blocks: every row walked alone, values looked up in its CSR row (a
// feature beyond the matrix reads as missing).
template <class Emit>
void run_wide(const CompactForest& forest, const RowBlock& block, std::size_t tree,
              std::size_t rows, const Emit& emit) {
  error::check_index(tree, forest.trees.size());
  const CompactTree& t = forest.trees[tree];
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint32_t leaf =
        walk_one(forest, t, [&](std::uint32_t f) { return block.wide_value(i, f); });
    emit.check_row(i);
    emit.leaf(i, leaf);
  }
}

// rows == 0 or out.size() > (rows - 1) * stride, without overflow.
bool reaches_last_row(std::size_t rows, std::size_t len, std::size_t stride) {
  if (rows == 0) return true;
  std::size_t last = 0;
  if (__builtin_mul_overflow(rows - 1, stride, &last)) return false;
  return len > last;
}

}  // namespace

void predict_block_margins(const CompactForest& forest, const RowBlock& block, std::size_t tree,
                           std::size_t rows, float weight, std::span<float> out,
                           std::size_t stride) {
  const MarginEmit emit{forest, weight, out.data(), out.size(), stride};
  if (block.form() == RowBlock::Form::Wide) return run_wide(forest, block, tree, rows, emit);
  TARNVELDE_ASSERT(reaches_last_row(rows, out.size(), stride),
                   "assertion failed: rows == 0 || out.len() > (rows - 1) * stride");
  run_kernel(forest, block, tree, rows, emit);
}

void predict_block_vectors(const CompactForest& forest, const RowBlock& block, std::size_t tree,
                           std::size_t rows, float weight, std::span<float> out, std::size_t k) {
  const VectorEmit emit{forest, weight, out.data(), out.size(), k};
  if (block.form() == RowBlock::Form::Wide) return run_wide(forest, block, tree, rows, emit);
  std::size_t cells = 0;
  TARNVELDE_ASSERT(!__builtin_mul_overflow(rows, k, &cells) && out.size() >= cells,
                   "assertion failed: k <= stride && out.len() >= block.rows * stride");
  run_kernel(forest, block, tree, rows, emit);
}

void predict_block_leaves(const CompactForest& forest, const RowBlock& block, std::size_t tree,
                          std::size_t rows, std::span<std::uint32_t> out, std::size_t stride) {
  const LeafEmit emit{forest, out.data(), out.size(), stride};
  if (block.form() == RowBlock::Form::Wide) return run_wide(forest, block, tree, rows, emit);
  TARNVELDE_ASSERT(reaches_last_row(rows, out.size(), stride),
                   "assertion failed: rows == 0 || out.len() > (rows - 1) * stride");
  run_kernel(forest, block, tree, rows, emit);
}

}  // namespace tarnvelde::tree::compact

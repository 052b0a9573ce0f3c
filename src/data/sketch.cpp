#include "data/sketch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "data/present.hpp"
#include "error/internal.hpp"
#include "pool/pool.hpp"

namespace tarnvelde::data {

namespace {

// What follows a sub-range of a summary during a merge: the entry right
// after it in the whole list (`next`), or, at the end of the list, the
// list's last entry. While the other side still has entries, an entry of
// this side is bounded by the next entry of the other side; once the other
// side's whole list is used up, by its last entry's rmax.
struct MergeTail {
  const SketchEntry* next;  // nullptr at the end of the whole list
  float last_rmax;          // rmax of the whole list's last entry

  float bound() const noexcept { return next ? next->rmax - next->wmin : last_rmax; }
};

// The running bounds of the repair pass: an entry's rmin is raised to the
// largest rmin before it, its rmax to the largest rmax before it and then to
// at least its rmin + wmin. `prev_rmin` takes the entry's rmin whether or
// not it was raised (a raised one equals it), also with NaN in the bounds.
struct Repair {
  float prev_rmin = 0.0f;
  float prev_rmax = 0.0f;

  SketchEntry operator()(SketchEntry x) noexcept {
    x.rmin = x.rmin < prev_rmin ? prev_rmin : x.rmin;
    prev_rmin = x.rmin;
    x.rmax = x.rmax < prev_rmax ? prev_rmax : x.rmax;
    const float least = x.rmin + x.wmin;
    x.rmax = x.rmax < least ? least : x.rmax;
    prev_rmax = x.rmax;
    return x;
  }
};

// Writes entries unchanged (the repair runs later, over the whole list).
struct NoRepair {
  SketchEntry operator()(SketchEntry x) const noexcept { return x; }
};

// Walks a[0..na) and b[0..nb) in value order, writing the combined entries
// to out through `fix` (the repair, or nothing); returns the end of the
// written entries. a_prev and b_prev are the carried rmin + wmin of the
// entries processed before the ranges; a_tail and b_tail describe what
// follows each range.
template <class Fix>
SketchEntry* merge_walk(const SketchEntry* a, std::size_t na, const SketchEntry* b,
                        std::size_t nb, float a_prev, float b_prev, MergeTail a_tail,
                        MergeTail b_tail, SketchEntry* out, Fix& fix) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < na && j < nb) {
    const SketchEntry& x = a[i];
    const SketchEntry& y = b[j];
    if (x.value == y.value) {
      *out++ = fix(SketchEntry{x.rmin + y.rmin, x.rmax + y.rmax, x.wmin + y.wmin, x.value});
      a_prev = x.rmin + x.wmin;
      b_prev = y.rmin + y.wmin;
      ++i;
      ++j;
    } else if (x.value < y.value) {
      *out++ = fix(SketchEntry{x.rmin + b_prev, x.rmax + (y.rmax - y.wmin), x.wmin, x.value});
      a_prev = x.rmin + x.wmin;
      ++i;
    } else {
      *out++ = fix(SketchEntry{y.rmin + a_prev, y.rmax + (x.rmax - x.wmin), y.wmin, y.value});
      b_prev = y.rmin + y.wmin;
      ++j;
    }
  }
  if (i < na) {
    const float bound = b_tail.bound();
    for (; i < na; ++i) {
      const SketchEntry& x = a[i];
      *out++ = fix(SketchEntry{x.rmin + b_prev, x.rmax + bound, x.wmin, x.value});
    }
  }
  if (j < nb) {
    const float bound = a_tail.bound();
    for (; j < nb; ++j) {
      const SketchEntry& y = b[j];
      *out++ = fix(SketchEntry{y.rmin + a_prev, y.rmax + bound, y.wmin, y.value});
    }
  }
  return out;
}

void repair(SketchEntry* e, std::size_t n) {
  Repair fix;
  for (std::size_t i = 0; i < n; ++i) e[i] = fix(e[i]);
}

bool has_nan(std::span<const SketchEntry> s) {
  for (const SketchEntry& e : s) {
    if (std::isnan(e.value)) return true;
  }
  return false;
}

}  // namespace

void merge_sequential(std::span<const SketchEntry> a, std::span<const SketchEntry> b,
                      std::vector<SketchEntry>& out) {
  out.resize(a.size() + b.size());
  const MergeTail a_tail{nullptr, a.empty() ? 0.0f : a.back().rmax};
  const MergeTail b_tail{nullptr, b.empty() ? 0.0f : b.back().rmax};
  Repair fix;
  SketchEntry* end = merge_walk(a.data(), a.size(), b.data(), b.size(), 0.0f, 0.0f, a_tail,
                                b_tail, out.data(), fix);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

// The sequential walk reaches the state (a at h, b at k) with k = #{B < A[h]}:
// every entry below A[h] (A[0..h) and B[0..k)) comes before A[h] and B[k],
// which are >= A[h]. In that state its carried values are those of A[h-1] and
// B[k-1]. Before it, an entry of one half whose own side is left over after
// the other half ran out is compared by the sequential walk with the other
// side's next entry (A[h], or B[k] when B has one), not with the half's last
// entry; MergeTail gives the first half exactly those bounds. The repair pass
// carries its running maxima along the whole list, so it runs once at the end.
void merge_split(std::span<const SketchEntry> a, std::span<const SketchEntry> b,
                 std::vector<SketchEntry>& out, bool parallel) {
  const std::size_t h = a.size() / 2;
  const float key = a[h].value;
  const std::size_t k = static_cast<std::size_t>(
      std::partition_point(b.begin(), b.end(), [key](const SketchEntry& e) { return e.value < key; }) -
      b.begin());
  out.resize(a.size() + b.size());
  SketchEntry* first_end = nullptr;
  SketchEntry* second_end = nullptr;
  SketchEntry* second_out = out.data() + h + k;
  const float a_prev = a[h - 1].rmin + a[h - 1].wmin;
  const float b_prev = k == 0 ? 0.0f : b[k - 1].rmin + b[k - 1].wmin;
  const MergeTail a_end{nullptr, a.back().rmax};
  const MergeTail b_end{nullptr, b.back().rmax};
  auto first = [&] {
    const MergeTail a_tail{&a[h], a.back().rmax};
    const MergeTail b_tail{k < b.size() ? &b[k] : nullptr, b.back().rmax};
    NoRepair fix;
    first_end = merge_walk(a.data(), h, b.data(), k, 0.0f, 0.0f, a_tail, b_tail, out.data(), fix);
  };
  auto second = [&] {
    NoRepair fix;
    second_end = merge_walk(a.data() + h, a.size() - h, b.data() + k, b.size() - k, a_prev,
                            b_prev, a_end, b_end, second_out, fix);
  };
  if (parallel) {
    pool::join(first, second);
  } else {
    first();
    second();
  }
  const std::size_t n_first = static_cast<std::size_t>(first_end - out.data());
  const std::size_t n_second = static_cast<std::size_t>(second_end - second_out);
  if (out.data() + n_first != second_out) {
    std::copy(second_out, second_end, out.data() + n_first);  // moves left: safe
  }
  out.resize(n_first + n_second);
  repair(out.data(), out.size());
}

void SketchSummary::merge(const SketchSummary& other, std::vector<SketchEntry>& scratch,
                          bool may_split) {
  if (other.entries.empty()) return;
  if (entries.empty()) {
    entries.assign(other.entries.begin(), other.entries.end());
    return;
  }
  if (entries.size() >= kMergeSplitMin && other.entries.size() >= kMergeSplitMin &&
      may_split && pool::current_num_threads() > 1 && !has_nan(entries) && !has_nan(other.entries)) {
    merge_split(entries, other.entries, scratch, true);
  } else {
    merge_sequential(entries, other.entries, scratch);
  }
  entries.swap(scratch);
}

void SketchSummary::prune(std::uint64_t m) {
  const std::size_t n = entries.size();
  if (m == 0) {
    entries.clear();
    return;
  }
  if (m >= n) return;
  if (m == 1) {
    entries.resize(1);
    return;
  }
  SketchEntry* s = entries.data();
  const float begin = s[0].rmax;
  const float range = s[n - 1].rmin - begin;
  const float denom = static_cast<float>(m - 1);
  // Indices of the entries that stay, in increasing order; the walk reads
  // entries at and after its position, so they are compacted afterwards.
  // A list of the call's own (a thread-local one costs a lookup at every
  // append; one allocation per prune costs far less than its walk).
  std::vector<std::size_t> kept;
  kept.reserve(static_cast<std::size_t>(m));
  kept.push_back(0);
  std::size_t k = 1;
  std::size_t last = 0;
  for (std::uint64_t j = 1; j + 1 < m; ++j) {
    const float r = (static_cast<float>(j) * range) / denom + begin;
    const float d = r + r;
    bool done = false;
    while (d >= s[k + 1].rmin + s[k + 1].rmax) {
      if (k + 1 == n - 1) {
        done = true;
        break;
      }
      ++k;
    }
    if (done) break;
    const std::size_t cand =
        d < (s[k + 1].rmax - s[k + 1].wmin) + (s[k].rmin + s[k].wmin) ? k : k + 1;
    if (cand != last) kept.push_back(cand);
    last = cand;
  }
  if (last != n - 1) kept.push_back(n - 1);
  for (std::size_t w = 0; w < kept.size(); ++w) s[w] = s[kept[w]];  // kept[w] >= w
  entries.resize(kept.size());
}

std::uint64_t sketch_limit(std::uint64_t n, std::uint64_t max_bin) {
  if (n == 0) return 1;
  const double m = static_cast<double>(std::min(n, max_bin));
  const double eps = (1.0 / m) * 0.5;
  for (unsigned l = 1;; ++l) {
    const double q = std::ceil(static_cast<double>(l) / eps);
    std::uint64_t candidate;
    if (!(q < 18446744073709551616.0)) {
      candidate = std::numeric_limits<std::uint64_t>::max();
    } else {
      const std::uint64_t qi = static_cast<std::uint64_t>(q);
      candidate = qi == std::numeric_limits<std::uint64_t>::max() ? qi : qi + 1;
    }
    const std::uint64_t limit = std::min(n, candidate);
    if (l >= 64 || limit > (std::numeric_limits<std::uint64_t>::max() >> l) ||
        (limit << l) >= n) {
      return limit;
    }
  }
}

WeightedSketch::WeightedSketch(std::uint64_t max_cuts, std::uint64_t limit, bool unit_weight_hint,
                               SketchRadixBuffers& scratch)
    : radix_(std::move(scratch)),
      max_cuts_(max_cuts),
      limit_(limit),
      buffer_cap_(limit > std::numeric_limits<std::uint64_t>::max() / 2
                      ? std::numeric_limits<std::uint64_t>::max()
                      : 2 * limit),
      unit_weight_hint_(unit_weight_hint) {}

void WeightedSketch::into_scratch(SketchRadixBuffers& scratch) { scratch = std::move(radix_); }

void WeightedSketch::compress_sorted_pairs() {
  std::vector<SketchEntry>& out = temp_.entries;
  out.clear();
  const ValueWeight* p = buffer_.data();
  const std::size_t n = buffer_.size();
  float s = 0.0f;
  std::size_t i = 0;
  while (i < n) {
    const float v = p[i].value;
    float w = p[i].weight;
    std::size_t j = i + 1;
    while (j < n && p[j].value == v) w += p[j++].weight;
    out.push_back(SketchEntry{s, s + w, w, v});
    s = s + w;
    i = j;
  }
}

void WeightedSketch::compress_sorted_keys() {
  std::vector<SketchEntry>& out = temp_.entries;
  out.clear();
  const std::uint32_t* k = radix_.keys.data();
  const std::size_t n = radix_.keys.size();
  float s = 0.0f;
  std::size_t i = 0;
  while (i < n) {
    const float v = key_value(k[i]);
    std::size_t j = i + 1;
    while (j < n && key_value(k[j]) == v) ++j;
    const float w = static_cast<float>(j - i);  // exact: fewer than 2^24 values
    out.push_back(SketchEntry{s, s + w, w, v});
    s = s + w;
    i = j;
  }
}

namespace {

// The entries prune(m) keeps of a summary of n entries that are n distinct
// values of weight 1 (entry i: rmin i, rmax i + 1, wmin 1), whatever the
// values: prune reads only the ranks, which here depend on n alone. Found by
// pruning such a summary whose values are the positions, n < 2^24 so that
// every position is an exact float. The last (n, m) asked for is kept.
const std::vector<std::uint32_t>& unit_prune_positions(std::size_t n, std::uint64_t m) {
  struct Kept {
    std::size_t n = 0;
    std::uint64_t m = 0;
    std::vector<std::uint32_t> positions;
  };
  thread_local Kept kept;
  if (kept.n != n || kept.m != m) {
    SketchSummary s;
    s.entries.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const float r = static_cast<float>(i);
      s.entries[i] = SketchEntry{r, r + 1.0f, 1.0f, r};
    }
    s.prune(m);
    kept.positions.clear();
    for (const SketchEntry& e : s.entries) kept.positions.push_back(static_cast<std::uint32_t>(e.value));
    kept.n = n;
    kept.m = m;
  }
  return kept.positions;
}

}  // namespace

// sort_and_compress on the keys path followed by the first prune of
// push_summary. When no two sorted values are equal, the compressed buffer is
// n entries of weight 1 and the prune keeps the positions
// unit_prune_positions gives, so only those entries are written.
void WeightedSketch::flush_unit_keys() {
  std::vector<std::uint32_t>& keys = radix_.keys;
  sort_keys(keys, radix_.key_copy, radix_.key_counts);
  const std::size_t n = keys.size();
  bool distinct = n > limit_;
  if (distinct) {
    const std::uint32_t* k = keys.data();
    for (std::size_t i = 1; i < n; ++i) distinct &= !(key_value(k[i - 1]) == key_value(k[i]));
  }
  if (distinct) {
    const std::vector<std::uint32_t>& kept = unit_prune_positions(n, limit_);
    std::vector<SketchEntry>& out = temp_.entries;
    out.resize(kept.size());
    const std::uint32_t* k = keys.data();
    for (std::size_t w = 0; w < kept.size(); ++w) {
      const std::uint32_t i = kept[w];
      const float r = static_cast<float>(i);
      out[w] = SketchEntry{r, r + 1.0f, 1.0f, key_value(k[i])};
    }
  } else {
    compress_sorted_keys();
  }
  push_summary();  // the keys keep their length: the caller reuses the room
}

// The buffer as push builds it, held as keys: a value equal to the one
// before it joins that value's entry (its key repeats the entry's, so that a
// -0 after a +0 stays +0, as the entry's value does), and a new entry
// arriving at a full buffer closes it first. Sorting the keys and
// compressing runs of equal values then gives the entries the buffer's
// pairs would give: weights are counts, exact in f32 below 2^24.
template <class Present>
void WeightedSketch::push_unit_values(const float* column, std::uint64_t len, Present present) {
  std::vector<std::uint32_t>& keys = radix_.keys;
  // The keys go through a raw cursor into room sized ahead (an entry count
  // of a buffer is at most buffer_cap_, repeats can add any number of keys),
  // and the vector is cut to the written length before each flush (which
  // leaves it at that length, so regaining the room clears only the rest).
  std::size_t room = buffer_cap_ < (std::uint64_t{1} << 24) ? buffer_cap_ + 16 : 16;
  keys.resize(room);
  std::uint32_t* out = keys.data();
  std::size_t used = 0;
  std::uint64_t entries = 0;
  std::uint32_t last_key = 0;
  float last = 0.0f;
  bool have_last = false;
  for (std::uint64_t r = 0; r < len; ++r) {
    const float x = column[r];
    if (!present(x)) continue;
    ++n_pushed_;
    if (used == room) {
      room *= 2;
      keys.resize(room);
      out = keys.data();
    }
    if (have_last && x == last) {
      out[used++] = last_key;
      continue;
    }
    if (entries >= buffer_cap_) {
      keys.resize(used);
      flush_unit_keys();
      keys.resize(room);
      out = keys.data();
      used = 0;
      entries = 0;
    }
    last_key = order_key(x);
    out[used++] = last_key;
    ++entries;
    last = x;
    have_last = true;
  }
  keys.resize(used);
  flush_unit_keys();
}

void WeightedSketch::push_unit_column(const float* column, std::uint64_t len, float missing,
                                      bool all_present) {
  TARNVELDE_ASSERT(unit_weight_hint_ && n_pushed_ == 0 && buffer_.empty() && levels_.empty(),
                   "a unit-weight column pushed into a sketch that is not fresh");
  if (all_present) {
    push_unit_values(column, len, PresentAlways{});
  } else {
    with_present(missing, [&](auto present) { push_unit_values(column, len, present); });
  }
  TARNVELDE_ASSERT(n_pushed_ < kUnitWeightMaxPushed, "a unit-weight column of 2^24 values or more");
}

void WeightedSketch::sort_and_compress() {
  const std::size_t n = buffer_.size();
  if (unit_weight_hint_ && n_pushed_ < kUnitWeightMaxPushed) {
    bool all_unit = true;
    for (const ValueWeight& p : buffer_) all_unit &= (p.weight == 1.0f);
    if (all_unit) {
      std::vector<std::uint32_t>& keys = radix_.keys;
      keys.resize(n);
      for (std::size_t i = 0; i < n; ++i) keys[i] = order_key(buffer_[i].value);
      sort_keys(keys, radix_.key_copy, radix_.key_counts);
      compress_sorted_keys();
    } else {
      radix_sort_pairs(buffer_, radix_.pair_copy, radix_.pair_counts);
      compress_sorted_pairs();
    }
  } else {
    comparison_sort_pairs(buffer_);
    compress_sorted_pairs();
  }
  buffer_.clear();
  push_summary();
}

void WeightedSketch::push_summary() {
  std::size_t i = 0;
  for (;;) {
    if (i == levels_.size()) levels_.emplace_back();
    temp_.prune(limit_);
    temp_.merge(levels_[i], merge_scratch_, split_merges_);
    levels_[i].clear();
    if (temp_.size() <= limit_) {
      levels_[i].entries.swap(temp_.entries);
      temp_.clear();
      return;
    }
    ++i;
  }
}

void WeightedSketch::push_sorted_batch(std::span<const ValueWeight> pairs) {
  std::vector<SketchEntry>& out = temp_.entries;
  out.clear();
  const std::size_t p = pairs.size();
  if (p == 0) return;
  std::size_t t = 1;
  double h = 0.0;
  for (std::size_t i = 0; i < p; ++i) {
    if (pairs[i].weight != 0.0f) ++n_pushed_;
    if (i > 0 && pairs[i].value != pairs[i - 1].value) ++t;
    h += static_cast<double>(pairs[i].weight);
  }
  // Runs of equal values (ordinary equality), weights summed in f64.
  auto run_end = [&](std::size_t i, double& w) {
    const float v = pairs[i].value;
    w = static_cast<double>(pairs[i].weight);
    std::size_t j = i + 1;
    while (j < p && pairs[j].value == v) w += static_cast<double>(pairs[j++].weight);
    return j;
  };
  if (max_cuts_ >= t) {
    double s = 0.0;
    for (std::size_t i = 0; i < p;) {
      double w;
      const std::size_t j = run_end(i, w);
      out.push_back(SketchEntry{static_cast<float>(s), static_cast<float>(s + w),
                                static_cast<float>(w), pairs[i].value});
      s = s + w;
      i = j;
    }
  } else {
    double b = 0.0;
    std::uint64_t emitted = 0;
    double a = 0.0;
    std::size_t i = 0;
    for (;;) {
      double f;
      const std::size_t j = run_end(i, f);
      const float e = pairs[i].value;
      if (j == p) {  // the last run
        if (emitted == 0 || e > out.back().value) {
          out.push_back(SketchEntry{static_cast<float>(a), static_cast<float>(a + f),
                                    static_cast<float>(f), e});
        }
        break;
      }
      const double v = a + f;
      if (emitted < max_cuts_ && v >= b) {
        if (emitted == 0 || e > out.back().value) {
          out.push_back(SketchEntry{static_cast<float>(a), static_cast<float>(v),
                                    static_cast<float>(f), e});
          ++emitted;
        }
        b = static_cast<double>(static_cast<float>(
            (static_cast<double>(emitted) * h) / static_cast<double>(max_cuts_)));
      }
      a = v;
      i = j;
    }
  }
  push_summary();
}

void WeightedSketch::finish(std::vector<float>& out) {
  const std::uint64_t b = sketch_limit(n_pushed_, max_cuts_);
  sort_and_compress();
  SketchSummary s;
  for (const SketchSummary& level : levels_) {
    s.merge(level, merge_scratch_, split_merges_);
    s.prune(std::max(b, limit_));
  }
  s.prune(b);
  levels_.clear();
  if (s.empty()) {
    out.push_back(1e-5f);
    return;
  }
  const std::vector<SketchEntry>& e = s.entries;
  const std::size_t n = e.size();
  if (n >= 2) {
    float f = e[0].value;
    std::size_t i = 1;
    while (i < n && !(e[i].value > f)) ++i;
    if (max_cuts_ < n && max_cuts_ >= 2) {
      const double w_total = static_cast<double>(e[n - 1].rmax);
      const double cuts = static_cast<double>(max_cuts_);
      std::size_t k = 0;
      for (std::uint64_t j = 1; j < max_cuts_; ++j) {
        const double d = 2.0 * ((static_cast<double>(j) * w_total) / cuts);
        while (k < n - 2 && d >= static_cast<double>(e[k + 1].rmin + e[k + 1].rmax)) ++k;
        float u = static_cast<double>((e[k + 1].rmax - e[k + 1].wmin) + (e[k].rmin + e[k].wmin)) > d
                      ? e[k].value
                      : e[k + 1].value;
        if (u > f) {
          while (i < n && e[i].value <= u) ++i;
        } else {
          while (i < n && e[i].value <= f) ++i;
          if (i == n) break;
          u = e[i].value;
        }
        out.push_back(u);
        f = u;
      }
    } else if (max_cuts_ >= n) {
      while (i < n) {
        const float u = e[i].value;
        out.push_back(u);
        while (i < n && !(e[i].value > u)) ++i;
      }
    }
  }
  const float v = e[n - 1].value;
  out.push_back((std::fabs(v) + 1e-5f) + v);
}

}  // namespace tarnvelde::data

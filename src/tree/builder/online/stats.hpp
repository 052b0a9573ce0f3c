#pragma once
// The statistics a tree node was grown from, kept so that the node can be
// scored again after training rows change: the gradient and hessian sums of
// the rows reaching it and, for a split node, the full gradient histogram of
// those rows over every global bin (every feature, not only the split's).
//
// Copies of a NodeStats share the histogram buffer and never write to a
// shared one, so a copy of a whole cache costs nothing until an update
// touches a node, and what one copy changes never reaches another. A change
// of a shared histogram writes into a spare buffer instead: the one an
// earlier change left behind (the version before it), brought up to date by
// replaying that change's additions in their order, which reproduces the
// current histogram bit for bit, or by a copy when the change was too large
// to record. The version it replaces becomes the new spare, reusable once no
// other copy holds it, so an update after a committed one neither allocates
// nor copies whole histograms.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "pool/pool.hpp"

namespace tarnvelde::tree::builder::online {

// One addition to a histogram: (dg, dh) to each of the bins
// bin_store[bins_begin .. bins_begin + bins_len), which ascend.
struct HistogramChange {
  std::uint64_t bins_begin = 0;
  std::uint32_t bins_len = 0;
  double dg = 0.0;
  double dh = 0.0;
};

class NodeStats {
 public:
  double grad_sum = 0.0;
  double hess_sum = 0.0;

  bool has_histogram() const noexcept { return hist_ != nullptr; }
  // (G, H) per global bin, interleaved: bin b at [2b] and [2b + 1]; empty
  // for leaves and for split nodes no row has reached yet.
  std::span<const double> histogram() const noexcept {
    return hist_ ? std::span<const double>(*hist_) : std::span<const double>();
  }
  // The histogram for changing: created zeroed (`total_bins` bins) when
  // there is none, copied first when another NodeStats shares it.
  std::span<double> histogram_mut(std::uint64_t total_bins) {
    if (!hist_) {
      hist_ = std::make_shared<std::vector<double>>(static_cast<std::size_t>(total_bins) * 2, 0.0);
    } else if (hist_.use_count() > 1) {
      hist_ = std::make_shared<std::vector<double>>(*hist_);
    }
    spare_.reset();
    return *hist_;
  }
  // Adds `changes` (objects with HistogramChange's fields), in order, to the
  // histogram, created zeroed when there is none; their bins index
  // `bin_store`, which a recorded change keeps. `split` lets a large change
  // run over bin ranges in parallel (for a node changed alone).
  template <class Changes>
  std::span<const double> apply_changes(std::uint64_t total_bins,
                                        const std::shared_ptr<const std::vector<std::uint32_t>>& bin_store,
                                        const Changes& changes, bool split);
  // Keeps a copy of the histogram as the spare, equal to it (nothing to
  // replay), so that even the first change allocates nothing.
  void keep_spare_copy() {
    if (!hist_) return;
    auto spare = std::make_shared<Spare>();
    spare->buffer = std::make_shared<std::vector<double>>(*hist_);
    spare->record = std::make_shared<const Record>();
    spare_ = std::move(spare);
  }
  void drop_histogram() noexcept {
    hist_.reset();
    spare_.reset();
  }
  // Lets go of the spare, whatever state it is in, without taking its lock
  // (in a forked child the lock may be held by a thread of the parent that
  // was changing a copy of this node). The next change of a shared
  // histogram then copies it.
  void forget_spare() noexcept { spare_.reset(); }
  // Bytes of the spare buffer and its record, when this node holds them.
  std::uint64_t spare_bytes() const;

  // Adds every change, in order, to its bins of `hist`: for many bins in
  // parallel over ranges of bins, each range taking the changes in order.
  template <class Changes>
  static void add_changes(std::span<double> hist, const std::uint32_t* store, const Changes& changes,
                          std::uint64_t total_bins, bool split);

  static void add_to_bins(std::span<double> hist, const std::uint32_t* bins, std::size_t n, double g,
                          double h) noexcept {
    double* p = hist.data();
    for (std::size_t i = 0; i < n; ++i) {
      p[2 * static_cast<std::size_t>(bins[i])] += g;
      p[2 * static_cast<std::size_t>(bins[i]) + 1] += h;
    }
  }

 private:
  struct Record {
    std::shared_ptr<const std::vector<std::uint32_t>> bin_store;
    std::vector<HistogramChange> changes;
  };
  // Shared by the copies of a NodeStats; the first change of any copy takes
  // the buffer (under the lock), the others then copy.
  struct Spare {
    std::mutex m;
    std::shared_ptr<std::vector<double>> buffer;  // an older version of the histogram
    std::shared_ptr<const Record> record;         // what leads from it to the current one; null: copy
  };

  std::shared_ptr<std::vector<double>> hist_;
  std::shared_ptr<Spare> spare_;
};

template <class Changes>
std::span<const double> NodeStats::apply_changes(std::uint64_t total_bins,
                                                 const std::shared_ptr<const std::vector<std::uint32_t>>& bin_store,
                                                 const Changes& changes, bool split) {
  const std::size_t size = static_cast<std::size_t>(total_bins) * 2;
  if (!hist_) {
    hist_ = std::make_shared<std::vector<double>>(size, 0.0);
    spare_.reset();
  } else if (hist_.use_count() > 1) {
    std::shared_ptr<std::vector<double>> buffer;
    std::shared_ptr<const Record> record;
    if (spare_) {
      const std::lock_guard lock(spare_->m);
      buffer = std::move(spare_->buffer);
      record = std::move(spare_->record);
    }
    if (buffer && buffer.use_count() == 1 && buffer->size() == size && hist_->size() == size) {
      if (record) {
        if (!record->changes.empty()) add_changes(*buffer, record->bin_store->data(), record->changes, total_bins, split);
      } else {
        std::copy(hist_->begin(), hist_->end(), buffer->begin());
      }
    } else {
      buffer = std::make_shared<std::vector<double>>(*hist_);
    }
    auto spare = std::make_shared<Spare>();
    // Recorded only while replaying it touches fewer bins than a copy.
    std::uint64_t touched = 0;
    for (const auto& c : changes) touched += c.bins_len;
    if (2 * touched <= total_bins) {
      auto rec = std::make_shared<Record>();
      rec->bin_store = bin_store;
      rec->changes.reserve(std::size(changes));
      for (const auto& c : changes) rec->changes.push_back({c.bins_begin, c.bins_len, c.dg, c.dh});
      spare->record = std::move(rec);
    }
    spare->buffer = std::move(hist_);
    hist_ = std::move(buffer);
    spare_ = std::move(spare);
  } else {
    // Changed in place: no record leads here from the spare any more.
    spare_.reset();
  }
  add_changes(*hist_, bin_store->data(), changes, total_bins, split);
  return *hist_;
}

// Bins added to from which a change runs over bin ranges in parallel.
inline constexpr std::uint64_t kParallelChangeBins = 16384;

template <class Changes>
void NodeStats::add_changes(std::span<double> hist, const std::uint32_t* store, const Changes& changes,
                            std::uint64_t total_bins, bool split) {
  std::uint64_t touched = 0;
  for (const auto& c : changes) touched += c.bins_len;
  const std::size_t threads = pool::current_num_threads();
  if (!split || touched < kParallelChangeBins || threads <= 1 || total_bins < 2) {
    for (const auto& c : changes) add_to_bins(hist, store + c.bins_begin, c.bins_len, c.dg, c.dh);
    return;
  }
  // A change's bins ascend (one per present feature), so each range finds
  // its first bin of a change by a binary search. Every range reads every
  // change: worth it only while few nodes change side by side.
  const std::uint64_t parts = std::min<std::uint64_t>(threads, total_bins);
  double* p = hist.data();
  pool::for_each_index(0, static_cast<std::size_t>(parts), [&](std::size_t k) {
    const std::uint64_t lo = total_bins * k / parts;
    const std::uint64_t hi = total_bins * (k + 1) / parts;
    for (const auto& c : changes) {
      const std::uint32_t* end = store + c.bins_begin + c.bins_len;
      for (const std::uint32_t* b = std::lower_bound(store + c.bins_begin, end, lo); b < end && *b < hi; ++b) {
        p[2 * static_cast<std::size_t>(*b)] += c.dg;
        p[2 * static_cast<std::size_t>(*b) + 1] += c.dh;
      }
    }
  });
}

inline std::uint64_t NodeStats::spare_bytes() const {
  if (!spare_) return 0;
  const std::lock_guard lock(spare_->m);
  std::uint64_t bytes = spare_->buffer ? spare_->buffer->size() * sizeof(double) : 0;
  if (spare_->record) bytes += spare_->record->changes.size() * sizeof(HistogramChange);
  return bytes;
}

}  // namespace tarnvelde::tree::builder::online

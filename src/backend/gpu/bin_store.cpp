/*
 * Turns a binned matrix into the word array and the window list that the GPU kernels read. A
 * matrix that has columns is packed or copied in the order they have; one with only per-row
 * entries starts as missing markers and is then scattered cell by cell. Sixteen-bit cells from
 * either path go through pack_u16_pairs, while 32-bit ones are stored as they are, and `wide`
 * records which layout the words have.
 */
#include "backend/gpu/bin_store.hpp"

#include <algorithm>
#include <optional>

#include "backend/gpu/context.hpp"
#include "error/internal.hpp"
#include "pool/pool.hpp"
#include "text/cat.hpp"

namespace tarnvelde::backend::gpu {

namespace {

// Words per task of the parallel packing.
constexpr std::size_t kPackChunk = 262'144;
// Rows per task of the scatter from per-row entries.
constexpr std::size_t kScatterRows = 4096;

// The cells must arrive filled with the missing marker, since only features that have an entry in
// a row are written. A row writes just its own cells f * R + r, so separate row ranges can run in
// parallel without a lock.
template <class T>
void scatter_rows(const data::BinnedIndex& binned, std::span<const std::uint32_t> first_bins,
                  std::span<T> cells) {
  const std::uint64_t R = binned.n_rows;
  const data::BinIds& bins = binned.global_bins();
  auto rows = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      for (std::uint64_t i = binned.row_begin(r), end = binned.row_end(r); i < end; ++i) {
        const std::uint32_t b = bins[i];
        // The owning feature: the last one whose first bin is <= b.
        const auto it = std::upper_bound(first_bins.begin(), first_bins.end(), b);
        TARNVELDE_ASSERT(it != first_bins.begin(), "a bin id below the first feature's bins");
        // A feature without bins shares its first bin with the next one, and upper_bound steps
        // past it: first bins 0, 3, 3, 7 and b = 3 give position 3, so f = 2.
        const std::uint64_t f = static_cast<std::uint64_t>(it - first_bins.begin()) - 1;
        cells[f * R + r] = static_cast<T>(b);
      }
    }
  };
  if (R * binned.n_features > data::kMinChunkRows * 64 && pool::current_num_threads() > 1) {
    pool::for_each_chunk(0, R, kScatterRows, rows);
  } else {
    rows(0, R);
  }
}

}  // namespace

Result<std::vector<Window>> build_bin_windows(std::span<const std::uint32_t> feature_offsets) {
  std::vector<Window> out;
  const std::size_t n_features = feature_offsets.empty() ? 0 : feature_offsets.size() - 1;
  std::uint64_t count = 0;
  for (std::size_t f = 0; f < n_features; ++f) {
    const std::uint64_t n = feature_offsets[f + 1] - feature_offsets[f];
    // Rounds up: 300 bins take 2 windows, 256 take 1 and a feature without bins takes none.
    count += (n + 255) / 256;
  }
  // Passing this test also bounds a feature to 65535 * 256 bins, so `base` in the loop below
  // cannot wrap in 32 bits.
  if (count > kMaxWindows)
    return fail(Error::invalid_data(
        "data", text::cat("the dataset's ", count,
                          " (feature, bin window) items exceed the ", kBackendName,
                          " workgroup limit (",
                          kMaxWindows, ")")));
  out.reserve(count);
  for (std::size_t f = 0; f < n_features; ++f) {
    const std::uint32_t fs = feature_offsets[f];
    const std::uint32_t n = feature_offsets[f + 1] - fs;
    for (std::uint32_t base = 0; base < n; base += 256)
      out.push_back(Window{static_cast<std::uint32_t>(f), fs, n, base});
  }
  return out;
}

std::vector<std::uint32_t> pack_u16_pairs(std::span<const std::uint16_t> elements) {
  const std::size_t n_words = (elements.size() + 1) / 2;
  std::vector<std::uint32_t> words(n_words, 0);
  auto pack = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint32_t low = elements[2 * i];
      // The elements 1, 2, 3 become the words 0x00020001 and 0x00000003; the size test keeps the
      // last read inside an odd-sized span.
      const std::uint32_t high = 2 * i + 1 < elements.size() ? elements[2 * i + 1] : 0;
      words[i] = low | high << 16;
    }
  };
  if (n_words > kPackChunk && pool::current_num_threads() > 1) {
    pool::for_each_chunk(0, n_words, kPackChunk, pack);
  } else {
    pack(0, n_words);
  }
  return words;
}

GpuBinStore GpuBinStore::build(const data::BinnedIndex& binned) {
  GpuBinStore store;
  if (binned.columns) {
    // The store keeps global ids: a one-byte copy is widened first.
    std::optional<data::FeatureColumns> widened;
    // `widened` is declared outside this branch because `ids` may refer into it until the words
    // are filled.
    if (binned.columns->local) widened = data::global_columns(binned);
    const data::BinIds& ids = widened ? widened->ids : binned.columns->ids;
    if (ids.width == data::BinWidth::U16) {
      store.words = pack_u16_pairs(std::span<const std::uint16_t>(ids.u16.data(), ids.u16.size()));
      store.wide = false;
    } else {
      store.words.assign(ids.u32.begin(), ids.u32.end());
      store.wide = true;
    }
    return store;
  }
  const std::uint64_t R = binned.n_rows;
  const std::uint64_t F = binned.n_features;
  const auto& offsets = binned.cuts.feature_offsets;
  TARNVELDE_ASSERT(offsets.size() >= F + 1, "feature offsets are too short");
  const std::span<const std::uint32_t> first_bins(offsets.data(), F);
  // The ids are global, so the bin count of the whole matrix, not that of one feature, decides the
  // width.
  if (binned.total_bins() <= data::kMaxNarrowMissingBins) {
    std::vector<std::uint16_t> cells(R * F, data::kMissingBin16);
    scatter_rows<std::uint16_t>(binned, first_bins, cells);
    store.words = pack_u16_pairs(cells);
    store.wide = false;
  } else {
    store.words.assign(R * F, data::kMissingBin32);
    // These cells are whole words already, so the scatter writes straight into the store.
    scatter_rows<std::uint32_t>(binned, first_bins, store.words);
    store.wide = true;
  }
  return store;
}

}  // namespace tarnvelde::backend::gpu

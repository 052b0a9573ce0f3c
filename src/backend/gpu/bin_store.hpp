#pragma once
// The GPU's copy of a binned matrix: the feature-major bin store and the
// (feature, 256-bin window) list the scatter kernel walks.

#include <cstdint>
#include <span>
#include <vector>

#include "data/ghist.hpp"
#include "error/error.hpp"

namespace tarnvelde::backend::gpu {

// Windows one dispatch dimension can hold.
inline constexpr std::uint64_t kMaxWindows = 65535;

// Bins [fs + base, fs + base + min(256, nbins - base)) of one feature, in
// the layout the scatter kernel reads.
struct Window {
  std::uint32_t feature = 0;
  std::uint32_t fs = 0;     // the feature's first global bin
  std::uint32_t nbins = 0;  // the feature's bin count
  std::uint32_t base = 0;   // first bin relative to fs, a multiple of 256
  friend bool operator==(const Window&, const Window&) = default;
};
static_assert(sizeof(Window) == 16);

// ceil(n / 256) windows per feature, in feature order, from the F + 1
// feature offsets. More than kMaxWindows is refused as invalid data.
Result<std::vector<Window>> build_bin_windows(std::span<const std::uint32_t> feature_offsets);

// Element (f, r) at f * R + r: the row's global bin of feature f, or the
// all-ones marker of the element width. 16-bit elements are packed two to a
// word (`wide` false), low half first; 32-bit ones are one per word.
struct GpuBinStore {
  std::vector<std::uint32_t> words;
  bool wide = false;

  static GpuBinStore build(const data::BinnedIndex& binned);
  // The element at idx, read as the kernels read it.
  std::uint32_t element(std::uint64_t idx) const noexcept {
    if (wide) return words[idx];
    return (words[idx >> 1] >> (16 * (idx & 1))) & 0xFFFFu;
  }
};

// Word i = element 2i | element 2i+1 << 16 (high half 0 past the end).
std::vector<std::uint32_t> pack_u16_pairs(std::span<const std::uint16_t> elements);

}  // namespace tarnvelde::backend::gpu

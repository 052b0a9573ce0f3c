#pragma once
// Fixtures of the GPU histogram tests: binned indexes written by hand, and
// the process's GPU context, which every GPU test requires (a missing
// adapter fails the test: CI runs these on a CPU Vulkan device).

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "backend/gpu/context.hpp"
#include "data/ghist.hpp"

namespace tarnvelde::testing::gpu {

// An index without a feature-major copy: `rows` lists each row's global bin
// ids in storage order; the features own the bins between `offsets`.
inline data::BinnedIndex per_row_index(const std::vector<std::uint32_t>& offsets,
                                       const std::vector<std::vector<std::uint32_t>>& rows) {
  data::BinnedIndex b;
  b.n_rows = rows.size();
  b.n_features = offsets.size() - 1;
  b.cuts.n_features = b.n_features;
  b.cuts.feature_offsets = offsets;
  b.cuts.cut_values.assign(offsets.back(), 0.0f);
  b.cuts.categorical.assign(b.n_features, 0);
  const bool narrow = offsets.back() <= data::kMaxNarrowBins;
  b.bins.width = narrow ? data::BinWidth::U16 : data::BinWidth::U32;
  b.row_offsets.push_back(0);
  for (const auto& row : rows) {
    for (std::uint32_t id : row) {
      if (narrow) {
        b.bins.u16.push_back(static_cast<std::uint16_t>(id));
      } else {
        b.bins.u32.push_back(id);
      }
    }
    b.row_offsets.push_back(b.bins.size());
  }
  return b;
}

// An index of `rows` rows whose features own the bins between `offsets`,
// with no entries at all (for the checks that never read them).
inline data::BinnedIndex shape_only_index(std::uint64_t rows,
                                          const std::vector<std::uint32_t>& offsets) {
  data::BinnedIndex b;
  b.n_rows = rows;
  b.n_features = offsets.size() - 1;
  b.cuts.n_features = b.n_features;
  b.cuts.feature_offsets = offsets;
  b.cuts.cut_values.assign(offsets.back(), 0.0f);
  b.cuts.categorical.assign(b.n_features, 0);
  b.row_offsets.assign(rows + 1, 0);
  return b;
}

// The process's context; fails the calling test when there is none.
inline const backend::gpu::GpuContext* require_gpu() {
  auto ctx = backend::gpu::GpuContext::global();
  if (!ctx) {
    ADD_FAILURE() << "no GPU context: " << ctx.error().to_string();
    return nullptr;
  }
  return *ctx;
}

}  // namespace tarnvelde::testing::gpu

/*
 * Splits a deletion mask into ascending deleted and kept rows in two passes over fixed chunks: the
 * first counts, the second writes each chunk's rows at offsets known in advance, so no two tasks
 * write the same entry.
 */
#include "training/online/row_list.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error/internal.hpp"
#include "pool/pool.hpp"

namespace tarnvelde::training::online {

namespace {

// Mask rows from which the split runs on the pool, and rows per task.
constexpr std::size_t kParallelMaskRows = 65536;
constexpr std::size_t kMaskChunk = 32768;

}  // namespace

MaskRows split_mask(std::span<const std::uint8_t> mask) {
  const std::size_t n = mask.size();
  // The largest row index is n - 1, so a mask of exactly 2^32 rows still fits the 32-bit kept
  // entries.
  TARNVELDE_ASSERT(n <= std::size_t{UINT32_MAX} + 1, "a deletion mask past 32-bit rows");
  const std::size_t chunks = (n + kMaskChunk - 1) / kMaskChunk;
  auto over_chunks = [&](auto&& body) {
    if (n >= kParallelMaskRows && pool::current_num_threads() > 1) {
      pool::for_each_index(0, chunks, body);
    } else {
      for (std::size_t k = 0; k < chunks; ++k) body(k);
    }
  };
  std::vector<std::size_t> deleted_before(chunks + 1, 0);
  over_chunks([&](std::size_t k) {
    std::size_t count = 0;
    for (std::size_t i = k * kMaskChunk, end = std::min(n, (k + 1) * kMaskChunk); i < end; ++i)
      count += mask[i] ? 1 : 0;
    deleted_before[k + 1] = count;
  });
  for (std::size_t k = 0; k < chunks; ++k) deleted_before[k + 1] += deleted_before[k];
  MaskRows out{std::vector<std::uint64_t>(deleted_before[chunks]), RowList(n - deleted_before[chunks])};
  over_chunks([&](std::size_t k) {
    std::size_t del = deleted_before[k];
    // Rows before the chunk are either deleted or kept, so the kept offset is the chunk's start
    // less del: if chunk 0 deletes 3 rows, chunk 1 writes from deleted[3] and kept[32765].
    std::size_t kept = k * kMaskChunk - del;
    for (std::size_t i = k * kMaskChunk, end = std::min(n, (k + 1) * kMaskChunk); i < end; ++i) {
      if (mask[i]) {
        out.deleted[del++] = i;
      } else {
        out.kept[kept++] = static_cast<std::uint32_t>(i);
      }
    }
  });
  return out;
}

}  // namespace tarnvelde::training::online

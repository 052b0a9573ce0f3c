#pragma once
// Large buffers mapped straight from the system and unmapped when freed.
//
// The C allocator raises its mapping threshold to the size of every mapped
// chunk it frees, so after a few large frees it serves buffers of megabytes
// from the arena of the thread that asks; the arena keeps their pages after
// they are freed. The binned index's chunk buffers, made by every worker and
// dropped once joined, then stay resident in every worker's arena. Buffers
// of kPageMapMin bytes and more taken here go back to the system at once.

#include <cstddef>
#include <vector>

#include "util/large_block_allocator.hpp"

namespace tarnvelde::util {

// Requests below this many bytes go to operator new.
inline constexpr std::size_t kPageMapMin = std::size_t{1} << 20;
// Mappings of this many bytes and more ask for transparent huge pages: the
// row walks and partitions read a large index's ids at scattered rows, and
// with 4 KiB pages nearly every such row costs a TLB miss (a 22 MB index
// spans 5,600 small pages but 11 huge ones). The buffers this large (the
// index's id buffers) are written through, so the huge pages add little
// resident memory.
inline constexpr std::size_t kHugePageMapMin = std::size_t{8} << 20;

// `bytes` (at least one) mapped readable and writable, page aligned, zero
// filled, with huge pages asked for from kHugePageMapMin bytes; std::bad_alloc
// when the system refuses.
void* map_pages(std::size_t bytes);
// Unmaps a mapping of map_pages(bytes).
void unmap_pages(void* p, std::size_t bytes) noexcept;

// Largest mapping recycle_pages keeps.
inline constexpr std::size_t kRecycleMax = std::size_t{1} << 30;

// A mapping as map_pages gives, but with unspecified contents: the mapping
// last given back to recycle_pages when it has the same size, its pages
// still resident, otherwise a fresh one. A buffer made again and again at one
// size (a batch of rows copied for each prediction) then is not faulted in
// and cleared anew every time. Only for buffers whose every byte is written
// before it is read.
void* map_recycled_pages(std::size_t bytes);
// Gives back a mapping of map_recycled_pages(bytes). The last one given back
// of kPageMapMin to kRecycleMax bytes is kept for the next request of its
// size, its pages marked free for the system to take back under memory
// pressure; the mapping it replaces, and any other, is unmapped.
void recycle_pages(void* p, std::size_t bytes) noexcept;

struct PageMapSource {
  static constexpr std::size_t kMinBytes = kPageMapMin;
  static void* take(std::size_t bytes) { return map_pages(bytes); }
  static void give(void* p, std::size_t bytes) noexcept { unmap_pages(p, bytes); }
};

// A vector allocator over map_pages for requests of kPageMapMin bytes and
// more.
template <class T>
using PageMapAllocator = LargeBlockAllocator<T, PageMapSource>;

// Asks for transparent huge pages over the whole 2 MiB pages inside
// [p, p + bytes) when `bytes` is at least kHugePageMapMin: for a large buffer
// of the C allocator's that is about to be written for the first time.
// Besides the walks' TLB misses, a buffer of gigabytes in small pages costs a
// fault per 4 KiB when it is first written and a page-table entry per 4 KiB
// when it is freed, which with several workers doing so at once takes a good
// part of a second; in huge pages both are 512 times fewer. Only a hint, as
// in map_pages.
void advise_huge_pages(const void* p, std::size_t bytes) noexcept;

// Room for `n` elements in `v`, its pages not yet written asked for as huge
// pages: `v.reserve(n)` for a buffer about to be filled.
template <class T>
void reserve_huge_pages(std::vector<T>& v, std::size_t n) {
  v.reserve(n);
  advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace tarnvelde::util

/*
 * Leases 64-byte-aligned memory through a thread-local slot that the constructor empties, or
 * bypasses by allocating, and the destructor may refill.
 */
#include "metric/scratch.hpp"

#include <cstdint>
#include <utility>

namespace tarnvelde::metric {

namespace {

struct Slot {
  std::unique_ptr<std::byte[]> block;
  std::size_t size = 0;
};

thread_local Slot t_slot;

}  // namespace

ScratchLease::ScratchLease(std::size_t bytes) {
  const std::size_t need = bytes + 64;  // room to align the base
  if (t_slot.block && t_slot.size >= need) {
    block_ = std::move(t_slot.block);
    size_ = t_slot.size;
    t_slot.size = 0;
  } else {
    block_ = std::make_unique_for_overwrite<std::byte[]>(need);
    size_ = need;
  }
  const auto address = reinterpret_cast<std::uintptr_t>(block_.get());
  // Remainder 48 advances the base by 16; the outer modulo turns 64 into 0 when already aligned.
  base_ = block_.get() + ((64 - address % 64) % 64);
}

ScratchLease::~ScratchLease() {
  // size_ includes the 64 spare bytes, so a request of exactly kScratchKeepBytes is not kept.
  if (size_ > kScratchKeepBytes || (t_slot.block && t_slot.size >= size_)) return;  // freed with the lease
  t_slot.block = std::move(block_);
  t_slot.size = size_;
}

}  // namespace tarnvelde::metric

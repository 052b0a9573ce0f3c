#pragma once
// One tree's cached gradient pairs, addressed by slot, in fixed-size blocks
// that copies of the column share. A block is copied before its first change
// while another column holds it, so an update that changes a few rows of a
// tree copies a few blocks instead of the whole column, and the column it
// started from stays as it was.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "objective/gradient.hpp"

namespace tarnvelde::training::online {

class GradientColumn {
 public:
  using Pair = objective::GradientPair;
  static constexpr std::size_t kBlock = 1024;  // pairs per block

  GradientColumn() = default;
  // A column holding `pairs` at slots 0 .. pairs.size() - 1.
  explicit GradientColumn(std::span<const Pair> pairs) {
    resize(pairs.size());
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      const std::size_t lo = b * kBlock;
      const std::size_t hi = std::min(pairs.size(), lo + kBlock);
      std::copy(pairs.begin() + static_cast<std::ptrdiff_t>(lo), pairs.begin() + static_cast<std::ptrdiff_t>(hi),
                blocks_[b]->begin());
    }
  }

  std::uint64_t size() const noexcept { return size_; }
  Pair at(std::uint64_t slot) const noexcept {
    return (*blocks_[static_cast<std::size_t>(slot / kBlock)])[static_cast<std::size_t>(slot % kBlock)];
  }
  // Starts fetching the pair at `slot` (a slot past the end is ignored).
  void prefetch(std::uint64_t slot) const noexcept {
    const std::size_t b = static_cast<std::size_t>(slot / kBlock);
    if (b < blocks_.size()) __builtin_prefetch(blocks_[b]->data() + slot % kBlock);
  }
  // The pair at `slot` for changing; its block is copied first when another
  // column shares it.
  Pair& at_mut(std::uint64_t slot) {
    std::shared_ptr<Block>& block = blocks_[static_cast<std::size_t>(slot / kBlock)];
    if (block.use_count() > 1) block = std::make_shared<Block>(*block);
    return (*block)[static_cast<std::size_t>(slot % kBlock)];
  }
  // Grows the column to `slots` slots; the new slots hold zero pairs.
  void resize(std::uint64_t slots) {
    const std::size_t blocks = static_cast<std::size_t>((slots + kBlock - 1) / kBlock);
    while (blocks_.size() < blocks) blocks_.push_back(std::make_shared<Block>());
    size_ = slots;
  }
  // Bytes of the blocks.
  std::uint64_t bytes() const noexcept { return blocks_.size() * sizeof(Block); }

 private:
  using Block = std::array<Pair, kBlock>;
  std::vector<std::shared_ptr<Block>> blocks_;
  std::uint64_t size_ = 0;
};

}  // namespace tarnvelde::training::online

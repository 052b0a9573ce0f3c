#pragma once
// One tree's cached gradient pairs, addressed by slot, in fixed-size blocks
// that copies of the column share. A block is copied before its first change
// while another column holds it, so an update that changes a few rows of a
// tree copies a few blocks instead of the whole column, and the column it
// started from stays as it was. The blocks are held in groups, shared the
// same way (a group copied before its first change), so that copying or
// dropping a column touches one pointer per group rather than one per
// block.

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
  static constexpr std::size_t kGroup = 64;    // blocks per group

  GradientColumn() = default;
  // A column holding `pairs` at slots 0 .. pairs.size() - 1.
  explicit GradientColumn(std::span<const Pair> pairs) {
    resize(pairs.size());
    for (std::size_t b = 0; b < blocks_; ++b) {
      const std::size_t lo = b * kBlock;
      const std::size_t hi = std::min(pairs.size(), lo + kBlock);
      std::copy(pairs.begin() + static_cast<std::ptrdiff_t>(lo), pairs.begin() + static_cast<std::ptrdiff_t>(hi),
                (*groups_[b / kGroup])[b % kGroup]->begin());
    }
  }

  std::uint64_t size() const noexcept { return size_; }
  Pair at(std::uint64_t slot) const noexcept { return block(slot)[static_cast<std::size_t>(slot % kBlock)]; }
  // Starts fetching the pair at `slot` (a slot past the end is ignored).
  void prefetch(std::uint64_t slot) const noexcept {
    if (slot / kBlock < blocks_) __builtin_prefetch(block(slot).data() + slot % kBlock);
  }
  // The pair at `slot` for changing; its group and its block are copied
  // first when another column shares them.
  Pair& at_mut(std::uint64_t slot) {
    const std::size_t b = static_cast<std::size_t>(slot / kBlock);
    std::shared_ptr<Block>& block = own_group(b / kGroup)[b % kGroup];
    if (block.use_count() > 1) block = std::make_shared<Block>(*block);
    return (*block)[static_cast<std::size_t>(slot % kBlock)];
  }
  // Copies the group and the block of `slot` when another column shares
  // them, so that at_mut of a slot of that block then changes nothing but
  // its pair (such calls may run side by side for distinct slots).
  void own(std::uint64_t slot) { (void)at_mut(slot); }
  // Grows the column to `slots` slots; the new slots hold zero pairs.
  void resize(std::uint64_t slots) {
    const std::size_t blocks = static_cast<std::size_t>((slots + kBlock - 1) / kBlock);
    while (blocks_ < blocks) {
      if (blocks_ % kGroup == 0) {
        auto group = std::make_shared<Group>();
        group->reserve(kGroup);
        groups_.push_back(std::move(group));
      }
      own_group(blocks_ / kGroup).push_back(std::make_shared<Block>());
      ++blocks_;
    }
    size_ = slots;
  }
  // Bytes of the blocks.
  std::uint64_t bytes() const noexcept { return blocks_ * sizeof(Block); }

 private:
  using Block = std::array<Pair, kBlock>;
  using Group = std::vector<std::shared_ptr<Block>>;

  const Block& block(std::uint64_t slot) const noexcept {
    const std::size_t b = static_cast<std::size_t>(slot / kBlock);
    return *(*groups_[b / kGroup])[b % kGroup];
  }
  // Group g for changing, copied first when another column shares it.
  Group& own_group(std::size_t g) {
    std::shared_ptr<Group>& group = groups_[g];
    if (group.use_count() > 1) {
      auto copy = std::make_shared<Group>();
      copy->reserve(kGroup);
      copy->assign(group->begin(), group->end());
      group = std::move(copy);
    }
    return *group;
  }

  std::vector<std::shared_ptr<Group>> groups_;
  std::size_t blocks_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace tarnvelde::training::online

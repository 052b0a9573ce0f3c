#pragma once
// RowList: one 32-bit entry per row (a gradient slot, a binned row), made
// unset: its maker writes every entry, on the pool for many rows, so that
// the pages are first touched there rather than cleared on one thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tarnvelde::training::online {

class RowList {
 public:
  RowList() = default;
  explicit RowList(std::size_t n) : data_(std::make_unique_for_overwrite<std::uint32_t[]>(n)), size_(n) {}

  std::size_t size() const noexcept { return size_; }
  std::uint32_t& operator[](std::size_t i) noexcept { return data_[i]; }
  const std::uint32_t& operator[](std::size_t i) const noexcept { return data_[i]; }
  const std::uint32_t* begin() const noexcept { return data_.get(); }
  const std::uint32_t* end() const noexcept { return data_.get() + size_; }

 private:
  std::unique_ptr<std::uint32_t[]> data_;
  std::size_t size_ = 0;
};

// The rows a deletion mask deletes and the rows it keeps, each ascending.
struct MaskRows {
  std::vector<std::uint64_t> deleted;
  RowList kept;
};

// Lists both in chunks of the mask (each chunk's counts, then its rows at
// its offsets), in parallel for many rows, so that the lists' pages are
// first touched on every worker. The mask's rows fit 32 bits.
MaskRows split_mask(std::span<const std::uint8_t> mask);

}  // namespace tarnvelde::training::online

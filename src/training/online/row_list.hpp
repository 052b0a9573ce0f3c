#pragma once
// RowList: one 32-bit entry per row (a gradient slot, a binned row), made
// unset: its maker writes every entry, on the pool for many rows, so that
// the pages are first touched there rather than cleared on one thread.

#include <cstddef>
#include <cstdint>
#include <memory>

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

}  // namespace tarnvelde::training::online

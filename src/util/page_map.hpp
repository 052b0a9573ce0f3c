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
#include <new>
#include <type_traits>
#include <utility>

namespace tarnvelde::util {

// Requests below this many bytes go to operator new.
inline constexpr std::size_t kPageMapMin = std::size_t{1} << 20;

// `bytes` (at least one) mapped readable and writable, page aligned, zero
// filled; std::bad_alloc when the system refuses.
void* map_pages(std::size_t bytes);
// Unmaps a mapping of map_pages(bytes).
void unmap_pages(void* p, std::size_t bytes) noexcept;

// A vector allocator over map_pages for large requests whose value-less
// construct leaves trivial elements uninitialised, so that resize() of a
// large buffer does not write it serially before parallel passes fill it.
template <class T>
struct PageMapAllocator {
  using value_type = T;
  PageMapAllocator() noexcept = default;
  template <class U>
  PageMapAllocator(const PageMapAllocator<U>&) noexcept {}
  template <class U>
  struct rebind {
    using other = PageMapAllocator<U>;
  };

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kPageMapMin) return static_cast<T*>(::operator new(bytes));
    return static_cast<T*>(map_pages(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kPageMapMin) {
      ::operator delete(p);
    } else {
      unmap_pages(p, bytes);
    }
  }
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  friend bool operator==(const PageMapAllocator&, const PageMapAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace tarnvelde::util

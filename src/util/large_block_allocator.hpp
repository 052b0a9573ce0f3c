#pragma once
// A vector allocator that takes requests of at least Source::kMinBytes from
// Source (its static take(bytes) and give(p, bytes)) and smaller ones from
// operator new. Its value-less construct leaves trivial elements
// uninitialised, so that resizing a large buffer does not write it serially
// before parallel passes fill it.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace tarnvelde::util {

template <class T, class Source>
struct LargeBlockAllocator {
  using value_type = T;
  LargeBlockAllocator() noexcept = default;
  template <class U>
  LargeBlockAllocator(const LargeBlockAllocator<U, Source>&) noexcept {}
  template <class U>
  struct rebind {
    using other = LargeBlockAllocator<U, Source>;
  };

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < Source::kMinBytes) return static_cast<T*>(::operator new(bytes));
    return static_cast<T*>(Source::take(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < Source::kMinBytes) {
      ::operator delete(p);
    } else {
      Source::give(p, bytes);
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
  friend bool operator==(const LargeBlockAllocator&, const LargeBlockAllocator<U, Source>&) noexcept {
    return true;
  }
};

}  // namespace tarnvelde::util

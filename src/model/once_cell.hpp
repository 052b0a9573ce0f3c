#pragma once
// A cache filled at most once: the first value published is kept and read
// without locking from then on. Filling takes no lock either: readers that
// find the cell empty at the same time each build a value, the first one
// published is kept and the others are dropped. A reader therefore never
// waits for another thread, and a child made by fork never waits for a
// thread of its parent that was building the value when it forked (it
// builds its own). Emptying needs exclusive access to the owner. A copy
// shares the built value (it is immutable).

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace tarnvelde::model {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  ~OnceCell() { release(node_.load(std::memory_order_acquire)); }
  OnceCell(const OnceCell& other) noexcept : node_(other.retained()) {}
  OnceCell& operator=(const OnceCell& other) noexcept {
    share(other);
    return *this;
  }
  OnceCell(OnceCell&& other) noexcept : node_(other.retained()) {}
  OnceCell& operator=(OnceCell&& other) noexcept {
    share(other);
    return *this;
  }

  // The value, built by make() (returning T) on first use. A make() that
  // throws leaves the cell empty.
  template <class F>
  const T& get_or_init(F&& make) const {
    if (const Node* n = node_.load(std::memory_order_acquire)) return n->value;
    auto built = std::make_unique<Node>(std::forward<F>(make));
    Node* published = nullptr;
    if (node_.compare_exchange_strong(published, built.get(), std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      return built.release()->value;
    }
    return published->value;  // another reader's value came first
  }

  bool filled() const noexcept { return node_.load(std::memory_order_acquire) != nullptr; }

  // Drops the value (exclusive access).
  void reset() noexcept { release(node_.exchange(nullptr, std::memory_order_acq_rel)); }

  // Holds the value of `other`, or none when it is empty (exclusive access
  // to this cell).
  void share(const OnceCell& other) noexcept {
    if (this == &other) return;
    release(node_.exchange(other.retained(), std::memory_order_acq_rel));
  }

 private:
  struct Node {
    template <class F>
    explicit Node(F&& make) : value(std::forward<F>(make)()) {}
    std::atomic<std::size_t> refs{1};  // the cells holding it
    const T value;
  };

  // The node with one more holder, or null.
  Node* retained() const noexcept {
    Node* n = node_.load(std::memory_order_acquire);
    if (n != nullptr) n->refs.fetch_add(1, std::memory_order_relaxed);
    return n;
  }
  static void release(Node* n) noexcept {
    if (n != nullptr && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete n;
  }

  mutable std::atomic<Node*> node_{nullptr};
};

}  // namespace tarnvelde::model

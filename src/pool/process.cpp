#include "pool/process.hpp"

#include <unistd.h>

#include <atomic>
#include <memory>

#include "pool/pool.hpp"
#include "text/cat.hpp"

namespace tarnvelde::pool {

namespace {

struct PoolSlot {
  // Published once; the holder and its pool are never freed (a forked child
  // may hold a copy of the pointer to a pool whose threads it does not have).
  std::atomic<std::shared_ptr<ThreadPool>*> holder{nullptr};
  std::atomic<std::uint32_t> owner{0};  // process id of the claimant, 0 while unclaimed
};

constinit std::atomic<std::uint64_t> g_fork_generation{0};
constinit PoolSlot g_slots[kPoolSlots];

std::uint32_t current_pid() noexcept { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace

std::expected<ThreadPool*, ProcessPoolError> process_pool() {
  const std::uint32_t pid = current_pid();
  std::uint64_t g = g_fork_generation.load(std::memory_order_seq_cst);
  while (g < kPoolSlots) {
    std::uint32_t previous = 0;
    if (g_slots[g].owner.compare_exchange_strong(previous, pid, std::memory_order_seq_cst) ||
        previous == pid) {
      break;
    }
    // The slot belongs to another process (a parent whose fork hook did not
    // run here): move on, unless another thread already has.
    std::uint64_t expected = g;
    g_fork_generation.compare_exchange_strong(expected, g + 1, std::memory_order_seq_cst);
    g = g_fork_generation.load(std::memory_order_seq_cst);
  }
  if (g >= kPoolSlots) {
    return std::unexpected(ProcessPoolError{
        ProcessPoolError::Kind::TooManyForks,
        text::cat("cannot start a thread pool after ", kPoolSlots, " nested forks")});
  }
  PoolSlot& slot = g_slots[g];
  if (auto* h = slot.holder.load(std::memory_order_acquire)) return h->get();

  auto built = ThreadPool::build(default_num_threads());
  if (!built) {
    return std::unexpected(
        ProcessPoolError{ProcessPoolError::Kind::BuildFailed, std::move(built.error())});
  }
  auto holder = std::make_unique<std::shared_ptr<ThreadPool>>(std::move(*built));
  std::shared_ptr<ThreadPool>* published = nullptr;
  if (slot.holder.compare_exchange_strong(published, holder.get(), std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
    return holder.release()->get();  // kept for the life of the process
  }
  // Another thread of this process published first.
  (*holder)->shutdown();
  return published->get();
}

bool is_process_pool_worker() noexcept {
  ThreadPool* const current = current_pool();
  if (current == nullptr) return false;
  const std::uint64_t g = g_fork_generation.load(std::memory_order_seq_cst);
  if (g >= kPoolSlots) return false;
  const PoolSlot& slot = g_slots[g];
  if (slot.owner.load(std::memory_order_seq_cst) != current_pid()) return false;
  const auto* h = slot.holder.load(std::memory_order_acquire);
  return h != nullptr && h->get() == current;
}

void advance_fork_generation() noexcept {
  g_fork_generation.fetch_add(1, std::memory_order_seq_cst);
}

std::uint64_t fork_generation() noexcept {
  return g_fork_generation.load(std::memory_order_seq_cst);
}

}  // namespace tarnvelde::pool

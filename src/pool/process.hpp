#pragma once
// The process pool: one work-stealing pool per process, built at first use.
// Pools live in a table of 64 slots indexed by the fork generation; each slot
// is claimed by the process id that first used it. A forked child never
// touches its parent's pool: the fork hook advances the generation, and where
// no hook ran the child finds the parent's id on the slot and moves on.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace tarnvelde::pool {

class ThreadPool;

inline constexpr std::size_t kPoolSlots = 64;

struct ProcessPoolError {
  enum class Kind : std::uint8_t {
    TooManyForks,  // the generation has passed the table
    BuildFailed,   // the pool could not be built; `message` holds the reason
  };
  Kind kind;
  std::string message;
};

// The calling process's pool, built at the first call (never shut down).
// TooManyForks carries "cannot start a thread pool after 64 nested forks";
// BuildFailed the pool builder's reason.
std::expected<ThreadPool*, ProcessPoolError> process_pool();

// True when the calling thread is a worker of this process's pool (the pool
// of the current generation's slot, claimed by this process and built).
bool is_process_pool_worker() noexcept;

// The hook for a forked child: advances the fork generation by one.
void advance_fork_generation() noexcept;

std::uint64_t fork_generation() noexcept;

}  // namespace tarnvelde::pool

#pragma once
// A stop signal for tests: set from its k-th poll on (k = 0: from the
// first), counting its polls from any thread.

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

#include "util/stop.hpp"

namespace tarnvelde::testing {

class StopAfter {
 public:
  explicit StopAfter(std::uint64_t k) : k_(k) {}
  StopAfter(const StopAfter&) = delete;
  StopAfter& operator=(const StopAfter&) = delete;

  // Valid while this object lives.
  util::StopSignal signal() const noexcept {
    return util::StopSignal(
        [](const void* p) noexcept {
          const auto* s = static_cast<const StopAfter*>(p);
          return s->polls_.fetch_add(1, std::memory_order_relaxed) >= s->k_;
        },
        this);
  }
  std::uint64_t polls() const noexcept { return polls_.load(); }

 private:
  std::uint64_t k_;
  mutable std::atomic<std::uint64_t> polls_{0};
};

// A signal that is polled but never set.
inline constexpr std::uint64_t kNeverStop = std::numeric_limits<std::uint64_t>::max();

inline std::string stopped_text() { return util::stopped_error().to_string(); }

}  // namespace tarnvelde::testing

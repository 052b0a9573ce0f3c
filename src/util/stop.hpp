#pragma once
// A caller's request that a long operation stop early.
//
// The operation polls it between units of work (boosters, noise levels,
// sampling steps, permutations, chunks of rows) and, once it is set, returns
// stopped_error() instead of its result, leaving nothing of its own behind.
// A poll is one call through a plain function pointer, typically a relaxed
// atomic load, safe from any thread of the pool; the default signal is
// never set. Polling changes no arithmetic and no order of work: a run
// that is not stopped gives the same bits as one with no signal.
//
// Once set, a signal stays set. A stretch of work that returns no error of
// its own (a tree being grown, a loop over chunks of rows) may end early
// when the signal is set, leaving a partial but well-formed result; the
// operation that owns it polls again before it hands anything on, and
// returns stopped_error() instead.

#include <string>

#include "error/error.hpp"

namespace tarnvelde::util {

class StopSignal {
 public:
  using Poll = bool (*)(const void* context) noexcept;

  constexpr StopSignal() noexcept = default;
  constexpr StopSignal(Poll poll, const void* context) noexcept : poll_(poll), context_(context) {}

  bool requested() const noexcept { return poll_ != nullptr && poll_(context_); }

 private:
  Poll poll_ = nullptr;
  const void* context_ = nullptr;
};

// What an operation returns once it has stopped on request: an interrupted
// I/O error "stopped before it finished".
inline Error stopped_error() {
  return Error::io(error::IoError::custom(error::IoKind::Interrupted, std::string("stopped before it finished")));
}

}  // namespace tarnvelde::util

#pragma once
// The round hook of the boosters a generative fit trains: it stops a run
// once the caller's stop signal is set, and changes nothing otherwise.

#include <cstdint>
#include <span>

#include "training/eval.hpp"
#include "util/stop.hpp"

namespace tarnvelde::diffusion {

// `stop` must outlive every run the hook is given to.
inline training::RoundHook stop_round_hook(const util::StopSignal& stop) {
  return [&stop](std::span<const double>, std::uint64_t, const training::EvalHistory*) { return stop.requested(); };
}

}  // namespace tarnvelde::diffusion

#pragma once
// The road of a long call that Ctrl-C may stop.
//
//   auto out = run_interruptible([&](const util::StopSignal& stop) { return core_op(..., stop); });
//   if (!out) return out.error().raise();
//
// Like run_in_process_pool, but the operation runs on the training thread
// while the calling thread runs the signal handlers every 50 ms. An
// exception a handler raises (KeyboardInterrupt) sets the stop signal the
// operation polls between its units of work; once the operation has
// returned, that exception is raised instead of whatever it returned, so
// the caller builds and changes nothing. The operation must not touch
// Python objects; failures map as on the pool's road.
//
// Prediction-like calls take the thread only when they are long enough for
// Ctrl-C to matter (run_interruptible_from below).

#include <cstdint>
#include <exception>
#include <expected>
#include <limits>
#include <functional>
#include <initializer_list>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "error/internal.hpp"
#include "py/errors.hpp"
#include "py/ref.hpp"
#include "py/road.hpp"
#include "train_thread.hpp"
#include "util/stop.hpp"

namespace tarnvelde::py {

// What a long call raises instead of its value: an exception built when it
// is raised, or the one a signal handler raised while the call ran.
class PendingError {
 public:
  PendingError(LazyErr err) : v_(std::move(err)) {}  // NOLINT: implicit by design
  explicit PendingError(Ref exc) : v_(std::move(exc)) {}

  // Sets it as the current exception (lock held); returns nullptr.
  PyObject* raise();

 private:
  std::variant<LazyErr, Ref> v_;
};

// The stop signal polled by a run whose calling thread sets `flag`.
util::StopSignal stop_signal_of(const StopFlag& flag) noexcept;

namespace detail {

template <class F>
using StoppableOp = decltype(std::declval<F&>()(std::declval<const util::StopSignal&>()));

template <class F>
using InterruptibleValue = typename road_value<StoppableOp<F>>::type;

}  // namespace detail

template <class F>
using InterruptibleResult = std::expected<detail::InterruptibleValue<F>, PendingError>;

// Runs `op(stop)` as described above; called and returning with the lock
// held. Never returns while the operation runs.
template <class F>
InterruptibleResult<F> run_interruptible(F&& op) {
  using Out = InterruptibleResult<F>;
  using T = detail::InterruptibleValue<F>;
  StopFlag flag;
  TrainingErrorSlot errors;
  const util::StopSignal stop = stop_signal_of(flag);
  auto bound = [&op, &stop] { return op(stop); };
  std::optional<std::expected<T, LazyErr>> outcome;
  const std::function<void()> job = [&] {
    try {
      outcome.emplace(detail::map_outcome(bound, [](auto& f) { return f(); }));
    } catch (const error::InternalError& e) {
      outcome.emplace(std::unexpect, internal_error_lazy(e.message()));
    } catch (const std::bad_alloc&) {
      outcome.emplace(std::unexpect, memory_error_lazy());
    } catch (const std::exception& e) {
      outcome.emplace(std::unexpect, internal_error_lazy(e.what()));
    }
  };
  std::optional<LazyErr> failure = run_in_training_thread(job, flag, errors);
  if (failure) return Out(std::unexpect, std::move(*failure));
  if (Ref held = errors.take()) return Out(std::unexpect, PendingError(std::move(held)));
  if (!outcome) return Out(std::unexpect, internal_error_lazy("the job did not run"));
  if (!*outcome) return Out(std::unexpect, std::move(outcome->error()));
  if constexpr (std::is_void_v<T>)
    return Out();
  else
    return Out(std::move(**outcome));
}

// Tree walks (one row through one tree, a few nanoseconds) below which a
// prediction-like call takes the pool's road without the training thread:
// it ends within a few milliseconds, inside one 50 ms poll period, so
// polling would not take Ctrl-C any sooner, and single rows and small
// matrices do not pay for a thread start.
inline constexpr std::uint64_t kThreadWorthyWalks = std::uint64_t{1} << 22;

// rows x trees x cost (the walks a call costs, `cost` walks per row and
// tree), saturating.
constexpr std::uint64_t tree_walks(std::uint64_t rows, std::uint64_t trees, std::uint64_t cost = 1) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t out = rows;
  for (const std::uint64_t f : {trees, cost}) out = f != 0 && out > kMax / f ? kMax : out * f;
  return out;
}

// run_interruptible from kThreadWorthyWalks walks on; below, `op` with a
// signal that is never set, on the pool's road (run_in_process_pool).
template <class F>
InterruptibleResult<F> run_interruptible_from(std::uint64_t walks, F&& op) {
  if (walks >= kThreadWorthyWalks) return run_interruptible(std::forward<F>(op));
  using Out = InterruptibleResult<F>;
  const util::StopSignal never;
  auto out = run_in_process_pool([&] { return op(never); });
  if (!out) return Out(std::unexpect, std::move(out.error()));
  if constexpr (std::is_void_v<detail::InterruptibleValue<F>>)
    return Out();
  else
    return Out(std::move(*out));
}

}  // namespace tarnvelde::py

/*
 * Turns an optional iteration range into a half-open pair of round numbers that fits the model.
 * The bounds are first reduced to a plain start and end, then tested against the round count, for
 * order, and against models that cannot be cut. The first test to fail decides the error.
 */
#include <limits>

#include "model/model.hpp"
#include "model/prefix_texts.hpp"
#include "text/cat.hpp"

namespace tarnvelde::model {

namespace {

constexpr std::uint64_t kMaxRound = std::numeric_limits<std::uint64_t>::max();

Error bound_overflow(std::string_view name) {
  return Error::invalid_parameter(name, "range bound overflows");
}

}  // namespace

Result<RoundRange> BoostedModel::resolve_iteration_range(const std::optional<IterationRange>& range,
                                                         std::string_view name) const {
  // A missing range ends after the best iteration. Included(best) is the same
  // bound as excluded(best + 1) and keeps the overflow of the largest best
  // iteration visible.
  IterationRange r = IterationRange::all();
  // A given range wins over the best iteration, so an explicit `..` selects every round.
  if (range) {
    r = *range;
  } else if (best_iteration) {
    r.end = IterationBound::included(*best_iteration);
  }

  if (linear) {
    // Both `..` and `0..` pass and give 0..0; any bounded end is refused.
    const bool start_ok = r.start.kind == IterationBound::Kind::Unbounded ||
                          (r.start.kind == IterationBound::Kind::Included && r.start.value == 0);
    if (start_ok && r.end.kind == IterationBound::Kind::Unbounded) return RoundRange{0, 0};
    return fail(Error::incompatible_model(
        name, "gblinear models have no boosting iterations to select; pass `..`"));
  }

  const std::uint64_t rounds = this->rounds();

  std::uint64_t start = 0;
  switch (r.start.kind) {
    case IterationBound::Kind::Included:
      start = r.start.value;
      break;
    case IterationBound::Kind::Excluded:
      // Adding 1 to the largest value would wrap to 0 and select from the first round.
      if (r.start.value == kMaxRound) return fail(bound_overflow(name));
      start = r.start.value + 1;
      break;
    case IterationBound::Kind::Unbounded:
      start = 0;
      break;
  }

  std::uint64_t end = rounds;
  switch (r.end.kind) {
    case IterationBound::Kind::Included:
      if (r.end.value == kMaxRound) return fail(bound_overflow(name));
      // Included 9 becomes end 10, covering rounds 0 to 9.
      end = r.end.value + 1;
      break;
    case IterationBound::Kind::Excluded:
      end = r.end.value;
      break;
    case IterationBound::Kind::Unbounded:
      end = rounds;
      break;
  }

  // An end equal to the round count passes. With the order test below, this bounds the start too;
  // an empty range such as 3..3 is allowed.
  if (end > rounds) {
    return fail(Error::incompatible_model(
        name, text::cat(start, "..", end, " is out of range for a model with ", rounds, " iterations")));
  }
  if (start > end) {
    return fail(Error::invalid_parameter(name, text::cat(start, "..", end, " is an inverted range")));
  }
  // Only the whole ensemble of an EBM or a Boulevard fit is a model.
  if (start != 0 || end != rounds) {
    // With 10 rounds, 0..10 passes while 0..9 is refused.
    if (ebm) return fail(Error::incompatible_model(name, std::string(detail::kEbmNoPrefix)));
    if (boulevard) return fail(Error::incompatible_model(name, std::string(detail::kBoulevardNoPrefix)));
  }
  return RoundRange{start, end};
}

}  // namespace tarnvelde::model

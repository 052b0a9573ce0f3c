#include "tree/builder/multi/candidate.hpp"

#include <cmath>
#include <utility>

namespace tarnvelde::tree::builder::multi {

bool records(float gain, std::uint32_t feature, const MultiSplitCandidate& best) noexcept {
  if (std::isinf(gain)) return false;
  if (feature >= best.feature) return gain > best.gain;
  return gain >= best.gain;
}

void MultiSplitCandidate::keep_better(MultiSplitCandidate&& other) {
  if (std::isinf(other.gain)) return;
  const bool take = other.feature < feature ? !(gain > other.gain) : other.gain > gain;
  // A NaN gain never wins: it is neither greater nor equal.
  if (take && !std::isnan(other.gain)) *this = std::move(other);
}

}  // namespace tarnvelde::tree::builder::multi

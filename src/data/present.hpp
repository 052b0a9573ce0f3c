#pragma once
// The missing rule tailored for hot loops: callables that tell whether a
// cell is present, chosen once per loop instead of per cell.

#include <cmath>

namespace tarnvelde::data {

struct PresentAlways {
  bool operator()(float) const noexcept { return true; }
};
struct PresentUnlessNaN {
  bool operator()(float v) const noexcept { return v == v; }
};
struct PresentUnlessMarker {
  float marker;
  bool operator()(float v) const noexcept { return !(v == marker); }
};

// f(present) with the rule of the marker `missing`: every NaN when it is
// NaN, else the values equal to it.
template <class F>
decltype(auto) with_present(float missing, F&& f) {
  if (std::isnan(missing)) return f(PresentUnlessNaN{});
  return f(PresentUnlessMarker{missing});
}

}  // namespace tarnvelde::data

#pragma once
// The objective interface: the loss of a training run as one shared,
// immutable object. Only the naming operation is declared so far; the
// gradient, transform and check operations join it in this order after it.

#include <string_view>

namespace tarnvelde::objective {

class Objective {
 public:
  virtual ~Objective() = default;

  // Operation 0: the objective's name. Valid as long as the object lives.
  virtual std::string_view name() const = 0;
};

}  // namespace tarnvelde::objective

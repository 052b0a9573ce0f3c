#pragma once
// A model fixture with the name a test or a fuzz seed reports it by.

#include <string>

#include "model/model.hpp"

namespace tarnvelde::testing {

struct NamedModel {
  std::string name;
  model::BoostedModel model;
};

}  // namespace tarnvelde::testing

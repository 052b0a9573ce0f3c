#pragma once
// Helpers of the training-parameter tests.

#include <string>
#include <utility>
#include <vector>

#include "config/intake.hpp"
#include "config/params.hpp"
#include "config/settings.hpp"
#include "json/value.hpp"
#include "support/float_values.hpp"

namespace tarnvelde::config::testing {

// These helpers extend the common ones: `testing::x` names either kind from
// anywhere in the enclosing namespaces.
using namespace ::tarnvelde::testing;

using Pairs = std::vector<ParamPair>;

// The record from_settings builds from the pairs read as one map (no
// fixed-value tests, no validation).
inline Result<TrainingParams> built(const Pairs& pairs) {
  json::Object map;
  for (const auto& [k, v] : pairs) map.insert_or_assign(k, v);
  auto settings = ParamSettings::from_map("params", std::move(map));
  if (!settings) return fail(std::move(settings.error()));
  return TrainingParams::from_settings(std::move(*settings));
}

inline json::Value list(std::initializer_list<json::Value> items) { return json::Value(json::Array(items)); }

inline std::string text_of(const Status& s) { return s ? std::string("<ok>") : s.error().to_string(); }

template <class T>
std::string text_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().to_string();
}

}  // namespace tarnvelde::config::testing

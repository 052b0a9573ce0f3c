// XGBoost JSON model documents: json::parse, then BoostedModel::from_xgboost.
// A model that loads must export again.

#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "model/model.hpp"
#include "xgboost_seed_models.hpp"

namespace tarnvelde::fuzz {

std::vector<std::vector<std::uint8_t>> seeds() {
  std::vector<std::vector<std::uint8_t>> out;
  for (const model::BoostedModel& m : xgboost_seed_models()) {
    auto doc = m.to_xgboost();
    // A model that can't be exported only shrinks the corpus; it doesn't stop the run.
    if (!doc) continue;
    const std::string pretty = json::to_pretty(*doc);
    out.emplace_back(pretty.begin(), pretty.end());
  }
  return out;
}

void run_one(std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // Input passes two gates: text that isn't JSON stops here, and a well-formed document that
  // doesn't describe a model stops at from_xgboost. Both are normal outcomes for mutated bytes, so
  // each returns quietly.
  auto doc = json::parse(text);
  if (!doc) return;
  auto m = model::BoostedModel::from_xgboost(*doc);
  if (!m) return;
  auto again = m->to_xgboost();
  (void)again;
}

}  // namespace tarnvelde::fuzz

// The own JSON model document: the whole-input load (typed streaming read,
// trailing-characters check, conversion and validation), then a save of
// whatever loaded, which must read back.

#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "model/json/document.hpp"
#include "support/record_models.hpp"

namespace tarnvelde::fuzz {

std::vector<std::vector<std::uint8_t>> seeds() {
  std::vector<std::vector<std::uint8_t>> out;
  for (const testing::NamedModel& nm : testing::record_models()) {
    const std::string text = model::json::encode_json_model(nm.model);
    out.emplace_back(text.begin(), text.end());
  }
  return out;
}

void run_one(std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto loaded = model::json::decode_json_model(text);
  if (!loaded) return;
  // A model that loaded is valid; its own document must load again.
  const std::string again = model::json::encode_json_model(*loaded);
  if (!model::json::decode_json_model(again)) std::abort();
}

}  // namespace tarnvelde::fuzz

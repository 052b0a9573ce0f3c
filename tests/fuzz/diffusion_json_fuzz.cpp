// DiffusionModel JSON documents (DiffusionModel::from_json): the record
// reader, the method reader, the embedded booster documents and the model
// check. A document that reads must write again and read back to the same
// text.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "diffusion/model.hpp"
#include "fuzz_target.hpp"
#include "support/diffusion_models.hpp"

namespace tarnvelde::fuzz {

std::vector<std::vector<std::uint8_t>> seeds() {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& m : testing::handmade_diffusion_models()) {
    const std::string text = m.to_json();
    out.emplace_back(text.begin(), text.end());
  }
  return out;
}

void run_one(std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto m = diffusion::DiffusionModel::from_json(text);
  if (!m) return;
  const std::string first = m->to_json();
  auto back = diffusion::DiffusionModel::from_json(first);
  if (!back) {
    std::fprintf(stderr, "re-written document does not read: %s\n", back.error().to_string().c_str());
    std::abort();
  }
  if (back->to_json() != first) {
    std::fprintf(stderr, "re-written document changed\n");
    std::abort();
  }
}

}  // namespace tarnvelde::fuzz

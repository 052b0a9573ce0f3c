// Forest model JSON documents: the record reader (object and array forms),
// the column, scale and method readers, the embedded booster documents and
// the model check. A model that decodes must write a document that reads
// back to the same text.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "diffusion/forest/codec.hpp"
#include "forest_seed_models.hpp"
#include "fuzz_target.hpp"

namespace tarnvelde::fuzz {

namespace fo = diffusion::forest;

std::vector<std::vector<std::uint8_t>> seeds() {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& m : forest_seed_models()) {
    const std::string doc = fo::to_json_document(m);
    out.emplace_back(doc.begin(), doc.end());
  }
  return out;
}

void run_one(std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto m = fo::from_json_document(text);
  if (!m) return;
  const std::string first = fo::to_json_document(*m);
  auto again = fo::from_json_document(first);
  if (!again) {
    std::fprintf(stderr, "re-written document does not load: %s\n", again.error().to_string().c_str());
    std::abort();
  }
  if (fo::to_json_document(*again) != first) {
    std::fprintf(stderr, "re-written document changed\n");
    std::abort();
  }
}

}  // namespace tarnvelde::fuzz

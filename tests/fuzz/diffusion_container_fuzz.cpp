// DiffusionModel binary bytes: zstd frames, the TVDM section container, its
// sections and the boosters inside (DiffusionModel::from_sections). For half
// of the inputs (chosen by the last byte) the XXH64 trailer is recomputed
// first, so that mutations reach the section table and the readers behind
// it. A model that decodes must encode again and read back to the same
// document.

#include <cstdio>
#include <cstdlib>

#include "diffusion/model.hpp"
#include "fuzz_target.hpp"
#include "model/native/container.hpp"
#include "model/native/zstd_frames.hpp"
#include "support/diffusion_models.hpp"

namespace tarnvelde::fuzz {

namespace {

using Buffer = std::vector<std::uint8_t>;
namespace nat = model::native;

Buffer resealed(std::span<const std::uint8_t> data) {
  Buffer out(data.begin(), data.end());
  if (out.size() < 13) return out;
  const std::uint64_t sum = nat::xxh64(std::span<const std::uint8_t>(out).first(out.size() - 8));
  for (int i = 0; i < 8; ++i) out[out.size() - 8 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
  return out;
}

void decode(std::span<const std::uint8_t> bytes) {
  auto m = diffusion::DiffusionModel::from_sections(bytes);
  if (!m) return;
  auto again = m->to_sections();
  if (!again) std::abort();  // a checked model always encodes
  auto back = diffusion::DiffusionModel::from_sections(*again);
  if (!back) {
    std::fprintf(stderr, "re-encoded model does not load: %s\n", back.error().to_string().c_str());
    std::abort();
  }
  if (back->to_json() != m->to_json()) {
    std::fprintf(stderr, "re-encoded model changed\n");
    std::abort();
  }
}

}  // namespace

std::vector<std::vector<std::uint8_t>> seeds() {
  std::vector<Buffer> out;
  for (const auto& m : testing::handmade_diffusion_models()) {
    auto framed = m.to_sections();
    if (!framed) continue;
    const auto sections = testing::stored_sections(*framed, nat::kDiffusionModelMagic, 1);
    out.push_back(testing::raw_container(nat::kDiffusionModelMagic, 1, sections));
    out.push_back(std::move(*framed));
  }
  return out;
}

void run_one(std::span<const std::uint8_t> data) {
  if (!data.empty() && (data.back() & 1) != 0) {
    auto inner = nat::decompress_if_zstd(data);
    if (inner && inner->is_owned()) {
      decode(resealed(inner->view()));
      return;
    }
    decode(resealed(data));
    return;
  }
  decode(data);
}

}  // namespace tarnvelde::fuzz

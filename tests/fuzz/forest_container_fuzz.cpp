// Forest model containers (TVFF): zstd frames, the section table, the
// column, scale and class sections and the embedded booster list, then the
// model check. For half of the inputs (chosen by the last byte) the XXH64
// trailer is recomputed first so that mutations reach the sections. A model
// that decodes must encode again and read back to the same bytes.

#include <cstdio>
#include <cstdlib>

#include "diffusion/forest/codec.hpp"
#include "forest_seed_models.hpp"
#include "fuzz_target.hpp"
#include "model/native/container.hpp"
#include "model/native/zstd_frames.hpp"

namespace tarnvelde::fuzz {

namespace {

using Buffer = std::vector<std::uint8_t>;
namespace nat = model::native;
namespace fo = diffusion::forest;

Buffer resealed(std::span<const std::uint8_t> data) {
  Buffer out(data.begin(), data.end());
  if (out.size() < 13) return out;
  const std::uint64_t sum = nat::xxh64(std::span<const std::uint8_t>(out).first(out.size() - 8));
  for (int i = 0; i < 8; ++i) out[out.size() - 8 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
  return out;
}

void decode(std::span<const std::uint8_t> bytes) {
  auto m = fo::from_sections(bytes);
  if (!m) return;
  auto first = fo::to_sections(*m);
  if (!first) std::abort();  // a checked model always encodes
  auto again = fo::from_sections(*first);
  if (!again) {
    std::fprintf(stderr, "re-encoded model does not load: %s\n", again.error().to_string().c_str());
    std::abort();
  }
  auto second = fo::to_sections(*again);
  if (!second || *second != *first) {
    std::fprintf(stderr, "re-encoded model changed\n");
    std::abort();
  }
}

}  // namespace

std::vector<std::vector<std::uint8_t>> seeds() {
  std::vector<Buffer> out;
  for (const auto& m : forest_seed_models()) {
    auto framed = fo::to_sections(m);
    if (!framed) continue;
    auto raw = nat::decompress_if_zstd(*framed);
    if (raw) out.emplace_back(raw->view().begin(), raw->view().end());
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

// Native model bytes: zstd frames, the section container and the native
// sections (BoostedModel::from_sections, then validation). Mutated bytes
// nearly always fail the checksum, so for half of the inputs (chosen by the
// last byte) the XXH64 trailer is recomputed before decoding, which lets the
// mutations reach the section table and the model reader. A model that
// decodes and validates must encode again and read back to the same bytes.

#include <cstdlib>
#include <cstdio>

#include "fuzz_target.hpp"
#include "model/format.hpp"
#include "model/native/container.hpp"
#include "model/native/model_sections.hpp"
#include "model/native/zstd_frames.hpp"
#include "support/native_models.hpp"

namespace tarnvelde::fuzz {

namespace {

using Buffer = std::vector<std::uint8_t>;
namespace nat = model::native;

// The input with its last 8 bytes replaced by the XXH64 of the rest.
Buffer resealed(std::span<const std::uint8_t> data) {
  Buffer out(data.begin(), data.end());
  if (out.size() < 13) return out;
  const std::uint64_t sum = nat::xxh64(std::span<const std::uint8_t>(out).first(out.size() - 8));
  for (int i = 0; i < 8; ++i) out[out.size() - 8 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
  return out;
}

void decode(std::span<const std::uint8_t> bytes) {
  auto m = model::decode_native_model(bytes);
  if (!m) return;
  auto sections = nat::to_sections(*m);
  if (!sections) std::abort();  // a valid model always encodes
  Buffer first;
  nat::write_container(nat::kNativeModelMagic, nat::kNativeModelVersion, std::move(*sections), first);
  auto again = model::decode_native_model(first);
  if (!again) {
    std::fprintf(stderr, "re-encoded model does not load: %s\n", again.error().to_string().c_str());
    std::abort();
  }
  auto sections2 = nat::to_sections(*again);
  Buffer second;
  nat::write_container(nat::kNativeModelMagic, nat::kNativeModelVersion, std::move(*sections2), second);
  if (first != second) {
    std::fprintf(stderr, "re-encoded model changed\n");
    std::abort();
  }
}

}  // namespace

std::vector<std::vector<std::uint8_t>> seeds() {
  std::vector<Buffer> out;
  for (const auto& nm : testing::native_fixture_models()) {
    auto sections = nat::to_sections(nm.model);
    if (!sections) continue;
    Buffer raw;
    nat::write_container(nat::kNativeModelMagic, nat::kNativeModelVersion, std::move(*sections), raw);
    out.push_back(raw);
    auto framed = model::encode_native_model(nm.model);
    if (framed) out.push_back(std::move(*framed));
  }
  return out;
}

void run_one(std::span<const std::uint8_t> data) {
  if (!data.empty() && (data.back() & 1) != 0) {
    // Reseal the raw container, or the container inside a frame.
    auto inner = nat::decompress_if_zstd(data);
    if (inner && inner->is_owned()) {
      const Buffer fixed = resealed(inner->view());
      decode(fixed);
      return;
    }
    const Buffer fixed = resealed(data);
    decode(fixed);
    return;
  }
  decode(data);
}

}  // namespace tarnvelde::fuzz

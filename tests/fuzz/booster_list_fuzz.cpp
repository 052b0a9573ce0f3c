// Embedded booster lists (decode_model_list). An input is a count byte c
// (bit 7: reseal), c & 0x7f little-endian u64 lengths, then the data
// section. With the reseal bit set, the XXH64 trailer of every stored form
// the lengths cut out is recomputed first, so that mutations reach the
// native reader behind the framing. Every booster that decodes must encode
// again and read back to the same bytes.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diffusion/boosters.hpp"
#include "fuzz_target.hpp"
#include "model/native/container.hpp"
#include "model/native/section_map.hpp"
#include "support/native_models.hpp"

namespace tarnvelde::fuzz {

namespace {

using Buffer = std::vector<std::uint8_t>;
namespace nat = model::native;

void reseal(std::span<std::uint8_t> form) {
  if (form.size() < 13) return;
  const std::uint64_t sum = nat::xxh64(std::span<const std::uint8_t>(form).first(form.size() - 8));
  for (int i = 0; i < 8; ++i) form[form.size() - 8 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
}

Buffer framed_input(std::span<const std::uint64_t> lengths, std::span<const std::uint8_t> data, bool reseal_forms) {
  Buffer out;
  out.push_back(static_cast<std::uint8_t>(lengths.size() | (reseal_forms ? 0x80 : 0)));
  for (const std::uint64_t l : lengths) nat::detail::append_le(out, l);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> seeds() {
  std::vector<Buffer> out;
  std::vector<model::BoostedModel> models;
  for (const auto& nm : testing::native_fixture_models()) models.push_back(nm.model);
  // The whole list, pairs, and single boosters.
  for (std::size_t first = 0; first < models.size(); first += 2) {
    const std::size_t last = std::min(models.size(), first + 2);
    auto encoded = diffusion::encode_model_list(std::span<const model::BoostedModel>(models).subspan(first, last - first));
    if (!encoded) continue;
    out.push_back(framed_input(encoded->second, encoded->first, true));
  }
  auto all = diffusion::encode_model_list(models);
  if (all) out.push_back(framed_input(all->second, all->first, false));
  out.push_back(framed_input({}, {}, false));
  return out;
}

void run_one(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  const std::size_t count = data[0] & 0x7f;
  const bool reseal_forms = (data[0] & 0x80) != 0;
  if (data.size() < 1 + 8 * count) return;
  std::vector<std::uint64_t> lengths(count);
  for (std::size_t i = 0; i < count; ++i) lengths[i] = nat::load_le<std::uint64_t>(data.data() + 1 + 8 * i);
  Buffer body(data.begin() + static_cast<std::ptrdiff_t>(1 + 8 * count), data.end());
  if (reseal_forms) {
    std::size_t at = 0;
    for (const std::uint64_t l : lengths) {
      if (l > body.size() - at) break;
      reseal(std::span<std::uint8_t>(body).subspan(at, static_cast<std::size_t>(l)));
      at += static_cast<std::size_t>(l);
    }
  }
  auto models = diffusion::decode_model_list(lengths, body, "models.lengths", "models.data");
  if (!models) return;
  auto again = diffusion::encode_model_list(*models);
  if (!again) std::abort();
  auto back = diffusion::decode_model_list(again->second, again->first, "models.lengths", "models.data");
  if (!back) {
    std::fprintf(stderr, "re-encoded list does not load: %s\n", back.error().to_string().c_str());
    std::abort();
  }
  auto third = diffusion::encode_model_list(*back);
  if (!third || third->first != again->first || third->second != again->second) {
    std::fprintf(stderr, "re-encoded list changed\n");
    std::abort();
  }
}

}  // namespace tarnvelde::fuzz

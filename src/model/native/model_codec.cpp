// The native format's entries of the load and save dispatch, and the model
// lists the generative models embed.

#include "model/format.hpp"
#include "model/native/container.hpp"
#include "model/native/model_sections.hpp"

namespace tarnvelde::model {

// Parsing and validation are separate steps: from_sections yields a model not yet validated, and
// only one that passes validate() is returned. Either step's error is passed on as it is.
Result<BoostedModel> decode_native_model(std::span<const std::uint8_t> bytes) {
  auto model = BoostedModel::from_sections(bytes);
  if (!model) return fail(std::move(model.error()));
  if (auto s = model->validate(); !s) return fail(std::move(s.error()));
  return std::move(*model);
}

Result<std::vector<std::uint8_t>> encode_native_model(const BoostedModel& model) {
  auto sections = native::to_sections(model);
  if (!sections) return fail(std::move(sections.error()));
  return native::write_compressed_container(native::kNativeModelMagic, native::kNativeModelVersion,
                                            std::move(*sections));
}

// Puts the models back to back as raw, uncompressed containers, each with its own checksum, and
// returns their byte lengths in the same order. Lengths 100 and 60 mean the second model starts at
// byte 100. The pointers must not be null; an empty list gives two empty vectors, and the first
// failure discards what was already written.
Result<std::pair<std::vector<std::uint8_t>, std::vector<std::uint64_t>>> encode_model_list(
    std::span<const BoostedModel* const> models) {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint64_t> lengths;
  lengths.reserve(models.size());
  for (const BoostedModel* m : models) {
    auto sections = native::to_sections(*m);
    if (!sections) return fail(std::move(sections.error()));
    const std::size_t start = bytes.size();
    native::write_container(native::kNativeModelMagic, native::kNativeModelVersion, std::move(*sections), bytes);
    lengths.push_back(bytes.size() - start);
  }
  return std::pair{std::move(bytes), std::move(lengths)};
}

}  // namespace tarnvelde::model

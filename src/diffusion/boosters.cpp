/*
 * Reads and writes boosted models embedded as raw bytes in a larger model file. A list of models
 * is one run of bytes plus a list of lengths, and decoding cuts the run front to back, so the
 * order of the lengths decides which bytes belong to which model. Each piece goes through the
 * single-model decoder, and the first failure ends the whole read.
 */
#include "diffusion/boosters.hpp"

#include "model/format.hpp"
#include "model/native/container.hpp"
#include "model/native/model_sections.hpp"
#include "model/native/zstd_frames.hpp"
#include "text/cat.hpp"

namespace tarnvelde::diffusion {

Result<model::BoostedModel> decode_embedded_booster(std::span<const std::uint8_t> bytes, std::string_view section) {
  // Compressed input is refused before decoding, with an error that names the section.
  if (model::native::is_zstd_frame(bytes)) {
    return fail(Error::model_format(
        text::cat("section `", section, "` holds a zstd frame; embedded boosters are stored uncompressed")));
  }
  return model::decode_native_model(bytes);
}

Result<std::vector<model::BoostedModel>> decode_model_list(std::span<const std::uint64_t> lengths,
                                                           std::span<const std::uint8_t> data,
                                                           std::string_view lengths_section,
                                                           std::string_view data_section) {
  std::vector<model::BoostedModel> out;
  std::span<const std::uint8_t> rest = data;
  for (const std::uint64_t len : lengths) {
    // Checked against the bytes still left, which also makes the narrowing to size_t below
    // lossless.
    if (len > rest.size()) return fail(Error::model_format(text::cat("section `", lengths_section, "` is out of range")));
    const auto n = static_cast<std::size_t>(len);
    auto booster = decode_embedded_booster(rest.first(n), data_section);
    if (!booster) return fail(std::move(booster.error()));
    out.push_back(std::move(*booster));
    rest = rest.subspan(n);
  }
  // Lengths 4 and 6 over 12 bytes leave 2 unclaimed, which is an error.
  if (!rest.empty()) return fail(Error::model_format(text::cat("section `", data_section, "` has bytes past its models")));
  return out;
}

Result<std::pair<std::vector<std::uint8_t>, std::vector<std::uint64_t>>> encode_model_list(
    std::span<const model::BoostedModel> models) {
  // The encoder takes pointers, so no model is copied; they stay valid while `models` does.
  std::vector<const model::BoostedModel*> ptrs;
  ptrs.reserve(models.size());
  for (const model::BoostedModel& m : models) ptrs.push_back(&m);
  return model::encode_model_list(ptrs);
}

Result<std::vector<std::uint8_t>> encode_embedded_booster(const model::BoostedModel& model) {
  auto sections = model::native::to_sections(model);
  if (!sections) return fail(std::move(sections.error()));
  std::vector<std::uint8_t> out;
  model::native::write_container(model::native::kNativeModelMagic, model::native::kNativeModelVersion,
                                 std::move(*sections), out);
  return out;
}

}  // namespace tarnvelde::diffusion

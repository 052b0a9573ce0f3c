#pragma once
// Boosters embedded in the generative containers. A list of boosters is a
// pair of sections: a lengths section (one u64 per booster, the byte length
// of its stored form) and a data section (the stored forms back to back).
// A stored form is a whole uncompressed native container (TVM\0 v3); the
// writers never compress it, and the readers refuse a zstd frame in its
// place, so that the outer container's decompression budget is the only
// one a stored file can draw on.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "model/model.hpp"

namespace tarnvelde::diffusion {

// One embedded booster read from `bytes` (the payload of `section`): a
// zstd frame is refused ("section `{}` holds a zstd frame; embedded boosters
// are stored uncompressed"), anything else goes through the native reader
// and the model's validation, whose errors pass through unchanged.
Result<model::BoostedModel> decode_embedded_booster(std::span<const std::uint8_t> bytes, std::string_view section);

// The boosters of a list: for each length in order the next that many data
// bytes as one embedded booster. "section `{lengths}` is out of range" when
// a length exceeds the bytes left; "section `{data}` has bytes past its
// models" when bytes remain after the last. Stops at the first failure.
Result<std::vector<model::BoostedModel>> decode_model_list(std::span<const std::uint64_t> lengths,
                                                           std::span<const std::uint8_t> data,
                                                           std::string_view lengths_section,
                                                           std::string_view data_section);

// The data bytes and lengths of a list (each booster an uncompressed native
// container); the first booster's error ("model is too large for the native
// format").
Result<std::pair<std::vector<std::uint8_t>, std::vector<std::uint64_t>>> encode_model_list(
    std::span<const model::BoostedModel> models);

// One booster's stored form alone (the `regressor.model` payload).
Result<std::vector<std::uint8_t>> encode_embedded_booster(const model::BoostedModel& model);

}  // namespace tarnvelde::diffusion

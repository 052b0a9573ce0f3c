#pragma once
// The stored forms of a ForestModel: the pretty JSON document (members
// method, n_t, columns, scales, classes, class_probs, per_output, models, in
// that order; the array of those eight values is read too) and the section
// container with magic TVFF, version 1. Both readers end in
// ForestModel::check.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "diffusion/forest/model.hpp"
#include "diffusion/format.hpp"
#include "error/error.hpp"

namespace tarnvelde::diffusion::forest {

inline constexpr std::uint8_t kForestContainerVersion = 1;

// The JSON document (no final line feed). Cannot fail.
std::string to_json_document(const ForestModel& model);
// Reading errors carry the reader's position; a failed model check becomes
// a JSON error without one; "trailing characters" only after the check.
Result<ForestModel> from_json_document(std::string_view text);

// The container, zstd-framed unless that could expand past the reader's cap.
Result<std::vector<std::uint8_t>> to_sections(const ForestModel& model);
Result<ForestModel> from_sections(std::span<const std::uint8_t> bytes);

Result<std::vector<std::uint8_t>> encode(const ForestModel& model, GenerativeFormat format);
Result<ForestModel> decode(std::span<const std::uint8_t> bytes, GenerativeFormat format);

}  // namespace tarnvelde::diffusion::forest

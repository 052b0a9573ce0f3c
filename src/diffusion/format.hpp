#pragma once
// The two stored forms of a generative model and their detection from the
// first bytes ("auto").

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tarnvelde::diffusion {

enum class GenerativeFormat : std::uint8_t {
  Binary = 0,  // "binary": a section container (TVDM or TVFF), usually a zstd frame
  Json = 1,    // "json": the pretty JSON document
};

// "binary" or "json".
std::string_view python_name(GenerativeFormat format) noexcept;

// Binary when the first four bytes are a zstd frame magic, "TVDM" or
// "TVFF"; Json when the first non-blank byte is '{' and the next non-blank
// byte is '"' or '}'; otherwise nothing. Blanks are space, tab, line feed,
// form feed and carriage return. Looks at no more than it needs.
std::optional<GenerativeFormat> sniff_generative_format(std::span<const std::uint8_t> bytes) noexcept;

// The message of an "auto" decode whose bytes match neither form.
inline constexpr std::string_view kUnrecognizedGenerativeFormat =
    "unrecognized model format: the bytes match none of the binary and JSON formats of diffusion and forest "
    "models; pass an explicit format to decode them as one";

}  // namespace tarnvelde::diffusion

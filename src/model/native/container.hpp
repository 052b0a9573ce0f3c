#pragma once
// The section container: the checksummed envelope of the native model and of
// the generative models.
//
//   offset 0   u32 magic
//          4   u8 version
//          5   u32 section count
//          9   table: per section u8 name length, name (UTF-8), u8 tag, u64 payload length
//              payloads, in table order, back to back
//   last 8     u64 XXH64 (seed 0) of every byte from the magic to the last payload
//
// All integers are little-endian and nothing is padded. Tag bit 0 marks a
// required section: a reader that does not know its name refuses the data;
// an unknown optional section is skipped. Stored containers are usually one
// zstd frame holding this layout (zstd_frames.hpp).

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace tarnvelde::model::native {

// Magics, compared as the first four bytes read as a little-endian u32.
inline constexpr std::uint32_t kNativeModelMagic = 0x004D5654;  // "TVM\0"
inline constexpr std::uint8_t kNativeModelVersion = 3;
inline constexpr std::uint32_t kDiffusionModelMagic = 0x4D445654;  // "TVDM"
inline constexpr std::uint32_t kForestModelMagic = 0x46465654;     // "TVFF"
inline constexpr std::uint32_t kOldNativeMagic = 0x00575844;        // "DXW\0" (0.1.x models)

inline constexpr std::uint8_t kRequired = 1;
inline constexpr std::uint8_t kOptional = 0;

// One section on the writer side. Names are fixed texts of the program (at
// most 255 bytes); a list never holds 2^32 sections.
struct Section {
  std::string_view name;
  std::uint8_t tag = kRequired;
  std::vector<std::uint8_t> payload;
};

using SectionList = std::vector<Section>;

// The published XXH64 of `bytes` with seed 0.
std::uint64_t xxh64(std::span<const std::uint8_t> bytes) noexcept;

// Appends the count, the table entries and the payloads; consumes the list.
void write_section_table(SectionList&& sections, std::vector<std::uint8_t>& out);
// Appends a whole raw container to `out` (which may already hold bytes; the
// checksum covers only the new container); consumes the list.
void write_container(std::uint32_t magic, std::uint8_t version, SectionList&& sections,
                     std::vector<std::uint8_t>& out);
// The container as one zstd frame (level 3), or raw when the frame could
// expand past what the reader accepts (zstd_frames.hpp). A compressor failure
// is Error::Io.
Result<std::vector<std::uint8_t>> write_compressed_container(std::uint32_t magic, std::uint8_t version,
                                                             SectionList&& sections);

// Checks a raw container and returns its body: the bytes between the version
// byte and the checksum. `label` names the kind of data in messages
// ("native model", "diffusion model", "forest model").
Result<std::span<const std::uint8_t>> open_container(std::span<const std::uint8_t> bytes, std::uint32_t magic,
                                                     std::uint8_t version, std::string_view label);

// ---- payload building ----

namespace detail {

template <class T>
void append_le(std::vector<std::uint8_t>& out, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(raw[i], raw[sizeof(T) - 1 - i]);
  }
  out.insert(out.end(), raw, raw + sizeof(T));
}

// The values as one little-endian payload.
template <class T>
std::vector<std::uint8_t> payload_of(std::span<const T> values) {
  std::vector<std::uint8_t> out;
  out.resize(values.size() * sizeof(T));
  if constexpr (std::endian::native == std::endian::little) {
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  } else {
    out.clear();
    for (const T& v : values) append_le(out, v);
  }
  return out;
}

}  // namespace detail

// One required section of 4-byte values from a slice.
void push_section_u32(SectionList& sections, std::string_view name, std::span<const std::uint32_t> values);
// One required section of f64 values from a slice.
void push_section_f64(SectionList& sections, std::string_view name, std::span<const double> values);

// One required section of 4-byte values, one `extract(item)` per item.
template <class Item, class Extract>
void push_section_u32_iter(SectionList& sections, std::string_view name, std::span<const Item> items,
                           Extract&& extract) {
  std::vector<std::uint8_t> payload;
  payload.reserve(items.size() * 4);
  for (const Item& item : items) detail::append_le<std::uint32_t>(payload, extract(item));
  sections.push_back(Section{name, kRequired, std::move(payload)});
}

// One required section of 8-byte values from a sequence, which is consumed.
template <class Range>
void push_section_u64_iter(SectionList& sections, std::string_view name, Range&& values) {
  std::vector<std::uint8_t> payload;
  if constexpr (requires { std::size(values); }) payload.reserve(std::size(values) * 8);
  for (auto&& v : values) detail::append_le<std::uint64_t>(payload, static_cast<std::uint64_t>(v));
  sections.push_back(Section{name, kRequired, std::move(payload)});
}

}  // namespace tarnvelde::model::native

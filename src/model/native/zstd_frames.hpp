#pragma once
// zstd around the section container: one-shot compression at level 3 and a
// streaming decoder under an expansion cap.
//
// The cap for an input of `len` bytes is L = max(256 MiB, 4096 x len), the
// product saturating at the largest u64. A decoded output of exactly L bytes
// is accepted; one byte more is refused. The writer keeps a container raw
// when its frame could decode past the cap computed from the frame's length.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace tarnvelde::model::native {

inline constexpr std::uint32_t kZstdMagic = 0xFD2FB528;
inline constexpr std::uint64_t kExpansionFloor = 268'435'456;
inline constexpr std::uint64_t kExpansionRatio = 4096;

// max(268,435,456, 4096 x len), saturating.
std::uint64_t expansion_limit(std::uint64_t len) noexcept;

// Whether the buffer starts with the zstd frame magic.
bool is_zstd_frame(std::span<const std::uint8_t> bytes) noexcept;

// Bytes that are either borrowed from the caller's buffer or owned.
class MaybeOwnedBytes {
 public:
  static MaybeOwnedBytes borrowed(std::span<const std::uint8_t> bytes) { return MaybeOwnedBytes(bytes); }
  static MaybeOwnedBytes owned(std::vector<std::uint8_t> bytes) { return MaybeOwnedBytes(std::move(bytes)); }

  std::span<const std::uint8_t> view() const noexcept {
    return owned_ ? std::span<const std::uint8_t>(*owned_) : borrowed_;
  }
  bool is_owned() const noexcept { return owned_.has_value(); }

 private:
  explicit MaybeOwnedBytes(std::span<const std::uint8_t> b) : borrowed_(b) {}
  explicit MaybeOwnedBytes(std::vector<std::uint8_t> o) : owned_(std::move(o)) {}
  std::span<const std::uint8_t> borrowed_;
  std::optional<std::vector<std::uint8_t>> owned_;
};

// The input itself when it is not a zstd frame; else its decoded content
// (one or more consecutive frames). Errors: "zstd: {}" with the decoder's
// description (a frame cut short, bytes after a frame that are no frame),
// "zstd frame expands too far".
Result<MaybeOwnedBytes> decompress_if_zstd(std::span<const std::uint8_t> bytes);

// One zstd frame of `bytes` at level 3, no dictionary; Error::Io on failure.
Result<std::vector<std::uint8_t>> zstd_compress(std::span<const std::uint8_t> bytes);

}  // namespace tarnvelde::model::native

#pragma once
// zstd around the section container: one-shot compression at level 3 and a
// streaming decoder under an expansion cap.
//
// The cap for an input of `len` bytes is L = max(256 MiB, 4096 x len), the
// product saturating at the largest u64. A decoded output of exactly L bytes
// is accepted; one byte more is refused. The writer keeps a container raw
// when its frame could decode past the cap computed from the frame's length.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "util/page_map.hpp"

namespace tarnvelde::model::native {

inline constexpr std::uint32_t kZstdMagic = 0xFD2FB528;
inline constexpr std::uint64_t kExpansionFloor = 268'435'456;
inline constexpr std::uint64_t kExpansionRatio = 4096;

// max(268,435,456, 4096 x len), saturating.
std::uint64_t expansion_limit(std::uint64_t len) noexcept;

// Whether the buffer starts with the zstd frame magic.
bool is_zstd_frame(std::span<const std::uint8_t> bytes) noexcept;

// A decoded buffer: large ones are mapped pages, returned to the system
// when the buffer is dropped.
using DecodedBytes = std::vector<std::uint8_t, util::PageMapAllocator<std::uint8_t>>;

// Bytes that are either borrowed from the caller's buffer or owned.
class MaybeOwnedBytes {
 public:
  static MaybeOwnedBytes borrowed(std::span<const std::uint8_t> bytes) { return MaybeOwnedBytes(bytes); }
  static MaybeOwnedBytes owned(DecodedBytes bytes) { return MaybeOwnedBytes(std::move(bytes)); }

  std::span<const std::uint8_t> view() const noexcept {
    return owned_ ? std::span<const std::uint8_t>(*owned_) : borrowed_;
  }
  bool is_owned() const noexcept { return owned_.has_value(); }

 private:
  explicit MaybeOwnedBytes(std::span<const std::uint8_t> b) : borrowed_(b) {}
  explicit MaybeOwnedBytes(DecodedBytes o) : owned_(std::move(o)) {}
  std::span<const std::uint8_t> borrowed_;
  std::optional<DecodedBytes> owned_;
};

// The input itself when it is not a zstd frame; else its decoded content
// (one or more consecutive frames). Errors: "zstd: {}" with the decoder's
// description (a frame cut short, bytes after a frame that are no frame),
// "zstd frame expands too far".
Result<MaybeOwnedBytes> decompress_if_zstd(std::span<const std::uint8_t> bytes);

namespace detail {

// The decoder behind decompress_if_zstd, under an explicit cap: the content
// of the consecutive frames in `bytes` when it holds at most `limit` bytes
// (the largest u64: no cap). The output grows in pieces that are never
// copied while decoding runs, so the pieces together never hold more than
// limit + 1 bytes; they are joined once the whole content is in.
// `growth_peak`, when given, receives the most bytes the pieces held at once.
Result<MaybeOwnedBytes> decode_frames(std::span<const std::uint8_t> bytes, std::uint64_t limit,
                                      std::size_t* growth_peak = nullptr);

}  // namespace detail

// One zstd frame of `bytes` at level 3, no dictionary; Error::Io on failure.
Result<std::vector<std::uint8_t>> zstd_compress(std::span<const std::uint8_t> bytes);

}  // namespace tarnvelde::model::native

#include "model/native/zstd_frames.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "text/cat.hpp"

namespace tarnvelde::model::native {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

struct DStreamFree {
  void operator()(ZSTD_DStream* s) const noexcept { ZSTD_freeDStream(s); }
};

Error zstd_error(std::string_view description) { return Error::model_format(text::cat("zstd: ", description)); }

// The first output size tried: the first frame's declared size when it is
// known (plus the one byte that tells "more" from "exactly"), else a few
// times the input, never above the cap and never a large multiple of the
// input on a frame's word alone.
std::size_t initial_capacity(std::span<const std::uint8_t> in, std::size_t cap) {
  const std::uint64_t len = in.size();
  const std::uint64_t trusted = len > (kMaxU64 - (1u << 20)) / 64 ? kMaxU64 : 64 * len + (1u << 20);
  std::uint64_t want = len > (kMaxU64 - (1u << 16)) / 8 ? kMaxU64 : 8 * len + (1u << 16);
  const unsigned long long declared = ZSTD_getFrameContentSize(in.data(), in.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared < kMaxU64) {
    want = std::min<std::uint64_t>(declared + 1, trusted);
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(want, cap));
}

}  // namespace

std::uint64_t expansion_limit(std::uint64_t len) noexcept {
  const std::uint64_t scaled = len > kMaxU64 / kExpansionRatio ? kMaxU64 : len * kExpansionRatio;
  return std::max(kExpansionFloor, scaled);
}

bool is_zstd_frame(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < 4) return false;
  const std::uint32_t word = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                             std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
  return word == kZstdMagic;
}

Result<MaybeOwnedBytes> decompress_if_zstd(std::span<const std::uint8_t> bytes) {
  if (!is_zstd_frame(bytes)) return MaybeOwnedBytes::borrowed(bytes);
  return detail::decode_frames(bytes, expansion_limit(bytes.size()));
}

namespace detail {

Result<MaybeOwnedBytes> decode_frames(std::span<const std::uint8_t> bytes, std::uint64_t limit,
                                      std::size_t* growth_peak) {
  if (growth_peak != nullptr) *growth_peak = 0;
  // At most L + 1 bytes are ever produced: the extra byte tells an output of
  // exactly L bytes from a longer one.
  const std::size_t cap = limit >= std::numeric_limits<std::size_t>::max()
                              ? std::numeric_limits<std::size_t>::max()
                              : static_cast<std::size_t>(limit + 1);

  std::unique_ptr<ZSTD_DStream, DStreamFree> stream(ZSTD_createDStream());
  if (!stream) return fail(zstd_error("cannot create a decompression stream"));
  const std::size_t init = ZSTD_initDStream(stream.get());
  if (ZSTD_isError(init)) return fail(zstd_error(ZSTD_getErrorName(init)));

  // The decoder fills one piece after another. A full piece is followed by
  // one as large as all before it (doubling the room), cut to what is left
  // of the cap; nothing is copied while decoding runs, so a frame that
  // expands too far costs at most the cap, never the cap plus an old buffer.
  std::vector<DecodedBytes> pieces;
  std::size_t held = 0;
  auto add_piece = [&](std::size_t n) -> DecodedBytes& {
    DecodedBytes& piece = pieces.emplace_back();
    piece.resize(n);
    held += n;
    if (growth_peak != nullptr) *growth_peak = std::max(*growth_peak, held);
    return piece;
  };

  constexpr std::size_t kMinPiece = std::size_t{1} << 16;
  DecodedBytes* piece = &add_piece(std::max<std::size_t>(initial_capacity(bytes, cap), 1));
  std::uint64_t before = 0;  // bytes in the full pieces before the current one
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  ZSTD_outBuffer ob{piece->data(), piece->size(), 0};
  for (;;) {
    if (ob.pos == ob.size) {
      if (held >= cap) break;  // L + 1 bytes came out
      before += ob.size;
      piece = &add_piece(std::min(std::max(held, kMinPiece), cap - held));
      ob = ZSTD_outBuffer{piece->data(), piece->size(), 0};
    }
    const std::size_t r = ZSTD_decompressStream(stream.get(), &ob, &in);
    if (ZSTD_isError(r)) return fail(zstd_error(ZSTD_getErrorName(r)));
    if (in.pos == in.size) {
      if (r == 0) break;  // last frame decoded and flushed
      // The decoder had room to write and nothing left to read: the input
      // ends inside a frame.
      if (ob.pos < ob.size) return fail(zstd_error("the input ends inside a frame"));
    }
  }
  const std::uint64_t total = before + ob.pos;
  if (total > limit) return fail(Error::model_format("zstd frame expands too far"));
  if (pieces.size() == 1) {
    pieces.front().resize(ob.pos);
    return MaybeOwnedBytes::owned(std::move(pieces.front()));
  }
  // Join the pieces, dropping each once it is copied.
  DecodedBytes out;
  out.resize(static_cast<std::size_t>(total));
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::size_t n = i + 1 == pieces.size() ? ob.pos : pieces[i].size();
    if (n != 0) std::memcpy(out.data() + at, pieces[i].data(), n);
    at += n;
    DecodedBytes().swap(pieces[i]);
  }
  return MaybeOwnedBytes::owned(std::move(out));
}

}  // namespace detail

Result<std::vector<std::uint8_t>> zstd_compress(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
  if (ZSTD_isError(n)) {
    return fail(Error::io(error::IoError::custom(error::IoKind::Other, text::cat("zstd: ", ZSTD_getErrorName(n)))));
  }
  out.resize(n);
  out.shrink_to_fit();
  return out;
}

}  // namespace tarnvelde::model::native

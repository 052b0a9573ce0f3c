/*
 * Writes sections into a checksummed binary container and opens such containers again. Writing
 * nests: write_compressed_container calls write_container, which frames the output of
 * write_section_table with a magic, a version and a trailing hash. open_container checks that
 * frame and hands back the table and payload bytes, leaving their parsing to its caller.
 */
#include "model/native/container.hpp"

#include <xxhash.h>

#include "model/native/zstd_frames.hpp"
#include "text/cat.hpp"

namespace tarnvelde::model::native {

namespace {

std::uint64_t read_u64_le(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  // Starts at the highest byte, so each shift moves the earlier ones up: bytes 01 02 followed by
  // six zeros give 0x0201 = 513.
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

std::uint32_t read_u32_le(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Table and payload bytes of a list: 4 + sum(name + payload + 10).
std::size_t table_size(const SectionList& sections) noexcept {
  std::size_t n = 4;
  // The 10 is one byte of name length, one tag byte and eight bytes of payload length. A 5-byte
  // name with 8 payload bytes adds 23, for a table of 27.
  for (const Section& s : sections) n += s.name.size() + s.payload.size() + 10;
  return n;
}

}  // namespace

std::uint64_t xxh64(std::span<const std::uint8_t> bytes) noexcept {
  return static_cast<std::uint64_t>(XXH64(bytes.data(), bytes.size(), 0));
}

void write_section_table(SectionList&& sections, std::vector<std::uint8_t>& out) {
  // Moving into a local ties the payload memory to this call, so the caller's list does not keep
  // it alive.
  SectionList list = std::move(sections);
  out.reserve(out.size() + table_size(list));
  detail::append_le<std::uint32_t>(out, static_cast<std::uint32_t>(list.size()));
  for (const Section& s : list) {
    out.push_back(static_cast<std::uint8_t>(s.name.size()));
    out.insert(out.end(), s.name.begin(), s.name.end());
    out.push_back(s.tag);
    detail::append_le<std::uint64_t>(out, s.payload.size());
  }
  for (Section& s : list) {
    out.insert(out.end(), s.payload.begin(), s.payload.end());
    // Swapping with a temporary frees the buffer, where clear() would keep its capacity. This
    // limits how long the payloads exist twice, here and in out.
    std::vector<std::uint8_t>().swap(s.payload);  // release as we go
  }
}

void write_container(std::uint32_t magic, std::uint8_t version, SectionList&& sections,
                     std::vector<std::uint8_t>& out) {
  SectionList list = std::move(sections);
  // The 13 is 4 bytes of magic, 1 of version and 8 of checksum.
  out.reserve(out.size() + 13 + table_size(list));
  const std::size_t start = out.size();
  detail::append_le<std::uint32_t>(out, magic);
  out.push_back(version);
  write_section_table(std::move(list), out);
  // Hash before appending the sum, and from start rather than 0, so that containers already in out
  // do not enter it.
  const std::uint64_t sum = xxh64(std::span<const std::uint8_t>(out).subspan(start));
  detail::append_le<std::uint64_t>(out, sum);
}

Result<std::vector<std::uint8_t>> write_compressed_container(std::uint32_t magic, std::uint8_t version,
                                                             SectionList&& sections) {
  std::vector<std::uint8_t> raw;
  write_container(magic, version, std::move(sections), raw);
  auto frame = zstd_compress(raw);
  if (!frame) return fail(std::move(frame.error()));
  // Keep the container raw when the reader's cap for this frame could not
  // hold it.
  if (static_cast<std::uint64_t>(raw.size()) > expansion_limit(frame->size())) return raw;
  return std::move(*frame);
}

Result<std::span<const std::uint8_t>> open_container(std::span<const std::uint8_t> bytes, std::uint32_t magic,
                                                     std::uint8_t version, std::string_view label) {
  // The size test comes first, since read_u32_le reads four bytes unconditionally.
  if (bytes.size() < 4 || read_u32_le(bytes.data()) != magic) {
    return fail(Error::model_format(text::cat("invalid ", label, " header")));
  }
  if (bytes.size() == 4) return fail(Error::model_format(text::cat("truncated ", label)));
  if (bytes[4] != version) {
    return fail(Error::model_format(text::cat("unsupported ", label, " version ", static_cast<unsigned>(bytes[4]))));
  }
  // At least 13 bytes are needed for body_end to be 5 or more, which keeps both the subtraction
  // and the final subspan in range.
  if (bytes.size() < 13) return fail(Error::model_format(text::cat("truncated ", label)));
  const std::size_t body_end = bytes.size() - 8;
  if (xxh64(bytes.first(body_end)) != read_u64_le(bytes.data() + body_end)) {
    return fail(Error::model_format(text::cat(label, " checksum mismatch")));
  }
  // The body borrows from bytes and must not outlive them. A 40-byte container has body_end 32 and
  // a 27-byte body.
  return bytes.subspan(5, body_end - 5);
}

void push_section_u32(SectionList& sections, std::string_view name, std::span<const std::uint32_t> values) {
  // The values are copied into the payload, but name is only a view, so its text must outlive the
  // list.
  sections.push_back(Section{name, kRequired, detail::payload_of(values)});
}

void push_section_f64(SectionList& sections, std::string_view name, std::span<const double> values) {
  sections.push_back(Section{name, kRequired, detail::payload_of(values)});
}

}  // namespace tarnvelde::model::native

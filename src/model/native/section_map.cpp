/*
 * Splits a container body into named payloads and hands them out as typed values. The body is a
 * 32-bit section count, a table of entries (name length byte, name, tag byte, 64-bit payload
 * length), then the payloads back to back in table order. parse reads the table first and cuts the
 * payloads afterwards. The map keeps views, not copies, so the body must outlive the map and each
 * text or byte view taken from it. The typed getters go through bytes(), then check the length
 * before they decode.
 */
#include "model/native/section_map.hpp"

#include <algorithm>

#include "text/cat.hpp"

namespace tarnvelde::model::native {

namespace {

Error truncated_data() { return Error::model_format("truncated data"); }

// The name points into the body. The length is as claimed by the input and is not checked until
// the payloads are cut.
struct TableEntry {
  std::string_view name;
  std::uint8_t tag;
  std::uint64_t length;
};

// Smallest table entry: name length, empty name, tag, payload length.
constexpr std::size_t kMinEntry = 1 + 1 + 8;

}  // namespace

bool is_utf8(Bytes s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    // 0xC0 and 0xC1 could only start an overlong form, and 0xF5 upwards would pass U+10FFFF.
    // These, and a continuation byte in lead position, reach the final else and are refused.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // Only the second byte needs a narrower range. After 0xE0 a byte below 0xA0 would be an
      // overlong form, and after 0xED one above 0x9F would be a surrogate. The 0xF0 and 0xF4
      // limits below likewise keep out overlong forms and values above U+10FFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Must come before the continuation bytes are read, since a sequence cut off by the end of the
    // input would be read past it.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

Error missing_section(std::string_view name) { return Error::model_format(text::cat("missing section `", name, "`")); }
Error wrong_length(std::string_view name) {
  return Error::model_format(text::cat("section `", name, "` has the wrong length"));
}
Error not_one_value(std::string_view name) {
  return Error::model_format(text::cat("section `", name, "` is not one value"));
}
Error not_whole_values(std::string_view name) {
  return Error::model_format(text::cat("section `", name, "` is not a whole number of values"));
}
Error not_utf8(std::string_view name) { return Error::model_format(text::cat("section `", name, "` is not UTF-8")); }

Result<SectionMap> SectionMap::parse(Bytes body, const KnownName& known) {
  if (body.size() < 4) return fail(truncated_data());
  const std::uint32_t count = load_le<std::uint32_t>(body.data());
  std::size_t pos = 4;

  // The count is the input's word: the reservation is bounded by what the
  // remaining bytes can hold.
  std::vector<TableEntry> table;
  // A 44-byte body that claims four billion sections reserves at most (44 - 4) / 10 = 4 entries.
  table.reserve(std::min<std::size_t>(count, (body.size() - pos) / kMinEntry));
  for (std::uint32_t i = 0; i < count; ++i) {
    // pos never passes body.size(), so the subtraction cannot wrap. Comparing with the bytes left,
    // rather than adding a length to pos, keeps the checks free of overflow.
    if (body.size() - pos < 1) return fail(truncated_data());
    const std::size_t name_len = body[pos++];
    if (body.size() - pos < name_len) return fail(truncated_data());
    const Bytes name_bytes = body.subspan(pos, name_len);
    if (!is_utf8(name_bytes)) return fail(Error::model_format("section name is not UTF-8"));
    pos += name_len;
    if (body.size() - pos < 9) return fail(truncated_data());
    const std::uint8_t tag = body[pos];
    const std::uint64_t length = load_le<std::uint64_t>(body.data() + pos + 1);
    pos += 9;
    table.push_back({std::string_view(reinterpret_cast<const char*>(name_bytes.data()), name_len), tag, length});
  }

  // pos now stands just after the table, at the first payload.
  SectionMap map;
  map.entries_.reserve(table.size());
  for (const TableEntry& e : table) {
    // Compared in 64 bits before the casts below, so a length that passes is known to fit
    // std::size_t.
    if (e.length > body.size() - pos) return fail(truncated_data());
    const Bytes payload = body.subspan(pos, static_cast<std::size_t>(e.length));
    pos += static_cast<std::size_t>(e.length);
    // pos has already moved past the payload, so an unknown section with an even tag is simply
    // skipped. An odd tag marks a section the reader must understand. The tag of a known section
    // is not looked at, and duplicates are noticed among known names only.
    if (known(e.name)) {
      if (!map.entries_.emplace(e.name, payload).second) {
        return fail(Error::model_format(text::cat("section `", e.name, "` appears twice")));
      }
    } else if ((e.tag & 1) != 0) {
      return fail(Error::model_format(
          text::cat("the data needs section `", e.name, "`, which this version cannot read")));
    }
  }
  map.remainder_ = body.subspan(pos);
  return map;
}

Status SectionMap::expect_no_remainder() const {
  if (remainder_.empty()) return {};
  return fail(Error::model_format(text::cat(remainder_.size(), " unexpected bytes after the last section")));
}

std::optional<Bytes> SectionMap::find(std::string_view name) const {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

Result<Bytes> SectionMap::bytes(std::string_view name) const {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return fail(missing_section(name));
  return it->second;
}

// The view borrows the payload and is not null-terminated by anything here. An empty payload is
// valid text.
Result<std::string_view> SectionMap::text(std::string_view name) const {
  auto b = bytes(name);
  if (!b) return fail(std::move(b.error()));
  if (!is_utf8(*b)) return fail(not_utf8(name));
  return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
}

Result<std::uint64_t> SectionMap::u64_value(std::string_view name) const {
  auto b = bytes(name);
  if (!b) return fail(std::move(b.error()));
  if (b->size() != 8) return fail(not_one_value(name));
  return load_le<std::uint64_t>(b->data());
}

Result<double> SectionMap::f64_value(std::string_view name) const {
  auto b = bytes(name);
  if (!b) return fail(std::move(b.error()));
  if (b->size() != 8) return fail(not_one_value(name));
  return load_le<double>(b->data());
}

// n can come from the input itself, so the product is checked for overflow. With n = 2^62 and
// width 4 it would wrap to 0 and match an empty payload.
Result<Bytes> SectionMap::payload_exact(std::string_view name, std::uint64_t n, std::size_t width) const {
  auto b = bytes(name);
  if (!b) return fail(std::move(b.error()));
  std::uint64_t want = 0;
  if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(width), &want) || b->size() != want) {
    return fail(wrong_length(name));
  }
  return *b;
}

// width must not be zero. An empty payload passes and gives an array of no values.
Result<Bytes> SectionMap::payload_whole(std::string_view name, std::size_t width) const {
  auto b = bytes(name);
  if (!b) return fail(std::move(b.error()));
  if (b->size() % width != 0) return fail(not_whole_values(name));
  return *b;
}

Result<Bytes> SectionMap::u8_array_exact(std::string_view name, std::uint64_t n) const {
  return payload_exact(name, n, 1);
}

namespace {

template <class T>
Result<std::vector<T>> exact_values(const SectionMap& map, std::string_view name, std::uint64_t n) {
  auto b = map.payload_exact(name, n, sizeof(T));
  if (!b) return fail(std::move(b.error()));
  return decode_values<T>(*b);
}

template <class T>
Result<std::vector<T>> whole_values(const SectionMap& map, std::string_view name) {
  auto b = map.payload_whole(name, sizeof(T));
  if (!b) return fail(std::move(b.error()));
  return decode_values<T>(*b);
}

}  // namespace

Result<std::vector<std::uint32_t>> SectionMap::u32_array_exact(std::string_view name, std::uint64_t n) const {
  return exact_values<std::uint32_t>(*this, name, n);
}
Result<std::vector<float>> SectionMap::f32_array_exact(std::string_view name, std::uint64_t n) const {
  return exact_values<float>(*this, name, n);
}
Result<std::vector<double>> SectionMap::f64_array_exact(std::string_view name, std::uint64_t n) const {
  return exact_values<double>(*this, name, n);
}
Result<std::vector<std::uint32_t>> SectionMap::u32_array(std::string_view name) const {
  return whole_values<std::uint32_t>(*this, name);
}
Result<std::vector<float>> SectionMap::f32_array(std::string_view name) const {
  return whole_values<float>(*this, name);
}
Result<std::vector<double>> SectionMap::f64_array(std::string_view name) const {
  return whole_values<double>(*this, name);
}
Result<std::vector<std::uint64_t>> SectionMap::u64_array(std::string_view name) const {
  return whole_values<std::uint64_t>(*this, name);
}

}  // namespace tarnvelde::model::native

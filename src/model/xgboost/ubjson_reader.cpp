// UBJSON reader: bytes into the value tree, and from there into a model.
//
// Besides what our writer emits, the reader takes uncounted and counted
// containers of both kinds, typed arrays and typed objects, and the markers
// U, C, H and N (no-op, skipped wherever a value, a key or an end may start).
// Every failure names the byte position where reading stood:
// "UBJSON at byte {pos}: {message}".
//
// Limits: containers nest at most 128 levels (the top-level one is level 0);
// a count must fit in the bytes that remain (count x element size, without
// overflow) before anything is reserved for it. A repeated key keeps its
// first value.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "model/xgboost/ubjson.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"
#include "text/utf8.hpp"

namespace tarnvelde::model::ubjson {

namespace {

constexpr std::size_t kMaxDepth = 128;

// Untyped counted arrays reserve at most this many elements up front: their
// elements may open nested containers before consuming the bytes the count
// was checked against, so reserving the whole count at every level would
// multiply the input size by the nesting depth.
constexpr std::uint64_t kUntypedReserveCap = 1024;

std::string hex_byte(std::uint8_t b) {
  constexpr char digits[] = "0123456789abcdef";
  return std::string{digits[b >> 4], digits[b & 15]};
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : in_(bytes) {}

  std::size_t pos() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return in_.size() - pos_; }
  bool at_end() const noexcept { return pos_ >= in_.size(); }
  std::uint8_t peek() const noexcept { return in_[pos_]; }
  std::uint8_t take() noexcept { return in_[pos_++]; }
  const std::uint8_t* here() const noexcept { return in_.data() + pos_; }
  void advance(std::size_t n) noexcept { pos_ += n; }

  void skip_noops() noexcept {
    while (pos_ < in_.size() && in_[pos_] == 'N') ++pos_;
  }

  Error error(std::string_view message) const { return error_at(pos_, message); }
  static Error error_at(std::size_t pos, std::string_view message) {
    return Error::model_format(text::cat("UBJSON at byte ", pos, ": ", message));
  }

  // Fails unless `n` bytes remain (reported at the start of the payload).
  Status need(std::size_t n) const {
    if (remaining() < n) return fail(error(text::cat("needs ", n, " bytes, only ", remaining(), " remain")));
    return {};
  }

  // A marker byte, or "unexpected end of input".
  Result<std::uint8_t> marker() {
    if (at_end()) return fail(error("unexpected end of input"));
    return take();
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

template <class U>
U load_be(const std::uint8_t* p) noexcept {
  U v = 0;
  for (std::size_t k = 0; k < sizeof(U); ++k) v = static_cast<U>((v << 8) | p[k]);
  return v;
}

// Payload size of a typed-container element marker; 0 for a marker that is
// not accepted there.
std::size_t element_size(std::uint8_t m) {
  switch (m) {
    case 'C':
    case 'U':
    case 'i': return 1;
    case 'I': return 2;
    case 'l':
    case 'd': return 4;
    case 'L':
    case 'D': return 8;
    default: return 0;
  }
}

Result<json::Value> read_value(Reader& r, std::uint8_t marker, std::size_t depth);

// For i, U, I, l, L: the payload as a signed 64-bit integer. For any other
// marker none, with nothing read. Fails only when bytes are missing.
Result<std::optional<std::int64_t>> read_integer(Reader& r, std::uint8_t marker) {
  switch (marker) {
    case 'i':
      if (auto ok = r.need(1); !ok) return fail(std::move(ok.error()));
      return static_cast<std::int64_t>(static_cast<std::int8_t>(r.take()));
    case 'U':
      if (r.at_end()) return fail(r.error("unexpected end of input"));
      return static_cast<std::int64_t>(r.take());
    case 'I': {
      if (auto ok = r.need(2); !ok) return fail(std::move(ok.error()));
      const auto v = static_cast<std::int16_t>(load_be<std::uint16_t>(r.here()));
      r.advance(2);
      return static_cast<std::int64_t>(v);
    }
    case 'l': {
      if (auto ok = r.need(4); !ok) return fail(std::move(ok.error()));
      const auto v = static_cast<std::int32_t>(load_be<std::uint32_t>(r.here()));
      r.advance(4);
      return static_cast<std::int64_t>(v);
    }
    case 'L': {
      if (auto ok = r.need(8); !ok) return fail(std::move(ok.error()));
      const auto v = static_cast<std::int64_t>(load_be<std::uint64_t>(r.here()));
      r.advance(8);
      return v;
    }
    default:
      return std::optional<std::int64_t>{};
  }
}

// A length prefix: an integer marker and its payload, not negative.
Result<std::uint64_t> read_length(Reader& r) {
  auto m = r.marker();
  if (!m) return fail(std::move(m.error()));
  auto v = read_integer(r, *m);
  if (!v) return fail(std::move(v.error()));
  if (!*v) return fail(r.error(text::cat("length must be an integer, found marker 0x", hex_byte(*m))));
  if (**v < 0) return fail(r.error(text::cat("negative length ", **v)));
  return static_cast<std::uint64_t>(**v);
}

// A length prefix and that many bytes of UTF-8 (a string body or a key).
Result<std::string> read_text(Reader& r) {
  auto n = read_length(r);
  if (!n) return fail(std::move(n.error()));
  if (r.remaining() < *n) {
    return fail(r.error(text::cat("needs ", *n, " bytes, only ", r.remaining(), " remain")));
  }
  const std::string_view bytes(reinterpret_cast<const char*>(r.here()), static_cast<std::size_t>(*n));
  r.advance(bytes.size());
  if (const auto bad = text::check_utf8(bytes)) {
    return fail(r.error(text::cat("string is not UTF-8: ", bad->to_string())));
  }
  return std::string(bytes);
}

Result<json::Value> finite(Reader& r, double d) {
  if (!std::isfinite(d)) {
    return fail(r.error(text::cat("non-finite number ", text::format_f64(d), " has no JSON representation")));
  }
  return json::Value(d);
}

// The bare payloads of a typed array, whose bytes are known to be present.
Status read_typed_elements(Reader& r, std::uint8_t type, std::size_t n, json::Array& items) {
  const std::uint8_t* p = r.here();
  switch (type) {
    case 'C':
    case 'U':
      for (std::size_t k = 0; k < n; ++k) items.emplace_back(static_cast<std::uint64_t>(p[k]));
      break;
    case 'i':
      for (std::size_t k = 0; k < n; ++k) items.emplace_back(static_cast<std::int64_t>(static_cast<std::int8_t>(p[k])));
      break;
    case 'I':
      for (std::size_t k = 0; k < n; ++k) {
        items.emplace_back(static_cast<std::int64_t>(static_cast<std::int16_t>(load_be<std::uint16_t>(p + 2 * k))));
      }
      break;
    case 'l':
      for (std::size_t k = 0; k < n; ++k) {
        items.emplace_back(static_cast<std::int64_t>(static_cast<std::int32_t>(load_be<std::uint32_t>(p + 4 * k))));
      }
      break;
    case 'L':
      for (std::size_t k = 0; k < n; ++k) {
        items.emplace_back(static_cast<std::int64_t>(load_be<std::uint64_t>(p + 8 * k)));
      }
      break;
    case 'd':
      for (std::size_t k = 0; k < n; ++k) {
        const double d = static_cast<double>(std::bit_cast<float>(load_be<std::uint32_t>(p + 4 * k)));
        if (!std::isfinite(d)) {
          r.advance(4 * (k + 1));
          return fail(r.error(text::cat("non-finite number ", text::format_f64(d), " has no JSON representation")));
        }
        items.emplace_back(d);
      }
      break;
    case 'D':
      for (std::size_t k = 0; k < n; ++k) {
        const double d = std::bit_cast<double>(load_be<std::uint64_t>(p + 8 * k));
        if (!std::isfinite(d)) {
          r.advance(8 * (k + 1));
          return fail(r.error(text::cat("non-finite number ", text::format_f64(d), " has no JSON representation")));
        }
        items.emplace_back(d);
      }
      break;
    default:
      break;
  }
  r.advance(n * element_size(type));
  return {};
}

// A container, with the reader just past its [ or {.
Result<json::Value> read_container(Reader& r, std::size_t depth, bool object) {
  if (depth >= kMaxDepth) return fail(r.error(text::cat("containers nest deeper than ", kMaxDepth)));

  std::uint8_t type = 0;  // element marker of a typed container
  std::size_t payload = 1;
  if (!r.at_end() && r.peek() == '$') {
    r.advance(1);
    auto m = r.marker();
    if (!m) return fail(std::move(m.error()));
    type = *m;
    payload = element_size(type);
    if (payload == 0) {
      return fail(r.error(text::cat("unsupported typed-container element marker 0x", hex_byte(type))));
    }
    if (r.at_end() || r.peek() != '#') return fail(r.error("typed container without a `#` count"));
  }

  std::optional<std::uint64_t> count;
  if (!r.at_end() && r.peek() == '#') {
    r.advance(1);
    auto n = read_length(r);
    if (!n) return fail(std::move(n.error()));
    if (*n > r.remaining() / payload) {
      return fail(r.error(text::cat("count ", *n, " exceeds the ", r.remaining(), " remaining bytes")));
    }
    count = *n;
  }

  // One element or member value: the bare payload of a typed container, else
  // a marker (no-ops before it skipped) and its value.
  auto element = [&]() -> Result<json::Value> {
    if (type != 0) return read_value(r, type, depth + 1);
    r.skip_noops();
    auto m = r.marker();
    if (!m) return fail(std::move(m.error()));
    return read_value(r, *m, depth + 1);
  };

  if (!object) {
    json::Array items;
    if (count && type != 0) {
      items.reserve(static_cast<std::size_t>(*count));
      if (auto ok = read_typed_elements(r, type, static_cast<std::size_t>(*count), items); !ok) {
        return fail(std::move(ok.error()));
      }
    } else if (count) {
      items.reserve(static_cast<std::size_t>(std::min(*count, kUntypedReserveCap)));
      for (std::uint64_t k = 0; k < *count; ++k) {
        auto v = element();
        if (!v) return fail(std::move(v.error()));
        items.push_back(std::move(*v));
      }
    } else {
      for (;;) {
        r.skip_noops();
        if (r.at_end()) return fail(r.error("unexpected end of input"));
        if (r.peek() == ']') {
          r.advance(1);
          break;
        }
        auto v = element();
        if (!v) return fail(std::move(v.error()));
        items.push_back(std::move(*v));
      }
    }
    return json::Value(std::move(items));
  }

  json::Object members;
  auto member = [&]() -> Status {
    r.skip_noops();
    auto key = read_text(r);
    if (!key) return fail(std::move(key.error()));
    auto v = element();
    if (!v) return fail(std::move(v.error()));
    members.try_emplace(std::move(*key), std::move(*v));  // a repeated key keeps its first value
    return {};
  };
  if (count) {
    for (std::uint64_t k = 0; k < *count; ++k) {
      if (auto ok = member(); !ok) return fail(std::move(ok.error()));
    }
  } else {
    for (;;) {
      r.skip_noops();
      if (r.at_end()) return fail(r.error("unexpected end of input"));
      if (r.peek() == '}') {
        r.advance(1);
        break;
      }
      if (auto ok = member(); !ok) return fail(std::move(ok.error()));
    }
  }
  return json::Value(std::move(members));
}

// The value of `marker`, which has been consumed.
Result<json::Value> read_value(Reader& r, std::uint8_t marker, std::size_t depth) {
  switch (marker) {
    case 'Z': return json::Value(nullptr);
    case 'T': return json::Value(true);
    case 'F': return json::Value(false);
    case 'C':
      if (r.at_end()) return fail(r.error("unexpected end of input"));
      return json::Value(static_cast<std::uint64_t>(r.take()));
    case 'i':
    case 'U':
    case 'I':
    case 'l':
    case 'L': {
      auto v = read_integer(r, marker);
      if (!v) return fail(std::move(v.error()));
      return json::Value(**v);
    }
    case 'd': {
      if (auto ok = r.need(4); !ok) return fail(std::move(ok.error()));
      const float f = std::bit_cast<float>(load_be<std::uint32_t>(r.here()));
      r.advance(4);
      return finite(r, static_cast<double>(f));
    }
    case 'D': {
      if (auto ok = r.need(8); !ok) return fail(std::move(ok.error()));
      const double d = std::bit_cast<double>(load_be<std::uint64_t>(r.here()));
      r.advance(8);
      return finite(r, d);
    }
    case 'S': {
      auto s = read_text(r);
      if (!s) return fail(std::move(s.error()));
      return json::Value(std::move(*s));
    }
    case 'H': {
      auto s = read_text(r);
      if (!s) return fail(std::move(s.error()));
      std::optional<json::Value> n = json::parse_number_literal(*s);
      if (!n) return fail(r.error(text::cat("invalid high-precision number ", *s)));
      return std::move(*n);
    }
    case '[': return read_container(r, depth, false);
    case '{': return read_container(r, depth, true);
    default: return fail(r.error(text::cat("unknown marker 0x", hex_byte(marker))));
  }
}

}  // namespace

Result<json::Value> read_document(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  r.skip_noops();
  if (r.at_end()) return fail(r.error("unexpected end of input"));
  const std::uint8_t m = r.take();
  auto v = read_value(r, m, 0);
  if (!v) return v;
  r.skip_noops();
  if (!r.at_end()) return fail(r.error("trailing bytes after the top-level value"));
  return v;
}

Result<BoostedModel> parse(std::span<const std::uint8_t> bytes) {
  auto doc = read_document(bytes);
  if (!doc) return fail(std::move(doc.error()));
  return BoostedModel::from_xgboost(*doc);
}

}  // namespace tarnvelde::model::ubjson

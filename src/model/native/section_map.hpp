#pragma once
// The reader's view of a section table: name -> payload, both borrowed from
// the container body, holding only the names the reader knows, and the typed
// getters through which readers take values out of sections.
//
// Every getter fails on an absent name with "missing section `{}`"; the
// length rules and their texts:
//   text                       valid UTF-8        "section `{}` is not UTF-8"
//   u64_value, f64_value       exactly 8 bytes    "section `{}` is not one value"
//   *_array_exact(name, n)     exactly n values   "section `{}` has the wrong length"
//   *_array(name)              whole values       "section `{}` is not a whole number of values"
// Array getters copy the payload into a new vector (little-endian values).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error/error.hpp"

namespace tarnvelde::model::native {

using Bytes = std::span<const std::uint8_t>;

// Whether the bytes are well-formed UTF-8.
bool is_utf8(Bytes bytes) noexcept;

Error missing_section(std::string_view name);
Error wrong_length(std::string_view name);
Error not_one_value(std::string_view name);
Error not_whole_values(std::string_view name);
Error not_utf8(std::string_view name);

class SectionMap {
 public:
  using KnownName = std::function<bool(std::string_view)>;

  // Reads the whole table, then walks the payloads in table order. Errors:
  // "truncated data", "section name is not UTF-8", "section `{}` appears
  // twice", "the data needs section `{}`, which this version cannot read".
  static Result<SectionMap> parse(Bytes body, const KnownName& known);

  // The bytes after the last payload.
  Bytes remainder() const noexcept { return remainder_; }
  // "{} unexpected bytes after the last section" unless the remainder is empty.
  Status expect_no_remainder() const;

  // The payload of a known section, or nothing (the plain lookup of optional
  // sections).
  std::optional<Bytes> find(std::string_view name) const;
  bool contains(std::string_view name) const { return entries_.contains(name); }
  std::size_t size() const noexcept { return entries_.size(); }

  Result<Bytes> bytes(std::string_view name) const;
  Result<std::string_view> text(std::string_view name) const;
  Result<std::uint64_t> u64_value(std::string_view name) const;
  Result<double> f64_value(std::string_view name) const;
  Result<Bytes> u8_array_exact(std::string_view name, std::uint64_t n) const;
  Result<std::vector<std::uint32_t>> u32_array_exact(std::string_view name, std::uint64_t n) const;
  Result<std::vector<float>> f32_array_exact(std::string_view name, std::uint64_t n) const;
  Result<std::vector<double>> f64_array_exact(std::string_view name, std::uint64_t n) const;
  Result<std::vector<std::uint32_t>> u32_array(std::string_view name) const;
  Result<std::vector<float>> f32_array(std::string_view name) const;
  Result<std::vector<double>> f64_array(std::string_view name) const;
  Result<std::vector<std::uint64_t>> u64_array(std::string_view name) const;

  // The payload of exactly n values of `width` bytes, borrowed (the exact
  // getters' rule and messages, without the copy).
  Result<Bytes> payload_exact(std::string_view name, std::uint64_t n, std::size_t width) const;
  // The payload of a whole number of `width`-byte values, borrowed.
  Result<Bytes> payload_whole(std::string_view name, std::size_t width) const;

 private:
  std::unordered_map<std::string_view, Bytes> entries_;
  Bytes remainder_;
};

// Little-endian values of a payload whose length is a multiple of the width.
template <class T>
std::vector<T> decode_values(Bytes payload);

// One little-endian value at p.
template <class T>
T load_le(const std::uint8_t* p) noexcept;

}  // namespace tarnvelde::model::native

#include "model/native/section_map_inl.hpp"

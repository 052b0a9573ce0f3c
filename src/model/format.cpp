/*
 * Names the model formats, guesses one from raw bytes, and dispatches loading and saving by
 * format. Detection tries a four-byte magic, then a leading `tree` line, then the byte after an
 * opening brace, and last a walk over the top-level JSON keys. Loading does not detect anything
 * itself, so a caller without a known format has to run detection first. Both XGBoost forms are
 * saved from the same intermediate document and differ only in how it is serialized.
 */
#include "model/format.hpp"

#include <cstring>
#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "model/unchecked.hpp"
#include "model/xgboost/ubjson.hpp"
#include "text/cat.hpp"
#include "text/utf8.hpp"

namespace tarnvelde::model {

namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool is_detect_space(std::uint8_t c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Assembles the value byte by byte, so it depends on neither the alignment of `p` nor the host's
// byte order; four bytes must be readable.
std::uint32_t le32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

constexpr std::uint32_t kZstdMagic = 0xFD2FB528u;
constexpr std::uint32_t kNativeMagic = 0x004D5654u;  // "TVM\0"
constexpr std::uint32_t kLegacyMagic = 0x00575844u;  // "DXW\0"

// Whether "learner" is a key of the top-level object. Reading stops at the
// first syntax error, which leaves the answer to the byte search.
std::optional<bool> top_level_learner_key(std::string_view text) {
  // True and false are firm answers; nullopt means that the text could not be walked far enough to
  // tell.
  json::Reader r(text);
  if (r.peek() != '{') return std::nullopt;
  auto obj = r.begin_object();
  if (!obj) return std::nullopt;
  for (;;) {
    auto key = obj->next_key();
    if (!key) return std::nullopt;
    // An empty key marks the end of the object: all its keys have been seen and none matched.
    if (!*key) return false;
    if (**key == "learner") return true;
    // The whole value is stepped over, so nested keys are not compared: `{"a":{"learner":1}}`
    // gives false.
    if (!obj->colon() || !r.skip_value()) return std::nullopt;
  }
}

// The UTF-8 check of the text formats.
Status require_utf8(std::string_view text, ModelFormat f) {
  if (auto bad = text::check_utf8(text)) {
    return fail(Error::model_format(text::cat(debug_name(f), " model is not UTF-8: ", bad->to_string())));
  }
  return {};
}

Result<BoostedModel> load_own_json(std::string_view text) {
  json::Reader r(text);
  auto stored = UncheckedBoostedModel::deserialize(r);
  if (!stored) return fail(Error::json(std::move(stored.error())));
  // Text left over after the document is an error, found before the model is built.
  if (auto end = r.end(); !end) return fail(Error::json(std::move(end.error())));
  return BoostedModel::from_unchecked(std::move(*stored));
}

std::vector<std::uint8_t> to_bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

std::string_view debug_name(ModelFormat format) noexcept {
  switch (format) {
    case ModelFormat::Binary: return "Binary";
    case ModelFormat::Json: return "Json";
    case ModelFormat::XgboostJson: return "XgboostJson";
    case ModelFormat::XgboostUbjson: return "XgboostUbjson";
    case ModelFormat::LightgbmText: return "LightgbmText";
  }
  // Reached only by a value outside the enumerators, such as the 255 that stands for an undetected
  // format.
  return "Unknown";
}

std::string_view python_name(ModelFormat format) noexcept {
  switch (format) {
    case ModelFormat::Binary: return "binary";
    case ModelFormat::Json: return "json";
    case ModelFormat::XgboostJson: return "xgboost-json";
    case ModelFormat::XgboostUbjson: return "xgboost-ubjson";
    case ModelFormat::LightgbmText: return "lightgbm";
  }
  return "unknown";
}

bool contains_learner_key(std::span<const std::uint8_t> bytes) noexcept {
  static constexpr char kKey[] = "\"learner\"";
  // Nine bytes: both quotes count and the terminator does not, so a longer key such as
  // `"learner_x"` does not match.
  constexpr std::size_t kLen = sizeof(kKey) - 1;
  if (bytes.size() < kLen) return false;
  for (std::size_t i = 0; i + kLen <= bytes.size(); ++i) {
    if (bytes[i] == '"' && std::memcmp(bytes.data() + i, kKey, kLen) == 0) return true;
  }
  return false;
}

std::optional<ModelFormat> sniff_model_format(std::span<const std::uint8_t> bytes) noexcept {
  const std::size_t n = bytes.size();
  if (n == 0) return std::nullopt;
  // The magics are tested at byte 0, before any whitespace is skipped. Input shorter than four
  // bytes goes straight to the text tests.
  if (n >= 4) {
    const std::uint32_t magic = le32(bytes.data());
    if (magic == kZstdMagic || magic == kNativeMagic || magic == kLegacyMagic) return ModelFormat::Binary;
  }
  std::size_t start = 0;
  while (start < n && is_detect_space(bytes[start])) ++start;
  if (start == n) return std::nullopt;
  // The line end is part of the test, so text starting with `tree=0` is not taken for LightGBM.
  if (n - start >= 5 && std::memcmp(bytes.data() + start, "tree", 4) == 0 &&
      (bytes[start + 4] == '\n' || bytes[start + 4] == '\r')) {
    return ModelFormat::LightgbmText;
  }
  if (bytes[start] != '{' || start + 1 == n) return std::nullopt;
  const std::uint8_t next = bytes[start + 1];
  // UBJSON has a type, count or length marker right after the brace, where JSON has whitespace, a
  // quote or the closing brace. The length of 8 leaves out the literal's terminator, so a zero
  // byte does not match.
  if (std::memchr("#$ILNUil", next, 8) != nullptr) return ModelFormat::XgboostUbjson;
  std::size_t i = start + 1;
  while (i < n && is_detect_space(bytes[i])) ++i;
  if (i == n) return std::nullopt;
  // A JSON object can only go on with a key or its end. `{}` passes here, has no "learner" key and
  // so comes out as Json.
  if (bytes[i] != '"' && bytes[i] != '}') return std::nullopt;
  // XGBoost documents hold "learner" as a key of their top-level object; our
  // own documents never do. The byte search decides only for text the JSON
  // reader cannot walk, so a string value holding "learner" (a custom
  // objective's name, say) leaves an own document an own document.
  try {
    // The function is noexcept, so an exception leaving this scan would end the program.
    if (auto top = top_level_learner_key(as_text(bytes))) return *top ? ModelFormat::XgboostJson : ModelFormat::Json;
  } catch (...) {
    // Out of memory while scanning: fall back to the byte search.
  }
  return contains_learner_key(bytes) ? ModelFormat::XgboostJson : ModelFormat::Json;
}

Result<BoostedModel> BoostedModel::load(std::span<const std::uint8_t> bytes, ModelFormat format) {
  switch (format) {
    case ModelFormat::Binary:
      return decode_native_model(bytes);
    case ModelFormat::Json:
      return load_own_json(as_text(bytes));
    case ModelFormat::XgboostJson: {
      const std::string_view text = as_text(bytes);
      // Checked before parsing, so that bad bytes are reported as a model format error and not as
      // a JSON one.
      if (auto ok = require_utf8(text, format); !ok) return fail(std::move(ok.error()));
      auto doc = json::parse(text);
      if (!doc) return fail(Error::json(std::move(doc.error())));
      return BoostedModel::from_xgboost(*doc);
    }
    case ModelFormat::XgboostUbjson:
      return ubjson::parse(bytes);
    case ModelFormat::LightgbmText: {
      const std::string_view text = as_text(bytes);
      if (auto ok = require_utf8(text, format); !ok) return fail(std::move(ok.error()));
      return BoostedModel::from_lightgbm(text);
    }
  }
  return fail(Error::model_format("unknown model format"));
}

Result<std::vector<std::uint8_t>> BoostedModel::save(ModelFormat format) const {
  switch (format) {
    case ModelFormat::Binary:
      return encode_native_model(*this);
    case ModelFormat::Json: {
      std::string out;
      json::Writer w(out, json::Writer::Layout::Pretty);
      to_json(w);
      return to_bytes(out);
    }
    case ModelFormat::XgboostJson: {
      auto doc = to_xgboost();
      if (!doc) return fail(std::move(doc.error()));
      return to_bytes(json::to_pretty(*doc));
    }
    case ModelFormat::XgboostUbjson: {
      auto doc = to_xgboost();
      if (!doc) return fail(std::move(doc.error()));
      std::vector<std::uint8_t> out;
      // On failure the partly filled buffer is dropped, and the caller gets only the error.
      if (auto ok = ubjson::write_value(*doc, out, &xgboost::xgboost_array_type); !ok) {
        return fail(std::move(ok.error()));
      }
      return out;
    }
    case ModelFormat::LightgbmText:
      return fail(Error::invalid_parameter(
          "format", "LightGBM text is an import-only format: LightGBM models load, but do not save"));
  }
  return fail(Error::model_format("unknown model format"));
}

}  // namespace tarnvelde::model

/*
 * Turns the Python format and data arguments into core values; each function returns false with a
 * Python error set on failure. Both parsers share one exact-match step, which knows nothing of
 * "auto", so only the decoding path accepts that word and settles it by sniffing. A decode call
 * must run bytes_arg first, since the sniffing needs its view.
 */
#include "generative_format.hpp"

#include <string>

#include "json/record.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "text/cat.hpp"

namespace tarnvelde::py {

namespace {

bool format_of_name(std::string_view name, diffusion::GenerativeFormat& out) {
  if (name == "binary") {
    out = diffusion::GenerativeFormat::Binary;
    return true;
  }
  if (name == "json") {
    out = diffusion::GenerativeFormat::Json;
    return true;
  }
  raise_value_error(text::cat("unknown model format ", json::quoted_literal(name), "; expected \"binary\" or \"json\""));
  return false;
}

}  // namespace

bool parse_generative_format(PyObject* obj, const char* name, diffusion::GenerativeFormat& out) {
  std::string text;
  if (!extract_str(obj, name, text)) return false;
  return format_of_name(text, out);
}

bool decode_format_arg(PyObject* obj, const char* name, std::span<const std::uint8_t> bytes,
                       diffusion::GenerativeFormat& out) {
  std::string text;
  if (!extract_str(obj, name, text)) return false;
  if (text != "auto") return format_of_name(text, out);
  const auto sniffed = diffusion::sniff_generative_format(bytes);
  if (!sniffed) {
    model_format_error_lazy(std::string(diffusion::kUnrecognizedGenerativeFormat)).raise();
    return false;
  }
  out = *sniffed;
  return true;
}

bool bytes_arg(PyObject* obj, const char* name, std::span<const std::uint8_t>& out) {
  if (!PyBytes_Check(obj)) {
    raise_downcast_error(obj, "PyBytes");
    note_while_processing(name);
    return false;
  }
  // Nothing is copied. A bytes object is immutable, so the view can still be read after the lock
  // is released.
  out = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj)),
                                      static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
  return true;
}

}  // namespace tarnvelde::py

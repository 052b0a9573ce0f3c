#pragma once
// The format argument of the generative-model classes (DiffusionModel,
// ForestModel): "binary" or "json" for encode, and also "auto" for decode,
// resolved from the bytes with the lock held.

#include <cstdint>
#include <span>

#include "diffusion/format.hpp"
#include "py/ref.hpp"

namespace tarnvelde::py {

// A str argument naming a format, matched exactly; ValueError
// 'unknown model format "{}"; expected "binary" or "json"' for any other
// text ("auto" included); the conversion TypeError with the note for a
// value that is no str.
bool parse_generative_format(PyObject* obj, const char* name, diffusion::GenerativeFormat& out);

// The format of a decode call: "auto" is sniffed from `bytes`
// (ModelFormatError when they match neither form), any other text goes
// through parse_generative_format.
bool decode_format_arg(PyObject* obj, const char* name, std::span<const std::uint8_t> bytes,
                       diffusion::GenerativeFormat& out);

// The bytes of a `data` argument that must be a bytes object (or subclass);
// TypeError with the note otherwise. The view lives as long as `obj`.
bool bytes_arg(PyObject* obj, const char* name, std::span<const std::uint8_t>& out);

}  // namespace tarnvelde::py

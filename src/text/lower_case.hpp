#pragma once
// Unicode lower case of valid UTF-8 text by the simple (one code point to one
// code point) mapping, for the scripts adapter and device names are written
// in: ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and fullwidth Latin.
// Other code points are kept as they are.

#include <string>
#include <string_view>

namespace tarnvelde::text {

// `utf8` must be valid UTF-8 (text/utf8.hpp checks it).
std::string lower_case_utf8(std::string_view utf8);

}  // namespace tarnvelde::text

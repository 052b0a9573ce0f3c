#pragma once
// The two functions every fuzz target defines, and its name; tests/fuzz/driver.cpp supplies
// main(), the mutations and the crash files.

#include <cstdint>
#include <span>
#include <vector>

namespace tarnvelde::fuzz {

// The target's name, as in fuzz_<name>: the executable's generated name file
// defines it (tests/fuzz/CMakeLists.txt).
extern const char kTargetName[];

// Documents our own writers produce, made in-process; the starting corpus.
std::vector<std::vector<std::uint8_t>> seeds();

// Decodes one input. Errors are fine; crashes, undefined behaviour, leaks and
// hangs are not.
void run_one(std::span<const std::uint8_t> data);

}  // namespace tarnvelde::fuzz

#pragma once
// The first error the device reported outside any error scope, kept for the
// life of the process behind its own mutex.

#include <optional>
#include <string>
#include <string_view>

namespace tarnvelde::backend::gpu {

enum class UncapturedErrorKind { OutOfMemory, Validation, Internal, Other };

// Keeps the first error: "Out of Memory" for an out-of-memory error, else
// the error's description. Later errors are dropped. Never fails.
void record_uncaptured_gpu_error(UncapturedErrorKind kind, std::string_view description) noexcept;

// The kept text, if any (left in place).
std::optional<std::string> first_device_error();

}  // namespace tarnvelde::backend::gpu

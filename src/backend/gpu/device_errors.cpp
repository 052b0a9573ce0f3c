#include "backend/gpu/device_errors.hpp"

#include <mutex>

namespace tarnvelde::backend::gpu {
namespace {

struct FirstError {
  std::mutex mutex;
  bool set = false;
  std::string text;
};

FirstError& first_error() {
  static FirstError* slot = new FirstError;  // never destroyed: handlers may run at exit
  return *slot;
}

}  // namespace

void record_uncaptured_gpu_error(UncapturedErrorKind kind, std::string_view description) noexcept {
  FirstError& slot = first_error();
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (slot.set) return;
  slot.set = true;
  try {
    slot.text = kind == UncapturedErrorKind::OutOfMemory ? std::string("Out of Memory")
                                                         : std::string(description);
  } catch (...) {
    // No memory for the description: the device still counts as failed.
    slot.text = {};
  }
}

std::optional<std::string> first_device_error() {
  FirstError& slot = first_error();
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (!slot.set) return std::nullopt;
  return slot.text;
}

}  // namespace tarnvelde::backend::gpu

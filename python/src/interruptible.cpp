// The pending exception of a long call and the stop signal of its flag.

#include "interruptible.hpp"

namespace tarnvelde::py {

PyObject* PendingError::raise() {
  if (auto* err = std::get_if<LazyErr>(&v_)) return err->raise();
  return restore_current_exception(std::move(std::get<Ref>(v_)));
}

util::StopSignal stop_signal_of(const StopFlag& flag) noexcept {
  return util::StopSignal([](const void* p) noexcept { return static_cast<const StopFlag*>(p)->is_set(); }, &flag);
}

}  // namespace tarnvelde::py

#include "py/ref.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace tarnvelde::py {

namespace {

std::mutex g_pending_mutex;
// Guarded by g_pending_mutex. Never destroyed: a core thread may still queue
// a release while the process exits.
std::vector<PyObject*>& g_pending = *new std::vector<PyObject*>;
std::atomic<bool> g_any_pending{false};

}  // namespace

void park_for_good() noexcept {
  for (;;) ::pause();
}

TARNVELDE_CATCHES_FORCED_UNWIND void restore_thread(PyThreadState* state, ParkHook hook) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    if (hook.run) hook.run(hook.ctx);
    park_for_good();
  }
}

TARNVELDE_CATCHES_FORCED_UNWIND PyGILState_STATE ensure_gil_state() noexcept {
  try {
    return PyGILState_Ensure();
  } catch (abi::__forced_unwind&) {
    park_for_good();
  }
}

void defer_decref(PyObject* obj) noexcept {
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  try {
    g_pending.push_back(obj);
  } catch (...) {
    // Out of memory while queueing: leaking one reference is the only safe
    // outcome without the interpreter lock.
    return;
  }
  g_any_pending.store(true, std::memory_order_release);
}

void apply_deferred_decrefs() noexcept {
  if (!g_any_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard<std::mutex> lock(g_pending_mutex);
    batch.swap(g_pending);
    g_any_pending.store(false, std::memory_order_release);
  }
  for (PyObject* o : batch) Py_DECREF(o);
}

}  // namespace tarnvelde::py

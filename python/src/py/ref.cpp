#include "py/ref.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "util/process_object.hpp"

namespace tarnvelde::py {

namespace {

struct PendingDecrefs {
  std::mutex mutex;
  std::vector<PyObject*> objects;  // guarded by mutex
};

// Never destroyed: a core thread may still queue a release while the
// process exits. A forked child starts an empty queue: the inherited one may
// be locked, or half changed, by a thread of the parent, and the
// decrements it holds are left undone (those objects stay alive).
constinit util::ProcessObject<PendingDecrefs> g_pending;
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
  PendingDecrefs* pending = nullptr;
  try {
    pending = &g_pending.get();
  } catch (...) {
    return;  // no memory for the queue: the reference is leaked, as below
  }
  std::lock_guard<std::mutex> lock(pending->mutex);
  try {
    pending->objects.push_back(obj);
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
  if (PendingDecrefs* pending = g_pending.existing()) {
    std::lock_guard<std::mutex> lock(pending->mutex);
    batch.swap(pending->objects);
    g_any_pending.store(false, std::memory_order_release);
  }
  for (PyObject* o : batch) Py_DECREF(o);
}

void forget_deferred_decrefs_in_forked_child() noexcept {
  g_pending.forget_in_forked_child();
  g_any_pending.store(false, std::memory_order_release);
}

}  // namespace tarnvelde::py

#include "py/ref.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace tarnvelde::py {

namespace {

std::mutex g_pending_mutex;
std::vector<PyObject*> g_pending;  // guarded by g_pending_mutex
std::atomic<bool> g_any_pending{false};

}  // namespace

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

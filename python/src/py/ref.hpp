#pragma once
// Owned Python references and the interpreter lock.
//
// `Ref` owns one strong reference (or none). Dropping a `Ref` on a thread that
// does not hold the interpreter lock never touches the object: the decrement
// is queued and applied by the next `AllowThreads` that retakes the lock (or
// by `apply_deferred_decrefs`). Code running with the lock released should
// not hold Python objects at all; the queue is the safety net.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <utility>

namespace tarnvelde::py {

// Queues a decrement for the next time the lock is taken by the frame.
void defer_decref(PyObject* obj) noexcept;
// Applies the queued decrements; the caller holds the lock.
void apply_deferred_decrefs() noexcept;

// The fork hook's step for the queue, in a forked child before it runs
// anything else: the child starts an empty queue of its own.
void forget_deferred_decrefs_in_forked_child() noexcept;

class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}  // NOLINT: implicit null

  // Takes over a new reference (may be null).
  static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
  // Adds a reference to a borrowed object (may be null).
  static Ref borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return Ref(obj);
  }

  Ref(const Ref& other) noexcept : obj_(other.obj_) { Py_XINCREF(obj_); }
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }
  ~Ref() { reset(); }

  void reset() noexcept {
    PyObject* o = std::exchange(obj_, nullptr);
    if (!o) return;
    if (PyGILState_Check())
      Py_DECREF(o);
    else
      defer_decref(o);
  }

  PyObject* get() const noexcept { return obj_; }
  // Gives the reference away (the caller owns it).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  // A new reference for the caller, keeping this one.
  PyObject* new_ref() const noexcept {
    Py_XINCREF(obj_);
    return obj_;
  }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

 private:
  explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

// Taking the interpreter lock back. While another thread finalizes the
// interpreter, Python ends a thread that asks for the lock (or runs Python
// code when the lock is to be handed over) with pthread_exit. Its forced
// unwind would run the destructors of every frame on the way, freeing what a
// job on other threads still reads and dropping Python objects without the
// lock, and aborts the process at the first noexcept frame. A thread of this
// module caught that way parks instead, for good: the process's exit ends it.

// A forced unwind carries no exception object, so the handler that catches
// it binds its reference to null; functions with such a handler are exempt
// from the sanitizer's null check, and kept out of line, since the exemption
// does not survive inlining into a caller.
#define TARNVELDE_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null"), noinline))

// What a thread runs before it parks (e.g. telling its job to stop).
struct ParkHook {
  void (*run)(void* ctx) noexcept = nullptr;
  void* ctx = nullptr;
};

// Blocks the calling thread until the process ends.
[[noreturn]] void park_for_good() noexcept;
// PyEval_RestoreThread(state), parking (after `hook`) where Python would end
// the thread.
void restore_thread(PyThreadState* state, ParkHook hook = {}) noexcept;

// Runs f() holding the lock, from a thread Python may not know (a core
// worker calling back into Python), through PyGILState_Ensure/Release. A
// thread Python ends while it takes the lock or while f runs Python code
// parks: only the frames inside f unwind first, and their Refs queue their
// releases. Other exceptions of f propagate with the lock released.
PyGILState_STATE ensure_gil_state() noexcept;
template <class F>
TARNVELDE_CATCHES_FORCED_UNWIND decltype(auto) with_gil_state(F&& f) {
  struct Held {
    PyGILState_STATE state = ensure_gil_state();
    ~Held() { PyGILState_Release(state); }
  } held;
  try {
    return f();
  } catch (abi::__forced_unwind&) {
    park_for_good();
  }
}

// Releases the interpreter lock for its lifetime. While it is alive the
// thread must not touch any Python object. Retaking the lock parks the
// thread (after `on_park`) where Python would end it.
class AllowThreads {
 public:
  AllowThreads() noexcept : state_(PyEval_SaveThread()) {}
  explicit AllowThreads(ParkHook on_park) noexcept : state_(PyEval_SaveThread()), on_park_(on_park) {}
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;
  ~AllowThreads() {
    restore_thread(state_, on_park_);
    apply_deferred_decrefs();
  }

 private:
  PyThreadState* state_;
  ParkHook on_park_;
};

// A new str from UTF-8 text.
inline Ref str(const char* s, Py_ssize_t n) noexcept { return Ref::steal(PyUnicode_FromStringAndSize(s, n)); }
template <class S>
Ref str(const S& s) noexcept {
  return str(s.data(), static_cast<Py_ssize_t>(s.size()));
}
inline Ref str(const char* s) noexcept { return Ref::steal(PyUnicode_FromString(s)); }

}  // namespace tarnvelde::py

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

#include <utility>

namespace tarnvelde::py {

// Queues a decrement for the next time the lock is taken by the frame.
void defer_decref(PyObject* obj) noexcept;
// Applies the queued decrements; the caller holds the lock.
void apply_deferred_decrefs() noexcept;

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

// Releases the interpreter lock for its lifetime. While it is alive the
// thread must not touch any Python object.
class AllowThreads {
 public:
  AllowThreads() noexcept : state_(PyEval_SaveThread()) {}
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;
  ~AllowThreads() {
    PyEval_RestoreThread(state_);
    apply_deferred_decrefs();
  }

 private:
  PyThreadState* state_;
};

// A new str from UTF-8 text.
inline Ref str(const char* s, Py_ssize_t n) noexcept { return Ref::steal(PyUnicode_FromStringAndSize(s, n)); }
template <class S>
Ref str(const S& s) noexcept {
  return str(s.data(), static_cast<Py_ssize_t>(s.size()));
}
inline Ref str(const char* s) noexcept { return Ref::steal(PyUnicode_FromString(s)); }

}  // namespace tarnvelde::py

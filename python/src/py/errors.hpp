#pragma once
// Exceptions of the binding.
//
// A `LazyErr` names an exception class and carries its message; building one
// touches no Python object, so it can be made with the interpreter lock
// released (inside the pool). The class is resolved, and the exception
// instance built with the message as its one argument, when it is raised.
// The four classes of `tarnvelde._exceptions` are looked up at their first
// raise and kept for the process; a failed lookup stores nothing.

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "py/ref.hpp"

namespace tarnvelde::py {

class LazyErr {
 public:
  // The first four are the classes of tarnvelde._exceptions, in the order of
  // their cache cells (errors.cpp); the rest are CPython's own.
  enum class Class : std::uint8_t {
    TarnveldeError,
    InvalidDataError,
    ModelFormatError,
    IncompatibleModelError,
    OSError,
    FileNotFoundError,
    PermissionError,
    ConnectionRefusedError,
    ConnectionResetError,
    ConnectionAbortedError,
    BrokenPipeError,
    FileExistsError,
    BlockingIOError,
    NotADirectoryError,
    IsADirectoryError,
    TimeoutError,
    InterruptedError,
    MemoryError,
    TypeError,
    ValueError,
    OverflowError,
    RuntimeError,
    Internal,  // the binding's internal-failure exception (a BaseException)
  };

  LazyErr(Class cls, std::string message) : cls_(cls), message_(std::move(message)) {}

  Class cls() const noexcept { return cls_; }
  const std::string& message() const noexcept { return message_; }

  // Sets the exception as the current Python error (lock held). Always
  // returns nullptr so that `return err.raise();` ends a C function.
  PyObject* raise() const;
  int raise_int() const {
    raise();
    return -1;
  }

 private:
  Class cls_;
  std::string message_;
};

LazyErr tarnvelde_error_lazy(std::string message);
LazyErr invalid_data_error_lazy(std::string message);
LazyErr model_format_error_lazy(std::string message);
LazyErr incompatible_model_error_lazy(std::string message);
inline LazyErr tarnvelde_error_from_string(std::string message) {
  return tarnvelde_error_lazy(std::move(message));
}
inline LazyErr tarnvelde_error_from_str(std::string_view message) {
  return tarnvelde_error_lazy(std::string(message));
}
LazyErr internal_error_lazy(std::string message);
LazyErr memory_error_lazy();

// The core model-format error "compact model: {}".
Error compact_format_message(std::string message);

// The exception for a core error (see the table in errors.cpp).
LazyErr to_py_err(Error error);
inline PyObject* raise_core(Error error) { return to_py_err(std::move(error)).raise(); }

// The exception class for a class tag (new reference), or nullptr with the
// lookup failure set as the current error.
Ref exception_class(LazyErr::Class cls);

// The binding's internal-failure type, derived from BaseException (borrowed,
// process-wide; created at first use). nullptr with an error set on failure.
PyObject* internal_error_type();

// Raises `type(message)` (lock held); returns nullptr.
PyObject* raise_type(PyObject* type, std::string_view message);
inline PyObject* raise_type_error(std::string_view message) { return raise_type(PyExc_TypeError, message); }
inline PyObject* raise_value_error(std::string_view message) { return raise_type(PyExc_ValueError, message); }
PyObject* raise_tarnvelde_error(std::string_view message);

// Adds the note "while processing '{name}'" to the current exception (which
// must be set), keeping its class and message. Always returns nullptr.
PyObject* note_while_processing(std::string_view name);
// Adds `note` to the current exception; returns nullptr.
PyObject* add_note_to_current(std::string_view note);

// Raises `type(message)` with the current exception as its cause (which must
// be set). Returns nullptr.
PyObject* raise_from_current(PyObject* type, std::string_view message);

// The name of an object's type as text ("object" when it cannot be read).
std::string type_name_of(PyObject* obj);
// repr(obj) as UTF-8 ("<unrepresentable>" when it fails; the failure is cleared).
std::string repr_of(PyObject* obj);
// str(obj) as UTF-8; empty with an error set on failure.
bool str_of(PyObject* obj, std::string& out);

// "'{}' object is not an instance of '{}'" / "'None' is not an instance of '{}'".
PyObject* raise_downcast_error(PyObject* obj, std::string_view expected);

// The current exception, normalized (new reference), or null when none is set.
Ref fetch_exception();
// Makes `exc` (not null) the current exception.
void restore_exception(Ref exc);

}  // namespace tarnvelde::py

/*
 * Turns C++ errors into Python exceptions and decorates or chains exceptions already raised. An
 * Error passes through to_py_err to become a LazyErr, which holds only a class tag and a message
 * until raise looks up the class and sets the exception. The package's own classes are imported on
 * first use and cached in g_cells; builtin ones come straight from CPython. Everything that
 * touches the error state or the caches needs the interpreter lock. Helpers that annotate or chain
 * take the pending exception out first, because Python calls should not run with one set.
 */
#include "py/errors.hpp"

#include <array>
#include <utility>

#include "text/cat.hpp"

namespace tarnvelde::py {

namespace {

constexpr const char* kExceptionsModule = "tarnvelde._exceptions";

// exception_class uses the numeric value of the class tag as an index into g_cells, so the order
// of the entries must follow the order of the enum.
struct ClassCell {
  const char* name;
  PyObject* cls;  // strong reference kept for the process once found
};

// Filled under the interpreter lock; the first stored object wins.
std::array<ClassCell, 4> g_cells = {{
    {"TarnveldeError", nullptr},
    {"InvalidDataError", nullptr},
    {"ModelFormatError", nullptr},
    {"IncompatibleModelError", nullptr},
}};

// Created on first use and kept; after a failed creation it stays null, so the next call tries
// again.
PyObject* g_internal_type = nullptr;


// Appends a note to an exception object: BaseException.add_note where it
// exists, else the `__notes__` list it would have written.
void add_note(PyObject* exc, std::string_view note) {
  // Adding a note is best effort: failures here are cleared, so they never replace the exception
  // being annotated. The caller must have taken that exception out of the error state, or the
  // clearing would drop it.
  Ref text = str(note);
  if (!text) {
    PyErr_Clear();
    return;
  }
  Ref method = Ref::steal(PyObject_GetAttrString(exc, "add_note"));
  if (method) {
    Ref r = Ref::steal(PyObject_CallOneArg(method.get(), text.get()));
    if (!r) PyErr_Clear();
    return;
  }
  // The failed lookup left an error set, which must go before further API calls.
  PyErr_Clear();
  Ref notes = Ref::steal(PyObject_GetAttrString(exc, "__notes__"));
  if (!notes) {
    PyErr_Clear();
    notes = Ref::steal(PyList_New(0));
    if (!notes || PyObject_SetAttrString(exc, "__notes__", notes.get()) < 0) {
      PyErr_Clear();
      return;
    }
  }
  // An existing __notes__ that is not a list is left alone and the note is dropped.
  if (PyList_Check(notes.get()) && PyList_Append(notes.get(), text.get()) < 0) PyErr_Clear();
}

// Returns a borrowed type. The package's classes and Internal have no case here, as
// exception_class resolves them before calling.
PyObject* builtin_type(LazyErr::Class cls) {
  using C = LazyErr::Class;
  switch (cls) {
    case C::OSError: return PyExc_OSError;
    case C::FileNotFoundError: return PyExc_FileNotFoundError;
    case C::PermissionError: return PyExc_PermissionError;
    case C::ConnectionRefusedError: return PyExc_ConnectionRefusedError;
    case C::ConnectionResetError: return PyExc_ConnectionResetError;
    case C::ConnectionAbortedError: return PyExc_ConnectionAbortedError;
    case C::BrokenPipeError: return PyExc_BrokenPipeError;
    case C::FileExistsError: return PyExc_FileExistsError;
    case C::BlockingIOError: return PyExc_BlockingIOError;
    case C::NotADirectoryError: return PyExc_NotADirectoryError;
    case C::IsADirectoryError: return PyExc_IsADirectoryError;
    case C::TimeoutError: return PyExc_TimeoutError;
    case C::InterruptedError: return PyExc_InterruptedError;
    case C::MemoryError: return PyExc_MemoryError;
    case C::TypeError: return PyExc_TypeError;
    case C::ValueError: return PyExc_ValueError;
    case C::OverflowError: return PyExc_OverflowError;
    case C::RuntimeError: return PyExc_RuntimeError;
    default: return nullptr;
  }
}

// The classes chosen here derive from OSError, apart from MemoryError, so "except OSError" in
// Python catches the rest. Kinds without a closer match become plain OSError.
LazyErr::Class io_class(error::IoKind kind) {
  using K = error::IoKind;
  using C = LazyErr::Class;
  switch (kind) {
    case K::NotFound: return C::FileNotFoundError;
    case K::PermissionDenied: return C::PermissionError;
    case K::ConnectionRefused: return C::ConnectionRefusedError;
    case K::ConnectionReset: return C::ConnectionResetError;
    case K::ConnectionAborted: return C::ConnectionAbortedError;
    case K::BrokenPipe: return C::BrokenPipeError;
    case K::AlreadyExists: return C::FileExistsError;
    case K::WouldBlock: return C::BlockingIOError;
    case K::NotADirectory: return C::NotADirectoryError;
    case K::IsADirectory: return C::IsADirectoryError;
    case K::TimedOut: return C::TimeoutError;
    case K::Interrupted: return C::InterruptedError;
    case K::OutOfMemory: return C::MemoryError;
    default: return C::OSError;
  }
}

}  // namespace

// The current exception, normalized (new reference), or null when none is set.
Ref fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  // Moves the exception out of the thread state, so none is pending afterwards.
  return Ref::steal(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return nullptr;
  // The fetched value may be null or a bare argument rather than an instance; normalizing builds
  // the instance that callers annotate or chain.
  PyErr_NormalizeException(&type, &value, &tb);
  // The traceback is stored on the instance because only the instance is returned;
  // restore_exception reads it back from there.
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
#endif
}

// Needs a non-null exception, since the older branch reads its type; callers test for null first.
void restore_exception(Ref exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc.release());
#else
  PyObject* value = exc.release();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  // PyErr_Restore steals its three references. Py_TYPE gives a borrowed one, so it needs its own
  // count, while PyException_GetTraceback already returns a new one.
  Py_INCREF(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

// The type derives from BaseException, so "except Exception" in Python does not catch it. The
// result is borrowed.
PyObject* internal_error_type() {
  if (!g_internal_type) {
    g_internal_type = PyErr_NewExceptionWithDoc(
        "tarnvelde._tarnvelde.InternalError",
        "A broken internal invariant of tarnvelde (not an error of the input).",
        PyExc_BaseException, nullptr);
  }
  return g_internal_type;
}

// Tags below the size of g_cells are package classes found by import, Internal is made here, and
// the rest map to builtins. A failed import gives null with InternalError set and the original
// failure as its cause.
Ref exception_class(LazyErr::Class cls) {
  const auto index = static_cast<std::size_t>(cls);
  if (index < g_cells.size()) {
    ClassCell& cell = g_cells[index];
    if (cell.cls) return Ref::borrow(cell.cls);
    Ref module = Ref::steal(PyImport_ImportModule(kExceptionsModule));
    Ref found = module ? Ref::steal(PyObject_GetAttrString(module.get(), cell.name)) : nullptr;
    if (!found) {
      // The import failure is taken out while its text is read and the internal type is created,
      // both of which run Python API calls.
      Ref cause = fetch_exception();
      std::string why;
      if (cause) {
        Ref s = Ref::steal(PyObject_Str(cause.get()));
        const char* u = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
        if (u) why = u;
        // Drops an error from str() or the UTF-8 conversion; the message then just ends with an
        // empty reason.
        PyErr_Clear();
      }
      PyObject* type = internal_error_type();
      if (!type) return nullptr;
      std::string msg = text::cat("failed to import exception ", kExceptionsModule, ".", cell.name, ": ", why);
      // Put back so that raise_from_current finds it and makes it the cause.
      if (cause) restore_exception(std::move(cause));
      raise_from_current(type, msg);
      return nullptr;
    }
    // The import can run Python code and let another thread fill the cell meanwhile, so it is
    // tested again; a class found second is released with its Ref.
    if (!cell.cls) cell.cls = found.new_ref();
    return Ref::borrow(cell.cls);
  }
  if (cls == LazyErr::Class::Internal) {
    PyObject* t = internal_error_type();
    return Ref::borrow(t);
  }
  return Ref::borrow(builtin_type(cls));
}

// Returns null on each path, so a function returning PyObject* can return the call directly.
PyObject* LazyErr::raise() const {
  // Takes the route that needs no message string or class lookup, which suits a process short of
  // memory.
  if (cls_ == Class::MemoryError && message_.empty()) return PyErr_NoMemory();
  Ref type = exception_class(cls_);
  if (!type) return nullptr;  // the lookup failure is set
  Ref msg = str(message_);
  if (!msg) return nullptr;
  Ref inst = Ref::steal(PyObject_CallOneArg(type.get(), msg.get()));
  if (!inst) return nullptr;
  // Uses the type of the instance actually built, so the type and value handed to Python agree.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(inst.get())), inst.get());
  return nullptr;
}

LazyErr tarnvelde_error_lazy(std::string message) {
  return LazyErr(LazyErr::Class::TarnveldeError, std::move(message));
}
LazyErr invalid_data_error_lazy(std::string message) {
  return LazyErr(LazyErr::Class::InvalidDataError, std::move(message));
}
LazyErr model_format_error_lazy(std::string message) {
  return LazyErr(LazyErr::Class::ModelFormatError, std::move(message));
}
LazyErr incompatible_model_error_lazy(std::string message) {
  return LazyErr(LazyErr::Class::IncompatibleModelError, std::move(message));
}
LazyErr internal_error_lazy(std::string message) { return LazyErr(LazyErr::Class::Internal, std::move(message)); }
// The empty message is what selects the PyErr_NoMemory path in raise.
LazyErr memory_error_lazy() { return LazyErr(LazyErr::Class::MemoryError, std::string()); }

// Prefixes the message and keeps the model-format kind, so to_py_err later turns it into a
// ModelFormatError.
Error compact_format_message(std::string message) {
  return Error::model_format(text::cat("compact model: ", message));
}

LazyErr to_py_err(Error error) {
  using K = Error::Kind;
  using C = LazyErr::Class;
  // Rendered once before the switch, because each outcome uses the same text.
  std::string message = error.to_string();
  switch (error.kind()) {
    case K::InvalidData: return LazyErr(C::InvalidDataError, std::move(message));
    case K::IncompatibleModel: return LazyErr(C::IncompatibleModelError, std::move(message));
    case K::ModelFormat:
    case K::Json: return LazyErr(C::ModelFormatError, std::move(message));
    // The kind check guarantees that the Io payload is present, so the pointer is used without a
    // test.
    case K::Io: return LazyErr(io_class(error.get_if<Error::Io>()->kind), std::move(message));
    // These kinds have no class of their own and share TarnveldeError. They are listed without a
    // default so that compiler switch warnings can point out a kind added later.
    case K::DimensionMismatch:
    case K::InvalidParameter:
    case K::EmptyDataset:
    case K::FeatureOutOfBounds:
    case K::Unknown:
    case K::Parse:
    case K::Gpu: break;
  }
  return LazyErr(C::TarnveldeError, std::move(message));
}

// If the message string cannot be made, the exception from that failure stays set instead of the
// requested one.
PyObject* raise_type(PyObject* type, std::string_view message) {
  Ref msg = str(message);
  if (msg) PyErr_SetObject(type, msg.get());
  return nullptr;
}

PyObject* raise_tarnvelde_error(std::string_view message) {
  return tarnvelde_error_lazy(std::string(message)).raise();
}

// Does nothing when no exception is pending. Otherwise the same exception object is set again,
// with its class and message unchanged.
PyObject* add_note_to_current(std::string_view note) {
  Ref exc = fetch_exception();
  if (!exc) return nullptr;
  add_note(exc.get(), note);
  restore_exception(std::move(exc));
  return nullptr;
}

PyObject* note_while_processing(std::string_view name) {
  return add_note_to_current(text::cat("while processing '", name, "'"));
}

// Works like "raise ... from ..." with the pending exception as the cause, or as a plain raise
// when none is pending. If the new exception cannot be built, the old one is dropped and the
// construction error stands.
PyObject* raise_from_current(PyObject* type, std::string_view message) {
  Ref cause = fetch_exception();
  Ref msg = str(message);
  if (!msg) return nullptr;
  Ref inst = Ref::steal(PyObject_CallOneArg(type, msg.get()));
  if (!inst) return nullptr;
  if (cause) PyException_SetCause(inst.get(), cause.release());  // steals
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(inst.get())), inst.get());
  return nullptr;
}

// Meant for building messages, so failure gives a fallback word instead of an error. Call it with
// no exception pending, as the fallback path clears the error state.
std::string type_name_of(PyObject* obj) {
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  const char* u = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (!u) {
    PyErr_Clear();
    return "object";
  }
  return u;
}

std::string repr_of(PyObject* obj) {
  Ref r = Ref::steal(PyObject_Repr(obj));
  const char* u = r ? PyUnicode_AsUTF8(r.get()) : nullptr;
  if (!u) {
    PyErr_Clear();
    return "<unrepresentable>";
  }
  // The characters belong to the str object held by r; they are copied into the result before r is
  // released.
  return u;
}

// Unlike repr_of, failure leaves the exception set for the caller, and out is written only on
// success.
bool str_of(PyObject* obj, std::string& out) {
  Ref r = Ref::steal(PyObject_Str(obj));
  if (!r) return false;
  Py_ssize_t n = 0;
  const char* u = PyUnicode_AsUTF8AndSize(r.get(), &n);
  if (!u) return false;
  out.assign(u, static_cast<std::size_t>(n));
  return true;
}

// None gets its own wording in place of its type name. For the int 3 where "str" is expected, the
// text is "'int' object is not an instance of 'str'".
PyObject* raise_downcast_error(PyObject* obj, std::string_view expected) {
  if (obj == Py_None) return raise_type_error(text::cat("'None' is not an instance of '", expected, "'"));
  return raise_type_error(text::cat("'", type_name_of(obj), "' object is not an instance of '", expected, "'"));
}

}  // namespace tarnvelde::py

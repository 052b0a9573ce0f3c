/*
 * Binds the arguments of a Python call to the slots of a FunctionDescription and converts single
 * argument objects to C++ values. Both extract functions null the slots, copy positionals by
 * index, pass keywords one at a time through place_keyword and end in finish, which reports what
 * was misplaced or is still missing. A slot's being non-null is the only record that a parameter
 * was given, so clearing must come first. Slots hold borrowed pointers, valid while the caller
 * keeps the arguments alive. The converters are independent of the matching and report failure as
 * false with a Python exception set.
 */
#include "py/args.hpp"

#include <cstring>
#include <vector>

#include "py/errors.hpp"
#include "text/cat.hpp"

namespace tarnvelde::py {

namespace {

// 'a' / 'a' and 'b' / 'a', 'b', and 'c' (CPython's listing).
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // The comma depends on the length of the list, not on the position: three names get ", " at
      // i = 1 and ", and " at i = 2, while two names get just " and ".
      if (names.size() > 2) out += ",";
      if (i + 1 == names.size())
        out += " and ";
      else
        out += " ";
    }
    text::append(out, "'", names[i], "'");
  }
  return out;
}

// A key with no UTF-8 form (a lone surrogate, say) counts as no match and its error is cleared, so
// the search can go on. Comparing lengths first keeps memcmp within both strings and stops a key
// with an embedded null from matching a shorter name.
bool same_name(PyObject* key, const char* name) {
  Py_ssize_t n = 0;
  const char* u = PyUnicode_AsUTF8AndSize(key, &n);
  if (!u) {
    PyErr_Clear();
    return false;
  }
  return static_cast<std::size_t>(n) == std::strlen(name) && std::memcmp(u, name, static_cast<std::size_t>(n)) == 0;
}

}  // namespace

std::string FunctionDescription::full_name() const {
  if (cls_name) return text::cat(cls_name, ".", func_name, "()");
  return text::cat(func_name, "()");
}

// Returns true also for a positional-only name, whose error is left for finish to raise; false
// means an exception is set.
bool FunctionDescription::place_keyword(PyObject* key, PyObject* value, PyObject** out,
                                        std::string& positional_only_given) const {
  if (!PyUnicode_Check(key)) {
    raise_type_error(text::cat(full_name(), " keywords must be strings"));
    return false;
  }
  for (std::size_t i = 0; i < positional.size(); ++i) {
    if (!same_name(key, positional[i])) continue;
    // Such names are collected so that one message can list them together. The value is not
    // stored, so the slot stays as the positionals left it.
    if (i < positional_only) {
      if (!positional_only_given.empty()) positional_only_given += ", ";
      text::append(positional_only_given, "'", positional[i], "'");
      return true;
    }
    // Filled already, either by a positional argument or by an earlier keyword.
    if (out[i]) {
      raise_type_error(text::cat(full_name(), " got multiple values for argument '", positional[i], "'"));
      return false;
    }
    out[i] = value;
    return true;
  }
  for (std::size_t j = 0; j < keyword_only.size(); ++j) {
    if (!same_name(key, keyword_only[j])) continue;
    // Keyword-only slots follow the positional ones: with two positional parameters,
    // keyword_only[1] lives in out[3].
    PyObject*& slot = out[positional.size() + j];
    if (slot) {
      raise_type_error(text::cat(full_name(), " got multiple values for argument '", keyword_only[j], "'"));
      return false;
    }
    slot = value;
    return true;
  }
  Py_ssize_t n = 0;
  const char* u = PyUnicode_AsUTF8AndSize(key, &n);
  // A key that same_name could not encode fails here again, and this time the encoding error is
  // left set for the caller.
  if (!u) return false;
  raise_type_error(text::cat(full_name(), " got an unexpected keyword argument '",
                             std::string_view(u, static_cast<std::size_t>(n)), "'"));
  return false;
}

// The order of the checks decides which error the caller sees. Positional-only names come first,
// because a required one passed by keyword has an empty slot and would otherwise be reported as
// missing.
bool FunctionDescription::finish(PyObject** out, std::string& positional_only_given) const {
  if (!positional_only_given.empty()) {
    raise_type_error(text::cat(full_name(), " got some positional-only arguments passed as keyword arguments: ",
                               positional_only_given));
    return false;
  }
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < required_positional; ++i)
    if (!out[i]) missing.push_back(positional[i]);
  if (!missing.empty()) {
    raise_type_error(text::cat(full_name(), " missing ", missing.size(), " required positional ",
                               missing.size() == 1 ? "argument" : "arguments", ": ", quoted_list(missing)));
    return false;
  }
  // The vector is still empty here, since missing positionals have already returned, so it can be
  // reused.
  for (std::size_t j = 0; j < required_keyword_only; ++j)
    if (!out[positional.size() + j]) missing.push_back(keyword_only[j]);
  if (!missing.empty()) {
    raise_type_error(text::cat(full_name(), " missing ", missing.size(), " required keyword ",
                               missing.size() == 1 ? "argument" : "arguments", ": ", quoted_list(missing)));
    return false;
  }
  return true;
}

// Returns false so that callers can return its result directly. With one required parameter out of
// two and three given, the text reads "takes from 1 to 2 positional arguments but 3 were given".
static bool too_many_positional(const FunctionDescription& d, std::size_t given) {
  const std::size_t max = d.positional.size();
  const char* verb = given == 1 ? "was" : "were";
  if (d.required_positional == max) {
    raise_type_error(text::cat(d.full_name(), " takes ", max, " positional arguments but ", given, " ", verb, " given"));
  } else {
    raise_type_error(text::cat(d.full_name(), " takes from ", d.required_positional, " to ", max,
                               " positional arguments but ", given, " ", verb, " given"));
  }
  return false;
}

bool FunctionDescription::extract_fastcall(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                           PyObject** out) const {
  for (std::size_t i = 0; i < n_params(); ++i) out[i] = nullptr;
  // The macro masks off the vectorcall offset flag that may share the word with the count.
  const auto n = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
  // Must precede the copy: surplus positionals would land in keyword-only slots or run past the
  // end of out.
  if (n > positional.size()) return too_many_positional(*this, n);
  for (std::size_t i = 0; i < n; ++i) out[i] = args[i];
  std::string positional_only_given;
  if (kwnames) {
    const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k) {
      // Keyword values sit right after the positionals in args, so with n = 2 the value for the
      // first keyword is args[2].
      if (!place_keyword(PyTuple_GET_ITEM(kwnames, k), args[static_cast<Py_ssize_t>(n) + k], out,
                         positional_only_given))
        return false;
    }
  }
  return finish(out, positional_only_given);
}

bool FunctionDescription::extract_tuple_dict(PyObject* args, PyObject* kwargs, PyObject** out) const {
  for (std::size_t i = 0; i < n_params(); ++i) out[i] = nullptr;
  const auto n = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  if (n > positional.size()) return too_many_positional(*this, n);
  for (std::size_t i = 0; i < n; ++i) out[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  std::string positional_only_given;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next hands out borrowed references, so the slots rely on the dict keeping its values.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(key, value, out, positional_only_given)) return false;
    }
  }
  return finish(out, positional_only_given);
}

bool index_to_u64(PyObject* obj, std::uint64_t& out) {
  // Going through the index protocol refuses floats instead of truncating them, and yields the int
  // object that the next call requires.
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The error value is also the valid result for 2^64 - 1, so only a pending exception tells them
  // apart. Negative and larger ints raise OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool extract_u64(PyObject* obj, std::string_view name, std::uint64_t& out) {
  if (!index_to_u64(obj, out)) return note_while_processing(name), false;
  return true;
}

bool extract_i64(PyObject* obj, std::string_view name, std::int64_t& out) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return note_while_processing(name), false;
  const long long v = PyLong_AsLongLong(index.get());
  // -1 is an ordinary input as well, hence the check for a pending exception.
  if (v == -1 && PyErr_Occurred()) return note_while_processing(name), false;
  out = v;
  return true;
}

bool extract_f64(PyObject* obj, std::string_view name, double& out) {
  const double v = PyFloat_AsDouble(obj);
  // An argument of -1.0 gives the same value as a failure; NaN and infinities pass through
  // unchanged.
  if (v == -1.0 && PyErr_Occurred()) return note_while_processing(name), false;
  out = v;
  return true;
}

bool str_to_utf8(PyObject* obj, std::string_view expected, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    raise_downcast_error(obj, expected);
    return false;
  }
  Py_ssize_t n = 0;
  const char* u = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!u) return false;
  // Assigning with the length keeps embedded null characters.
  out.assign(u, static_cast<std::size_t>(n));
  return true;
}

bool extract_str(PyObject* obj, std::string_view name, std::string& out) {
  if (!str_to_utf8(obj, "str", out)) return note_while_processing(name), false;
  return true;
}

bool check_tuple_len(PyObject* obj, std::size_t len) {
  if (!PyTuple_Check(obj)) {
    raise_downcast_error(obj, "tuple");
    return false;
  }
  // The size macro does no type check, so the tuple test above has to come first.
  const auto got = static_cast<std::size_t>(PyTuple_GET_SIZE(obj));
  if (got != len) {
    raise_value_error(text::cat("expected tuple of length ", len, ", but got tuple of length ", got));
    return false;
  }
  return true;
}

// A Python bool or a NumPy boolean scalar (told apart by its type's name, so
// NumPy need not be imported).
bool to_bool(PyObject* obj, bool& out) {
  // Other objects are refused rather than tested for truth, so the int 1 is a TypeError, not true.
  if (PyBool_Check(obj)) {
    out = obj == Py_True;
    return true;
  }
  const std::string_view tp = Py_TYPE(obj)->tp_name;
  if (tp == "numpy.bool" || tp == "numpy.bool_") {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  raise_downcast_error(obj, "bool");
  return false;
}

}  // namespace tarnvelde::py

#pragma once
// Small helpers that build the binding's result dictionaries. Each creates
// its key, inserts the value and gives up its own reference to it; false
// with the Python exception pending when the value is null or the insertion
// fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py/ref.hpp"

namespace tarnvelde::py {

bool dict_set_object(PyObject* dict, const char* key, Ref value);
// None when `value` is empty.
bool dict_set_optional(PyObject* dict, const char* key, std::optional<Ref> value);
bool dict_set_bool(PyObject* dict, const char* key, bool value);
bool dict_set_f64(PyObject* dict, const char* key, double value);
bool dict_set_u64(PyObject* dict, const char* key, std::uint64_t value);
bool dict_set_offsets(PyObject* dict, Ref value);
bool dict_set_trees(PyObject* dict, Ref value);
bool dict_set_training(PyObject* dict, Ref value);
bool dict_set_best_iteration(PyObject* dict, std::optional<std::uint64_t> value);
bool dict_set_seed(PyObject* dict, std::uint64_t value);
// A new list of `items`, in order.
bool dict_set_categories(PyObject* dict, std::vector<Ref> items);
bool dict_set_method(PyObject* dict, std::string value);
// None, or a new list of str: each column kind's spelling, in column order.
bool dict_set_column_kinds(PyObject* dict, std::optional<std::vector<std::string_view>> kinds);
// None, or the tuple (rounds, min_delta).
bool dict_set_early_stopping(PyObject* dict, std::optional<std::pair<std::uint64_t, double>> value);
// None, or the tuple (int, object, int).
struct Residualizer {
  std::uint64_t first;
  Ref object;
  std::uint64_t last;
};
bool dict_set_residualizer(PyObject* dict, std::optional<Residualizer> value);
bool list_append_object(PyObject* list, Ref value);

}  // namespace tarnvelde::py

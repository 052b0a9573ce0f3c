// The module function `train_with_budget(params, dtrain, budget,
// iteration_limit=None, stopping_rounds=None)`: converts its arguments in
// order, runs budget-mode training in the process pool with the lock
// released (the core moves to a pool of its own when `nthread` is not 0) and
// returns the model as a Booster. The binding checks nothing itself: a bad
// budget or a zero count is the core's refusal.

#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include "booster.hpp"
#include "classes.hpp"
#include "data.hpp"
#include "params.hpp"
#include "py/args.hpp"
#include "py/module_util.hpp"
#include "py/ref.hpp"
#include "py/road.hpp"
#include "training/budget/train.hpp"

namespace tarnvelde::py {

namespace {

// None or omitted: absent; anything else an unsigned 64-bit integer.
bool optional_u64(PyObject* obj, const char* name, std::optional<std::uint64_t>& out) {
  if (obj == nullptr || obj == Py_None) return true;
  std::uint64_t v = 0;
  if (!extract_u64(obj, name, v)) return false;
  out = v;
  return true;
}

const char* const kBudgetParams[] = {"params", "dtrain", "budget", "iteration_limit", "stopping_rounds"};
const FunctionDescription kBudgetDesc{nullptr, "train_with_budget", kBudgetParams, 0, 3, {}, 0};

PyObject* train_with_budget_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5];
  if (!kBudgetDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const config::TrainingParams* params = params_arg(a[0], "params");
  if (!params) return nullptr;
  const data::DMatrix* dtrain = dmatrix_arg(a[1], "dtrain");
  if (!dtrain) return nullptr;
  training::budget::BudgetSettings settings;
  if (!extract_f64(a[2], "budget", settings.budget)) return nullptr;
  if (!optional_u64(a[3], "iteration_limit", settings.iteration_limit)) return nullptr;
  if (!optional_u64(a[4], "stopping_rounds", settings.stopping_rounds)) return nullptr;

  auto out = run_in_process_pool([&] { return training::budget::train_with_budget(*params, *dtrain, settings); });
  if (!out) return out.error().raise();
  return wrap_booster(std::move(out->model)).release();
}

PyObject* train_with_budget(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    return train_with_budget_body(args, nargs, kwnames);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyMethodDef train_with_budget_def = {
    "train_with_budget", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(train_with_budget)),
    METH_FASTCALL | METH_KEYWORDS,
    "train_with_budget(params, dtrain, budget, iteration_limit=None, stopping_rounds=None)\n--\n\n"
    "Trains in budget mode (`tarnvelde::training::budget`). There is no\n"
    "round hook, so it is not interruptible."};

}  // namespace

int add_train_with_budget(PyObject* module) { return add_function(module, train_with_budget_def); }

}  // namespace tarnvelde::py

// Private hooks for the test suite. They exist only when the environment
// variable TARNVELDE_TEST_HOOKS is set when the module is imported; they are
// never listed in `__all__`.
//
//   _test_pool_state()               heavy no-op call: (fork generation,
//                                    pool address, pool size, on-worker flag)
//   _test_raise_core_error(kind, a)  returns a core error of that kind from
//                                    inside the pool
//   _test_advance_fork_generation(n) runs the fork hook's step n times
//   _test_borrow(read, write)        holds a shared borrow of `read` and an
//                                    exclusive one of `write` at once
//   _test_install_nthread_pool(nthread, callback, from_worker)
//                                    runs callback(threads, worker index,
//                                    on the process pool) once through
//                                    install_nthread_pool, from the calling
//                                    thread or from a process-pool worker;
//                                    returns its result
//   _test_budget_run(params, dtrain, budget, iteration_limit=None, trace=False)
//                                    budget training with the core's whole
//                                    result: (Booster, learning rate, stop
//                                    reason name), with trace a fourth item:
//                                    one dict per round (nodes, tree stop,
//                                    gain target or None, realized gain,
//                                    quality, S, W, N, weak, mean loss)
//   _test_objective_gradients(params, dtrain, margins)
//                                    the objective's gradient pairs at the
//                                    margins (one per row): (grad, hess) f32
//   _test_dense_values(dmatrix)      a copy of a dense matrix's values
//                                    (rows, cols) float32; None for CSR
//   _test_eval_metrics(params, dtrain, margins)
//                                    scores margins (rows x outputs, f32) on
//                                    dtrain with the metric list of params:
//                                    [(metric name, score), ...]
//   _test_fail_next_online_update()  makes the next online update's job end
//                                    in an internal failure under its mutex
//   _test_hold_online_commits(hold)  while true, online updates wait at the
//                                    start of their commit
//   _test_online_commit_held()       whether one waits there now
//   _test_online_cache_memory(online) the approximate cache's bytes by
//                                    component (None in the exact mode)

#include <cerrno>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "classes.hpp"
#include "data.hpp"
#include "online.hpp"
#include "train_thread.hpp"
#include "error/internal.hpp"
#include "metric/metric.hpp"
#include "nthread_pool.hpp"
#include "objective/factory.hpp"
#include "params.hpp"
#include "pool/pool.hpp"
#include "training/budget/train.hpp"
#include "booster.hpp"
#include "pool/process.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/module_util.hpp"
#include "py/numpy.hpp"
#include "py/road.hpp"

namespace tarnvelde::py {

namespace {

// Samples the pool from inside a pool operation, so the values are those seen by the thread that
// runs the work, not by the Python caller.
PyObject* test_pool_state(PyObject*, PyObject*) {
  // A plain C++ struct carries the values back, because Python objects cannot be made while the
  // lock is released.
  struct State {
    std::uint64_t generation;
    std::uintptr_t pool;
    std::size_t threads;
    bool on_worker;
  };
  auto out = run_in_process_pool([]() {
    pool::ThreadPool* current = pool::current_pool();
    // The address serves only as an identity to compare between calls. With no current pool it is
    // 0 and so is the thread count. A worker index of 0 or more means the code runs on a worker,
    // so index 0 counts as one.
    return State{pool::fork_generation(), reinterpret_cast<std::uintptr_t>(current),
                 current ? current->num_threads() : 0, pool::current_worker_index() >= 0};
  });
  if (!out) return out.error().raise();
  // Py_BuildValue is variadic, so each cast must match its format letter: K is unsigned long long
  // and n is Py_ssize_t. O adds its own reference to the boolean.
  return Py_BuildValue("(KKnO)", static_cast<unsigned long long>(out->generation),
                       static_cast<unsigned long long>(out->pool), static_cast<Py_ssize_t>(out->threads),
                       out->on_worker ? Py_True : Py_False);
}

const char* const kRaiseParams[] = {"kind", "arg"};
// `arg` is optional and is used only by the "io" kind.
const FunctionDescription kRaiseDesc{nullptr, "_test_raise_core_error", kRaiseParams, 0, 1, {}, 0};

// Looks the name up by linear search. `ok` is needed because Other is also a legitimate answer:
// "other" returns Other with ok true, while an unlisted name returns Other with ok false.
error::IoKind io_kind_named(const std::string& s, bool& ok) {
  using K = error::IoKind;
  ok = true;
  static const std::pair<const char*, K> names[] = {
      {"other", K::Other},
      {"not_found", K::NotFound},
      {"permission_denied", K::PermissionDenied},
      {"already_exists", K::AlreadyExists},
      {"is_a_directory", K::IsADirectory},
      {"not_a_directory", K::NotADirectory},
      {"interrupted", K::Interrupted},
      {"broken_pipe", K::BrokenPipe},
      {"connection_refused", K::ConnectionRefused},
      {"connection_reset", K::ConnectionReset},
      {"connection_aborted", K::ConnectionAborted},
      {"timed_out", K::TimedOut},
      {"would_block", K::WouldBlock},
      {"child_process", K::ChildProcess},
      {"out_of_memory", K::OutOfMemory},
      {"unexpected_eof", K::UnexpectedEof},
  };
  for (const auto& [n, k] : names)
    if (s == n) return k;
  ok = false;
  return K::Other;
}

// Builds the chosen error while the lock is held, then returns or throws it inside the pool. The
// exception Python sees has thus gone through the same mapping as one from a real core operation.
PyObject* test_raise_core_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!kRaiseDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  std::string kind;
  if (!extract_str(a[0], "kind", kind)) return nullptr;
  std::string arg;
  if (a[1] && a[1] != Py_None && !extract_str(a[1], "arg", arg)) return nullptr;

  // These two kinds are thrown as C++ exceptions instead of being returned as an Error, so `err`
  // stays empty for them.
  enum class Throw { None, Internal, BadAlloc } throw_kind = Throw::None;
  std::optional<Error> err;
  if (kind == "dimension_mismatch") err = Error::dimension_mismatch("labels", 10, 7);
  else if (kind == "invalid_parameter") err = Error::invalid_parameter("eta", "must be positive");
  else if (kind == "invalid_data") err = Error::invalid_data("labels", "all labels must be finite");
  else if (kind == "invalid_data_in") err = Error::invalid_data_in("labels", "valid", "all labels must be finite");
  else if (kind == "incompatible_model") err = Error::incompatible_model("predict", "feature count differs");
  else if (kind == "empty_dataset") err = Error::empty_dataset("from_dense: zero rows or columns");
  else if (kind == "feature_out_of_bounds") err = Error::feature_out_of_bounds(9, 4);
  else if (kind == "unknown") err = Error::unknown("parameter", "etaa", "eta");
  else if (kind == "unknown_plain") err = Error::unknown("objective", "reg:nothing");
  else if (kind == "parse") err = Error::parse(3, "unexpected token");
  else if (kind == "model_format") err = Error::model_format("bad magic");
  else if (kind == "compact") err = compact_format_message("truncated header");
  else if (kind == "gpu") err = Error::gpu("no adapter");
  else if (kind == "json") err = Error::json(json::JsonError{"expected value", 2, 5});
  else if (kind == "json_nopos") err = Error::json(json::JsonError{"expected value", 0, 0});
  else if (kind == "io") {
    // Here `arg` both selects the I/O kind and ends the message: "timed_out" gives the TimedOut
    // kind with the text "io failure: timed_out".
    bool ok = false;
    const error::IoKind k = io_kind_named(arg, ok);
    if (!ok) return raise_value_error("unknown I/O kind");
    err = Error::io(error::IoError::custom(k, "io failure: " + arg));
  } else if (kind == "io_errno") err = Error::io_errno(ENOENT);
  else if (kind == "internal") throw_kind = Throw::Internal;
  else if (kind == "bad_alloc") throw_kind = Throw::BadAlloc;
  else return raise_value_error("unknown error kind");

  // Each accepted kind has set either `throw_kind` or `err`, so `err` holds a value when the last
  // line is reached. A new kind must set one of them too.
  auto out = run_in_process_pool([&]() -> Status {
    if (throw_kind == Throw::Internal) error::internal_failure("broken invariant for the test");
    if (throw_kind == Throw::BadAlloc) throw std::bad_alloc();
    return fail(std::move(*err));
  });
  if (!out) return out.error().raise();
  Py_RETURN_NONE;
}

// Runs the step on the calling thread with the lock held, once per count, and returns the
// generation now current. Passing 0 just reads it.
PyObject* test_advance_fork_generation(PyObject*, PyObject* arg) {
  const unsigned long long n = PyLong_AsUnsignedLongLong(arg);
  // The largest 64-bit value doubles as the error return, so a pending exception decides. A
  // negative or non-integer argument ends here.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  for (unsigned long long i = 0; i < n; ++i) pool::advance_fork_generation();
  return PyLong_FromUnsignedLongLong(pool::fork_generation());
}

const char* const kBorrowParams[] = {"read", "write"};
const FunctionDescription kBorrowDesc{nullptr, "_test_borrow", kBorrowParams, 0, 2, {}, 0};

// `r` is still alive when `w` is requested, so the second borrow is tested against the first.
// Narrowing the scope of `r` would remove the overlap this hook exists to create. Both are given
// back when the function returns.
PyObject* test_borrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!kBorrowDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  ReadArray r;
  if (!read_array(a[0], Elem::F32, -1, "read", r)) return nullptr;
  WriteArray w;
  if (!write_array(a[1], Elem::F32, -1, "write", w)) return nullptr;
  Py_RETURN_NONE;
}

const char* const kEvalMetricsParams[] = {"params", "dtrain", "margins"};
const FunctionDescription kEvalMetricsDesc{nullptr, "_test_eval_metrics", kEvalMetricsParams, 0, 3, {}, 0};

// What one evaluation round does for one data set: the objective of the
// parameters turns the margins into the values the metrics read, then every
// metric of the list checks the set's labels and scores it.
PyObject* test_eval_metrics(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!kEvalMetricsDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const config::TrainingParams* params = params_arg(a[0], "params");
  if (!params) return nullptr;
  const data::DMatrix* dtrain = dmatrix_arg(a[1], "dtrain");
  if (!dtrain) return nullptr;
  ReadArray margin_array;
  // Any rank is accepted at this step; the matrix slice below decides which shapes and layouts
  // pass.
  if (!read_array(a[2], Elem::F32, -1, "margins", margin_array)) return nullptr;
  std::span<const float> margins;
  if (!f32_matrix_slice(margin_array, "margins", margins)) return nullptr;

  using Scores = std::vector<std::pair<std::string, double>>;
  // The result type holds only C++ strings and doubles, so it can be built without the lock and
  // turned into tuples afterwards.
  auto out = run_in_process_pool([&]() -> Result<Scores> {
    const data::InfoView view = dtrain->info_view();
    auto objective = objective::build_objective_from_params(*params, metric::label_columns(view));
    if (!objective) return fail(std::move(objective.error()));
    // eval_transform works in place, and `margins` views the caller's array, borrowed for reading.
    // The copy keeps that array unchanged.
    std::vector<float> values(margins.begin(), margins.end());
    (*objective)->eval_transform(values);
    // The metric list is built with the objective, so the objective has to exist first and is kept
    // alive until the scoring is done.
    auto metrics = metric::build_metrics(params->eval_metric, **objective);
    if (!metrics) return fail(std::move(metrics.error()));
    Scores scores;
    for (const metric::MetricPtr& m : *metrics) {
      // The first metric that rejects the labels ends the operation, and the scores gathered so
      // far are dropped.
      if (Status s = m->check_labels(view); !s) return fail(std::move(s.error()));
      // The name is copied into a string because the metrics are destroyed when the lambda
      // returns. Every metric reads the same transformed values.
      scores.emplace_back(std::string(m->name()), m->evaluate_info(values, view));
    }
    return scores;
  });
  if (!out) return out.error().raise();

  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(out->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < out->size(); ++i) {
    const auto& [name, score] = (*out)[i];
    // With s# the name is passed as a pointer and a length, and that length must be a Py_ssize_t.
    PyObject* item = Py_BuildValue("(s#d)", name.data(), static_cast<Py_ssize_t>(name.size()), score);
    if (!item) return nullptr;
    // PyList_SetItem takes over `item` even when it fails, so there is nothing to release on the
    // error path.
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item) < 0) return nullptr;
  }
  return list.release();
}

const char* const kInstallParams[] = {"nthread", "callback", "from_worker"};
const FunctionDescription kInstallDesc{nullptr, "_test_install_nthread_pool", kInstallParams, 0, 3, {}, 0};

// The callback runs on whichever thread runs the work and takes the lock for
// its own call; its exception (or result) travels back through `held`.
PyObject* test_install_nthread_pool(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!kInstallDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  std::uint64_t nthread = 0;
  if (!extract_u64(a[0], "nthread", nthread)) return nullptr;
  // A borrowed reference: the caller's arguments keep the callback alive while the lock is
  // released.
  PyObject* callback = a[1];
  bool from_worker = false;
  if (!to_bool(a[2], from_worker)) return nullptr;

  // This group carries the callback's outcome between threads. `work` writes it under the lock,
  // and this function reads it only after the work has finished.
  Ref result;
  PyObject* exc_type = nullptr;
  PyObject* exc_value = nullptr;
  PyObject* exc_tb = nullptr;
  // The three values are read before the callback is entered, on the very thread that runs the
  // work, because the worker queries depend on the current thread.
  auto work = [&]() -> Result<int> {
    const std::size_t threads = pool::current_num_threads();
    const long index = pool::current_worker_index();
    const bool on_process_pool = pool::is_process_pool_worker();
    // The work runs with the lock released, so it is retaken just for the call, the building of
    // its arguments and the storing of its result.
    with_gil_state([&] {
      result = Ref::steal(PyObject_CallFunction(callback, "nlO", static_cast<Py_ssize_t>(threads), index,
                                                on_process_pool ? Py_True : Py_False));
      // A pending exception belongs to the thread state that raised it. Fetching it moves it into
      // the shared pointers; otherwise it would be left behind on a worker.
      if (!result) PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
    });
    // Zero is returned even if the callback raised, because that outcome travels through
    // `exc_type` and not through the Result.
    return 0;
  };
  // Keeps an error of install_nthread_pool apart from the pool's own errors, so that both branches
  // below report it the same way.
  std::optional<Error> failed;
  auto run = [&]() -> Result<int> {
    auto r = install_nthread_pool(nthread, work);
    if (!r) failed = r.error();
    return 0;
  };
  // Both branches release the lock before the work starts: run_in_process_pool does so itself, the
  // other does it explicitly. If it were kept while another thread ran the callback, that thread
  // would wait for the lock and this one for that thread.
  if (from_worker) {
    auto out = run_in_process_pool(run);
    if (!out) return out.error().raise();
  } else {
    AllowThreads nogil;
    (void)run();
  }
  // An installation failure is reported first, then the callback's exception; only after both is
  // `result` returned.
  if (failed) return raise_core(std::move(*failed));
  if (exc_type) {
    // PyErr_Restore takes over all three references, so they must not be released here.
    PyErr_Restore(exc_type, exc_value, exc_tb);
    return nullptr;
  }
  return result.release();
}

const char* const kBudgetRunParams[] = {"params", "dtrain", "budget", "iteration_limit", "trace"};
// The first three parameters are required. Omitted trailing ones leave a[3] and a[4] null, hence
// the null tests below.
const FunctionDescription kBudgetRunDesc{nullptr, "_test_budget_run", kBudgetRunParams, 0, 3, {}, 0};

// Turns one round's record into a dict. It makes Python objects, so it must run with the lock
// held, after training. An empty Ref means an exception is set.
Ref budget_round_dict(const training::budget::BudgetRoundRecord& r) {
  // Indexed by the numeric value of `tree_stop`, so the order must follow that enum. A value added
  // there needs a name here, or the lookup runs past the array.
  static constexpr const char* kTreeStops[] = {"Exhausted", "GainTarget", "NodeLimit"};
  // Both branches produce a Ref, so the cleanup is the same for a new float and for None.
  Ref target = r.gain_target ? Ref::steal(PyFloat_FromDouble(*r.gain_target)) : Ref::borrow(Py_None);
  if (!target) return {};
  // The format has eleven key and value pairs, which must match the arguments in order and type. O
  // takes its own reference, so `target` still releases its own.
  return Ref::steal(Py_BuildValue(
      "{s:K,s:K,s:s,s:O,s:d,s:d,s:K,s:K,s:K,s:O,s:d}", "round", static_cast<unsigned long long>(r.round), "nodes",
      static_cast<unsigned long long>(r.nodes), "tree_stop", kTreeStops[static_cast<int>(r.tree_stop)], "target",
      target.get(), "realized", r.realized_gain, "quality", r.quality, "S",
      static_cast<unsigned long long>(r.since_target), "W", static_cast<unsigned long long>(r.weak_rounds), "N",
      static_cast<unsigned long long>(r.stale_rounds), "weak", r.weak ? Py_True : Py_False, "mean_loss",
      r.mean_loss));
}

PyObject* test_budget_run(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5];
  if (!kBudgetRunDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const config::TrainingParams* params = params_arg(a[0], "params");
  if (!params) return nullptr;
  const data::DMatrix* dtrain = dmatrix_arg(a[1], "dtrain");
  if (!dtrain) return nullptr;
  training::budget::BudgetSettings settings;
  if (!extract_f64(a[2], "budget", settings.budget)) return nullptr;
  // Omitted or None leaves the limit as BudgetSettings constructs it.
  if (a[3] && a[3] != Py_None) {
    std::uint64_t limit = 0;
    if (!extract_u64(a[3], "iteration_limit", limit)) return nullptr;
    settings.iteration_limit = limit;
  }
  bool trace = false;
  if (a[4] && !to_bool(a[4], trace)) return nullptr;
  std::vector<training::budget::BudgetRoundRecord> rounds;
  training::budget::BudgetRoundObserver observer;
  // The observer stays empty unless a trace is wanted. It stores plain C++ records, so it can run
  // without the lock. `rounds` is declared before the pool call and outlives it.
  if (trace) observer = [&rounds](const training::budget::BudgetRoundRecord& r) { rounds.push_back(r); };
  auto out = run_in_process_pool(
      [&] { return training::budget::train_with_budget(*params, *dtrain, settings, observer); });
  if (!out) return out.error().raise();
  // Indexed by the numeric value of `stop`, with the same ordering rule as the tree stop names.
  static constexpr const char* kStops[] = {"WeakStump", "WeakRounds", "NoImprovement", "RoundCap", "NonFiniteLoss"};
  const double eta = out->learning_rate;
  const char* stop = kStops[static_cast<int>(out->stop)];
  // Only the model is moved out of `out`; the rate and the stop name have already been taken.
  Ref booster = wrap_booster(std::move(out->model));
  if (!booster) return nullptr;
  // O adds a reference for the tuple, and `booster` drops its own on return.
  if (!trace) return Py_BuildValue("(Ods)", booster.get(), eta, stop);
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rounds.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    Ref item = budget_round_dict(rounds[i]);
    if (!item) return nullptr;
    // The list slot takes over the reference, so `item` has to release it rather than drop it.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return Py_BuildValue("(OdsO)", booster.get(), eta, stop, list.get());
}

const char* const kGradientsParams[] = {"params", "dtrain", "margins"};
const FunctionDescription kGradientsDesc{nullptr, "_test_objective_gradients", kGradientsParams, 0, 3, {}, 0};

// Unlike the metrics hook, this one takes margins of rank 1 only and passes them to the objective
// untransformed.
PyObject* test_objective_gradients(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!kGradientsDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  const config::TrainingParams* params = params_arg(a[0], "params");
  if (!params) return nullptr;
  const data::DMatrix* dtrain = dmatrix_arg(a[1], "dtrain");
  if (!dtrain) return nullptr;
  ReadArray margin_array;
  if (!read_array(a[2], Elem::F32, 1, "margins", margin_array)) return nullptr;
  std::span<const float> margins;
  if (!f32_array_slice(margin_array, "margins", margins)) return nullptr;
  // Checked before entering the pool, because the pair buffer is sized from the margins while the
  // labels come from `dtrain`. For 5 rows, 4 margins raise ValueError.
  if (margins.size() != dtrain->n_rows()) return raise_value_error("margins: one per row of dtrain");
  auto out = run_in_process_pool([&]() -> Result<std::vector<objective::GradientPair>> {
    auto objective = objective::build_objective_from_params(*params, dtrain->n_targets());
    if (!objective) return fail(std::move(objective.error()));
    // gradient_info fills a caller-supplied buffer, so it must already have one pair per margin.
    std::vector<objective::GradientPair> pairs(margins.size());
    (*objective)->gradient_info(margins, dtrain->info_view(), pairs);
    return pairs;
  });
  if (!out) return out.error().raise();
  // Splits the interleaved pairs into two columns: (0.5, 1) and (-0.25, 2) become grad [0.5,
  // -0.25] and hess [1, 2].
  std::vector<float> grad(out->size());
  std::vector<float> hess(out->size());
  for (std::size_t i = 0; i < out->size(); ++i) {
    grad[i] = (*out)[i].grad;
    hess[i] = (*out)[i].hess;
  }
  // The length is taken before `grad` is moved away, as a moved-from vector no longer reports it.
  // `hess` has the same length and shares these dims.
  const npy_intp dims[1] = {static_cast<npy_intp>(grad.size())};
  Ref g = vector_to_array(std::move(grad), std::span<const npy_intp>(dims, 1));
  if (!g) return nullptr;
  Ref h = vector_to_array(std::move(hess), std::span<const npy_intp>(dims, 1));
  if (!h) return nullptr;
  return Py_BuildValue("(OO)", g.get(), h.get());
}

// Reports the figure last_training_thread_stack() holds as a Python int; it starts no training
// itself.
PyObject* test_training_stack(PyObject*, PyObject*) { return PyLong_FromSize_t(last_training_thread_stack()); }

// A copy of a dense matrix's values, (rows, cols) float32; None for CSR.
PyObject* test_dense_values(PyObject*, PyObject* arg) {
  const data::DMatrix* m = dmatrix_arg(arg, "data");
  if (!m) return nullptr;
  // Tested before dense_values() is read, because a CSR matrix has no dense block to copy.
  if (m->csr()) Py_RETURN_NONE;
  const auto v = m->dense_values();
  const npy_intp dims[2] = {static_cast<npy_intp>(m->n_rows()), static_cast<npy_intp>(m->n_cols())};
  // The values are copied into a new vector that the array takes over, so the array does not
  // depend on the matrix and writing to it leaves the matrix unchanged.
  return vector_to_array(std::vector<float>(v.begin(), v.end()), std::span<const npy_intp>(dims, 2)).release();
}

// There is no null entry at the end, because add_test_hooks walks the array by its size and would
// try to register a sentinel. The keyword hooks have a different C signature from PyCFunction; the
// intermediate cast avoids a compiler warning, and the flags must match the real signature, since
// they decide how CPython calls it.
PyMethodDef test_defs[] = {
    {"_test_pool_state", test_pool_state, METH_NOARGS, nullptr},
    {"_test_fail_next_online_update", test_fail_next_online_update, METH_NOARGS, nullptr},
    {"_test_hold_online_commits", test_hold_online_commits, METH_O, nullptr},
    {"_test_online_commit_held", test_online_commit_held, METH_NOARGS, nullptr},
    {"_test_online_cache_memory", test_online_cache_memory, METH_O, nullptr},
    {"_test_training_stack", test_training_stack, METH_NOARGS, nullptr},
    {"_test_raise_core_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(test_raise_core_error)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_test_advance_fork_generation", test_advance_fork_generation, METH_O, nullptr},
    {"_test_dense_values", test_dense_values, METH_O, nullptr},
    {"_test_borrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(test_borrow)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_test_install_nthread_pool",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(test_install_nthread_pool)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_test_budget_run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(test_budget_run)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_test_objective_gradients",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(test_objective_gradients)), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"_test_eval_metrics", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(test_eval_metrics)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
};

}  // namespace

// Returns 0 both when the hooks are added and when they are left out, so a normal import does not
// fail; -1 means an exception is set.
int add_test_hooks(PyObject* module) {
  const char* flag = std::getenv("TARNVELDE_TEST_HOOKS");
  // Unset, empty and exactly "0" all mean off. Any other text turns the hooks on, including
  // "false".
  if (!flag || !*flag || std::string(flag) == "0") return 0;
  // The module's name is passed on so that each function reports it as its `__module__`.
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) return -1;
  for (PyMethodDef& def : test_defs) {
    Ref fn = Ref::steal(PyCFunction_NewEx(&def, module, modname.get()));
    // Setting the attribute takes its own reference, and `fn` drops the first one at the end of
    // each pass. A failure midway leaves the earlier hooks on the module.
    if (!fn || PyObject_SetAttrString(module, def.ml_name, fn.get()) < 0) return -1;
  }
  return 0;
}

}  // namespace tarnvelde::py

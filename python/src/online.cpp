// The online model classes: OnlineParams (the update mode) and OnlineModel,
// the one object of the module whose state changes after it is made. An
// update is admitted on its caller's thread through the `updating` flag,
// then its job takes the state mutex for its whole run, works on copies, and
// replaces model, data and cache together only once the calling thread has
// checked for signals after the last updated iteration. A forked child drops
// an update that a thread of its parent was running (see adopt_after_fork).

#include "online.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "booster.hpp"
#include "classes.hpp"
#include "data.hpp"
#include "error/internal.hpp"
#include "interruptible.hpp"
#include "params.hpp"
#include "pool/process.hpp"
#include "pool/sized.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"
#include "py/module_util.hpp"
#include "py/numpy.hpp"
#include "py/road.hpp"
#include "text/cat.hpp"
#include "text/number.hpp"
#include "train_thread.hpp"
#include "training/api.hpp"
#include "training/online/state.hpp"
#include "training/online/update.hpp"
#include "training/online/validate.hpp"
#include "training/prepare.hpp"

namespace tarnvelde::py {

namespace {
namespace online_local {

namespace online = training::online;

constexpr const char* kBusy =
    "the online model is being updated (from another thread or this update's callback); its model, data "
    "and updates are available once the update returns";
constexpr const char* kPoisoned = "an earlier update of this online model panicked; its state is unknown";

std::atomic<bool> g_fail_next_update{false};

// ---- OnlineParams ----

struct PyOnlineParams {
  PyObject_HEAD
  std::uint64_t mode;  // 0 exact, 1 approximate
  double tolerance;
};

PyObject* g_params_type = nullptr;

Ref new_online_params(std::uint64_t mode, double tolerance) {
  if (!g_params_type) {
    PyErr_SetString(PyExc_RuntimeError, "the OnlineParams class is not initialised");
    return nullptr;
  }
  auto* tp = reinterpret_cast<PyTypeObject*>(g_params_type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (!obj) return nullptr;
  auto* p = reinterpret_cast<PyOnlineParams*>(obj);
  p->mode = mode;
  p->tolerance = tolerance;
  return Ref::steal(obj);
}

void online_params_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

PyObject* online_params_exact(PyObject*, PyObject*) { return new_online_params(0, NAN).release(); }

const char* const kApproxParams[] = {"tolerance"};
const FunctionDescription kApproxDesc{"OnlineParams", "approximate", kApproxParams, 0, 1, {}, 0};

PyObject* online_params_approximate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!kApproxDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  double tolerance = 0.0;
  if (!extract_f64(a[0], "tolerance", tolerance)) return nullptr;
  if (!(tolerance > 0.0 && tolerance <= 1.0))
    return raise_core(
        Error::invalid_parameter("tolerance", text::cat("must be in (0, 1], got ", text::format_f64(tolerance))));
  return new_online_params(1, tolerance).release();
}

PyObject* online_params_get_mode(PyObject* self, void*) {
  return PyUnicode_FromString(reinterpret_cast<PyOnlineParams*>(self)->mode == 1 ? "approximate" : "exact");
}

PyObject* online_params_get_tolerance(PyObject* self, void*) {
  const auto* p = reinterpret_cast<PyOnlineParams*>(self);
  if (p->mode != 1) Py_RETURN_NONE;
  return PyFloat_FromDouble(p->tolerance);
}

// The mode of an OnlineParams argument.
bool mode_arg(PyObject* obj, online::OnlineParams& out) {
  if (!g_params_type || !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(g_params_type))) {
    raise_downcast_error(obj, "OnlineParams");
    note_while_processing("mode");
    return false;
  }
  const auto* p = reinterpret_cast<PyOnlineParams*>(obj);
  out = p->mode == 1 ? online::OnlineParams::approx(p->tolerance) : online::OnlineParams::exact();
  return true;
}

PyMethodDef online_params_methods[] = {
    {"exact", online_params_exact, METH_NOARGS | METH_STATIC, "exact()\n--\n\n"},
    {"approximate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(online_params_approximate)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "approximate(tolerance)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef online_params_getset[] = {
    {"mode", online_params_get_mode, nullptr, "\"exact\" or \"approximate\".", nullptr},
    {"tolerance", online_params_get_tolerance, nullptr, "The approximate mode's tolerance (None when exact).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot online_params_slots[] = {
    {Py_tp_doc, const_cast<char*>("An update mode (`online::OnlineParams`): `exact()` or `approximate(tolerance)`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(online_params_dealloc)},
    {Py_tp_methods, online_params_methods},
    {Py_tp_getset, online_params_getset},
    {0, nullptr},
};

PyType_Spec online_params_type_def = {
    "tarnvelde._tarnvelde.OnlineParams",
    sizeof(PyOnlineParams),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    online_params_slots,
};

// ---- OnlineModel ----

// A process at one fork generation: a forked child is another lineage than
// its parent, whose threads it does not have.
struct Lineage {
  std::uint32_t pid = 0;
  std::uint64_t generation = 0;

  static Lineage current() noexcept {
    return {static_cast<std::uint32_t>(::getpid()), pool::fork_generation()};
  }
  bool operator==(const Lineage&) const = default;
};

// The object's state. `core` and `poisoned` are guarded by `*m`. `lineage`
// is the process whose threads may hold `*m`, `updating` or `committing`; it
// is read and written with the interpreter lock held.
struct OnlineObject {
  std::mutex* m = new std::mutex;
  bool poisoned = false;
  std::unique_ptr<online::OnlineModel> core;
  std::atomic<std::uint64_t> num_row{0};
  std::atomic<bool> updating{false};
  std::atomic<bool> committing{false};  // set while an update replaces model, data and cache
  Lineage lineage = Lineage::current();

  OnlineObject() = default;
  OnlineObject(const OnlineObject&) = delete;
  OnlineObject& operator=(const OnlineObject&) = delete;
  ~OnlineObject() { delete m; }
};

// In a forked child, at the first use of the object: the update a thread of
// the parent was running is gone and its admission with it. Its work was on
// copies, so the state is the last committed one, unless the fork landed in
// the commit itself, which leaves the state poisoned. A mutex the parent's
// threads held stays locked for good: it is left (never destroyed) and
// replaced. The copy of the cache that update was changing only shares the
// cache's buffers, which it never wrote. Called with the interpreter lock held, before any
// use of the state, so no thread of this process holds anything of it yet.
void adopt_after_fork(OnlineObject& s) {
  const Lineage now = Lineage::current();
  if (s.lineage == now) return;
  s.lineage = now;
  if (s.m->try_lock()) {
    s.m->unlock();
  } else {
    s.m = new std::mutex;
  }
  if (s.committing.exchange(false)) s.poisoned = true;
  s.updating.store(false);
}

struct PyOnlineModel {
  PyObject_HEAD
  OnlineObject* state;
};

PyObject* g_model_type = nullptr;

OnlineObject& state_of(PyObject* self) {
  OnlineObject& s = *reinterpret_cast<PyOnlineModel*>(self)->state;
  adopt_after_fork(s);
  return s;
}

void online_model_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  delete &state_of(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

Ref wrap_online_model(online::OnlineModel&& core) {
  if (!g_model_type) {
    PyErr_SetString(PyExc_RuntimeError, "the OnlineModel class is not initialised");
    return nullptr;
  }
  auto state = std::make_unique<OnlineObject>();
  state->num_row.store(core.data.n_rows());
  state->core = std::make_unique<online::OnlineModel>(std::move(core));
  auto* tp = reinterpret_cast<PyTypeObject*>(g_model_type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (!obj) return nullptr;
  reinterpret_cast<PyOnlineModel*>(obj)->state = state.release();
  return Ref::steal(obj);
}

bool instance_arg(PyObject* obj, PyObject* type, const char* type_name, const char* name) {
  if (type && PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) return true;
  raise_downcast_error(obj, type_name);
  note_while_processing(name);
  return false;
}

// A read's access to the state: fails fast while an update is admitted or
// the mutex is held, and on a poisoned state. Called without the lock.
std::optional<LazyErr> lock_state(OnlineObject& s, std::unique_lock<std::mutex>& lock) {
  if (s.updating.load()) return tarnvelde_error_lazy(kBusy);
  lock = std::unique_lock(*s.m, std::try_to_lock);
  if (!lock.owns_lock()) return tarnvelde_error_lazy(kBusy);
  if (s.poisoned) {
    lock.unlock();
    return tarnvelde_error_lazy(kPoisoned);
  }
  return std::nullopt;
}

// Runs `read(core)` under the state's lock, with the interpreter lock
// released; the refusal of lock_state when the state cannot be read.
template <class F>
std::optional<LazyErr> read_state(OnlineObject& s, F&& read) {
  AllowThreads nogil;
  std::unique_lock<std::mutex> lock;
  std::optional<LazyErr> err = lock_state(s, lock);
  if (!err) read(*s.core);
  return err;
}

PyObject* online_model_get_model(PyObject* self, void*) {
  try {
    OnlineObject& s = state_of(self);
    std::optional<model::BoostedModel> copy;
    const std::optional<LazyErr> err = read_state(s, [&](auto& core) { copy.emplace(core.model); });
    if (err) return err->raise();
    return wrap_booster(std::move(*copy)).release();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* online_model_get_data(PyObject* self, void*) {
  try {
    OnlineObject& s = state_of(self);
    std::optional<data::DMatrix> copy;
    const std::optional<LazyErr> err = read_state(s, [&](auto& core) { copy.emplace(core.data.clone()); });
    if (err) return err->raise();
    return wrap_dmatrix(std::move(*copy)).release();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* online_model_get_num_row(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(state_of(self).num_row.load());
}

PyObject* cache_memory_of(PyObject* self) {
  try {
    OnlineObject& s = state_of(self);
    std::optional<online::CacheMemory> memory;
    const std::optional<LazyErr> err = read_state(s, [&](auto& core) {
      if (core.cache) memory = core.cache->memory();
    });
    if (err) return err->raise();
    if (!memory) Py_RETURN_NONE;
    const std::pair<const char*, std::uint64_t> parts[] = {{"histograms", memory->histograms},
                                                          {"gradients", memory->gradients},
                                                          {"slots", memory->slots},
                                                          {"node_sums", memory->node_sums},
                                                          {"binned", memory->binned}};
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    for (const auto& [name, bytes] : parts) {
      Ref value = Ref::steal(PyLong_FromUnsignedLongLong(bytes));
      if (!value || PyDict_SetItemString(out.get(), name, value.get()) < 0) return nullptr;
    }
    return out.release();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// ---- OnlineModel.train ----

const char* const kTrainParams[] = {"params", "dtrain", "num_boost_round", "mode"};
const FunctionDescription kTrainDesc{"OnlineModel", "train", kTrainParams, 0, 4, {}, 0};

PyObject* online_model_train(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  if (!kTrainDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  try {
    if (!instance_arg(a[0], params_type(), "Params", "params")) return nullptr;
    const config::TrainingParams* params = params_arg(a[0], "params");
    if (!params) return nullptr;
    const data::DMatrix* dtrain = dmatrix_arg(a[1], "dtrain");
    if (!dtrain) return nullptr;
    std::uint64_t rounds = 0;
    if (!extract_u64(a[2], "num_boost_round", rounds)) return nullptr;
    online::OnlineParams mode;
    if (!mode_arg(a[3], mode)) return nullptr;

    auto stop = std::make_shared<StopFlag>();
    auto errors = std::make_shared<TrainingErrorSlot>();
    training::RoundHook hook = python_round_hook(stop, errors, nullptr);
    const util::StopSignal stop_signal = stop_signal_of(*stop);
    std::optional<Result<online::OnlineModel>> outcome;
    const std::function<void()> job = [&] {
      outcome.emplace([&]() -> Result<online::OnlineModel> {
        if (auto ok = online::check_update_settings(*params, *dtrain, mode.approximate); !ok)
          return fail(std::move(ok.error()));
        training::Trainer trainer{.evals = {}, .params = *params, .dtrain = *dtrain, .num_boost_round = rounds};
        trainer.round_hook = std::move(hook);
        auto trained = training::Trainer::train(std::move(trainer));
        if (!trained) return fail(std::move(trained.error()));
        // A stopped run's shortened model is dropped before its state (and
        // the approximate mode's cache) is built.
        if (stop_signal.requested()) return fail(util::stopped_error());
        return online::OnlineModel::from_model(std::move(trained->model), *params, *dtrain, mode.approximate,
                                               mode.tolerance, stop_signal);
      }());
    };
    std::optional<LazyErr> failure = run_in_training_thread(job, *stop, *errors);
    if (failure) return failure->raise();
    if (Ref held = errors->take()) return restore_current_exception(std::move(held));
    if (!outcome) return internal_error_lazy("the training job did not run").raise();
    if (!*outcome) return raise_core(std::move(outcome->error()));
    return wrap_online_model(std::move(**outcome)).release();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// ---- OnlineModel.from_model ----

const char* const kFromModelParams[] = {"booster", "params", "dtrain", "mode"};
const FunctionDescription kFromModelDesc{"OnlineModel", "from_model", kFromModelParams, 0, 4, {}, 0};

PyObject* online_model_from_model(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  if (!kFromModelDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  try {
    const std::shared_ptr<const model::BoostedModel>* booster = booster_arg(a[0], "booster");
    if (!booster) return nullptr;
    if (!instance_arg(a[1], params_type(), "Params", "params")) return nullptr;
    const config::TrainingParams* params = params_arg(a[1], "params");
    if (!params) return nullptr;
    const data::DMatrix* dtrain = dmatrix_arg(a[2], "dtrain");
    if (!dtrain) return nullptr;
    online::OnlineParams mode;
    if (!mode_arg(a[3], mode)) return nullptr;
    const model::BoostedModel* source = booster->get();
    auto made = run_in_process_pool([&] {
      return online::OnlineModel::from_model(*source, *params, *dtrain, mode.approximate, mode.tolerance);
    });
    if (!made) return made.error().raise();
    return wrap_online_model(std::move(*made)).release();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// ---- OnlineModel.update ----

// What the update job hands back besides the stop record.
struct UpdateOutcome {
  std::optional<std::array<std::uint64_t, 3>> counts;
  std::optional<LazyErr> error;
};

// A byte set once the round hook asked the update to stop.
struct StopRecord {
  std::atomic<bool> set{false};
};

// Clears `updating` on every way out of an admitted update.
struct AdmissionGuard {
  std::atomic<bool>& flag;
  ~AdmissionGuard() { flag.store(false); }
};

// Test hook: while set, a commit waits at its start (with `g_commit_held`
// set) until it is cleared.
std::atomic<bool> g_hold_commits{false};
std::atomic<bool> g_commit_held{false};

// Marks the commit of an update for its scope: the moves that replace model,
// data and cache, which a fork may cut in half.
class CommitMark {
 public:
  explicit CommitMark(OnlineObject& object) noexcept : object_(object) {
    object_.committing.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    while (g_hold_commits.load()) {
      g_commit_held.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    g_commit_held.store(false);
  }
  ~CommitMark() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    object_.committing.store(false);
  }
  CommitMark(const CommitMark&) = delete;
  CommitMark& operator=(const CommitMark&) = delete;

 private:
  OnlineObject& object_;
};

// Replaces the state's data with `next`; the replaced values' buffer is
// kept for the next update's copy when nothing else shares it (no clone
// handed out, not the caller's matrix). Within the commit.
void replace_data(online::OnlineModel& core, data::DMatrix next) {
  data::DMatrix old = std::exchange(core.data, std::move(next));
  const data::DenseStorage* values = old.dense();
  core.spare_values = values && values->data.use_count() == 1 ? *values : data::DenseStorage{};
}

Result<std::array<std::uint64_t, 3>> run_online_update(online::OnlineModel& core, const data::DMatrix* additions,
                                                       std::span<const std::uint64_t> deletions,
                                                       const training::RoundHook& hook, StopRecord& record,
                                                       const CommitConfirmer& confirm, OnlineObject& object) {
  auto mask = online::validate_update(core, additions, deletions);
  if (!mask) return fail(std::move(mask.error()));
  // One pool of the parameters' nthread for every parallel step of the update.
  auto workers = pool::SizedPool::build(static_cast<std::size_t>(core.params.nthread));
  if (!workers) return fail(std::move(workers.error()));
  auto updated = workers->run([&] {
    return online::updated_training_data(core.data, *mask, additions, core.spare_values);
  });
  if (!updated) return fail(std::move(updated.error()));
  if (auto ok = training::Trainer::validate(core.params, *updated); !ok) return fail(std::move(ok.error()));
  auto objective = online::online_objective(core.params);
  if (!objective) return fail(std::move(objective.error()));
  if (auto intercept = training::estimate_intercept(core.params, **objective, updated->info_view(), 1); !intercept)
    return fail(std::move(intercept.error()));
  const std::uint64_t rounds = core.model.rounds_and_remainder().first;

  // Calls the caller's hook and records a stop request.
  auto recording = [&](std::span<const double> scores, std::uint64_t round,
                       const training::EvalHistory* history) {
    const bool stop = hook(scores, round, history);
    if (stop) record.set.store(true);
    return stop;
  };

  std::array<std::uint64_t, 3> counts{};
  if (!core.cache) {
    bool stopped = false;
    training::Trainer trainer{.evals = {}, .params = core.params, .dtrain = *updated, .num_boost_round = rounds};
    trainer.round_hook = [&](std::span<const double> scores, std::uint64_t round,
                             const training::EvalHistory* history) {
      const bool stop = recording(scores, round, history);
      if (stop) stopped = true;
      return stop;
    };
    auto trained = training::Trainer::train(std::move(trainer));
    if (!trained) return fail(std::move(trained.error()));
    if (stopped || trained->model.rounds_and_remainder().first != rounds || !confirm())
      return fail(online::update_interrupted_error());
    counts = {online::count_unchanged_splits(core.model, trained->model), rounds, updated->n_rows()};
    const CommitMark commit(object);
    core.model = std::move(trained->model);
    replace_data(core, std::move(*updated));
    object.num_row.store(core.data.n_rows());
  } else {
    online::OnlineCache cache;
    const training::RoundHook stop_recorder = recording;
    auto update = workers->run([&] {
      cache = core.cache->copy();
      return online::update_approximate(core.params, core.data, *updated, *mask, core.model, cache, stop_recorder);
    });
    if (!update) return fail(std::move(update.error()));
    if (!confirm()) return fail(online::update_interrupted_error());
    model::BoostedModel next = online::clone_model_with_trees(core.model, std::move(update->trees));
    if (auto ok = training::check_trained_model(next); !ok) return fail(std::move(ok.error()));
    counts = {update->kept_nodes, update->regrown_subtrees, update->refreshed_rows};
    std::optional<online::OnlineCache> replaced;
    {
      const CommitMark commit(object);
      core.model = std::move(next);
      replace_data(core, std::move(*updated));
      replaced = std::exchange(core.cache, std::move(cache));
      object.num_row.store(core.data.n_rows());
    }
    // The replaced cache's trees hold many shared blocks: dropped in parallel.
    workers->run([&] { replaced->release(); });
    // The committed cache's histograms now held by it alone take the
    // update's additions in place. A fold cut short leaves a cache that is
    // not readable: the state is poisoned.
    {
      const CommitMark fold(object);
      try {
        workers->run([&] { core.cache->fold(); });
      } catch (...) {
        object.poisoned = true;
        throw;
      }
    }
  }
  return counts;
}

const char* const kUpdateParams[] = {"additions", "deletions", "on_round"};
const FunctionDescription kUpdateDesc{"OnlineModel", "update", kUpdateParams, 0, 2, {}, 0};

PyObject* online_model_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3] = {nullptr, nullptr, nullptr};
  if (!kUpdateDesc.extract_fastcall(args, nargs, kwnames, a)) return nullptr;
  try {
    const data::DMatrix* additions = nullptr;
    if (a[0] != Py_None) {
      additions = dmatrix_arg(a[0], "additions");
      if (!additions) return nullptr;
    }
    ReadArray deletions_arr;
    if (!convert_array(a[1], Elem::I64, 1, "deletions", false, deletions_arr)) return note_while_processing("deletions");
    std::span<const std::int64_t> raw;
    if (!i64_array_slice(deletions_arr, "deletions", raw)) return nullptr;
    std::vector<std::uint64_t> deletions;
    deletions.reserve(raw.size());
    for (const std::int64_t d : raw) {
      if (d < 0) return raise_tarnvelde_error(text::cat("deletions: negative row index ", d));
      deletions.push_back(static_cast<std::uint64_t>(d));
    }
    Ref on_round;
    if (a[2] && a[2] != Py_None) on_round = Ref::borrow(a[2]);

    auto errors = std::make_shared<TrainingErrorSlot>();
    OnlineObject& s = state_of(self);
    bool expected = false;
    if (!s.updating.compare_exchange_strong(expected, true)) return raise_tarnvelde_error(kBusy);
    AdmissionGuard admitted{s.updating};

    auto stop = std::make_shared<StopFlag>();
    const training::RoundHook hook = python_round_hook(stop, errors, std::move(on_round));
    StopRecord record;
    UpdateOutcome outcome;
    const std::function<void(const CommitConfirmer&)> job = [&](const CommitConfirmer& confirm) {
      std::unique_lock lock(*s.m);
      if (s.poisoned) {
        outcome.error = tarnvelde_error_lazy(kPoisoned);
        return;
      }
      try {
        if (g_fail_next_update.exchange(false)) error::internal_failure("a forced failure of an online update");
        auto counts = run_online_update(*s.core, additions, deletions, hook, record, confirm, s);
        if (counts) {
          outcome.counts = *counts;
        } else {
          outcome.error = to_py_err(std::move(counts.error()));
        }
      } catch (const std::bad_alloc&) {
        // Every change is made on copies before the commit's moves.
        throw;
      } catch (...) {
        s.poisoned = true;
        throw;
      }
    };
    std::optional<LazyErr> failure = run_in_training_thread(job, *stop, *errors);
    if (failure) {
      errors->take();
      return failure->raise();
    }
    if (Ref held = errors->take()) return restore_current_exception(std::move(held));
    if (record.set.load()) Py_RETURN_NONE;
    if (outcome.error) return outcome.error->raise();
    if (!outcome.counts) return internal_error_lazy("the update job did not run").raise();
    const auto& c = *outcome.counts;
    return Py_BuildValue("(KKK)", static_cast<unsigned long long>(c[0]), static_cast<unsigned long long>(c[1]),
                         static_cast<unsigned long long>(c[2]));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyMethodDef online_model_methods[] = {
    {"train", fastcall<online_model_train>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "train(params, dtrain, num_boost_round, mode)\n--\n\n"
     "Trains `num_boost_round` iterations on `dtrain`, keeping what updates\n"
     "need."},
    {"from_model", fastcall<online_model_from_model>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_model(booster, params, dtrain, mode)\n--\n\n"
     "Resumes from `booster`, trained with `params` on `dtrain`."},
    {"update", fastcall<online_model_update>(), METH_FASTCALL | METH_KEYWORDS,
     "update($self, additions, deletions, on_round=None)\n--\n\n"
     "Adds `additions`' rows and deletes the rows `deletions`, calling\n"
     "`on_round(iteration, scores) -> stop` after every updated iteration.\n"
     "Returns `None` when `on_round` stopped the update, which then changed\n"
     "nothing, as does an exception or `KeyboardInterrupt` (re-raised): the\n"
     "update is applied only once the caller has checked for signals after\n"
     "the last iteration."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef online_model_getset[] = {
    {"model", online_model_get_model, nullptr, "The current model (a copy).", nullptr},
    {"data", online_model_get_data, nullptr, "The current training data (a copy).", nullptr},
    {"num_row", online_model_get_num_row, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot online_model_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("A model with its training data and update state. The one class with\n"
                       "mutable state: an update changes it in place (copying the per-node\n"
                       "histograms would cost more than the update) under a mutex. An update is\n"
                       "admitted on its caller's thread, before any of its work is scheduled\n"
                       "(`updating`); while one is admitted, reading the model or data and\n"
                       "starting another update fail fast, from any thread or the update's own\n"
                       "callback, instead of waiting behind it. The admitted update waits only\n"
                       "for a read in progress, which holds the mutex briefly. The row count is\n"
                       "readable throughout.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(online_model_dealloc)},
    {Py_tp_methods, online_model_methods},
    {Py_tp_getset, online_model_getset},
    {0, nullptr},
};

PyType_Spec online_model_type_def = {
    "tarnvelde._tarnvelde.OnlineModel",
    sizeof(PyOnlineModel),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    online_model_slots,
};

}  // namespace online_local
}  // namespace

PyObject* test_fail_next_online_update(PyObject*, PyObject*) {
  online_local::g_fail_next_update.store(true);
  Py_RETURN_NONE;
}

PyObject* test_hold_online_commits(PyObject*, PyObject* arg) {
  const int hold = PyObject_IsTrue(arg);
  if (hold < 0) return nullptr;
  online_local::g_hold_commits.store(hold != 0);
  Py_RETURN_NONE;
}

PyObject* test_online_commit_held(PyObject*, PyObject*) {
  return PyBool_FromLong(online_local::g_commit_held.load() ? 1 : 0);
}

PyObject* test_online_cache_memory(PyObject*, PyObject* arg) {
  if (!online_local::instance_arg(arg, online_local::g_model_type, "OnlineModel", "online")) return nullptr;
  return online_local::cache_memory_of(arg);
}

int add_online_model(PyObject* module) {
  return add_class(module, online_local::g_model_type, online_local::online_model_type_def, "OnlineModel");
}

int add_online_params(PyObject* module) {
  return add_class(module, online_local::g_params_type, online_local::online_params_type_def, "OnlineParams");
}

}  // namespace tarnvelde::py

"""The process at interpreter exit while a thread is still inside a long call:
the interpreter ends such a thread when it retakes the lock; the process
must still end with its normal status, never through std::terminate."""

import pytest

# Each script starts `CALL` in a loop on a thread the interpreter does not
# wait for, lets it get going, and returns. An object that the interpreter
# releases while it finalizes sleeps for a second, so that the looping thread
# retakes the lock (a poll of the training thread, or the end of a pool call)
# while the interpreter is being finalized.
PRELUDE = """
import os, signal, sys, threading, time, types
import numpy as np
from tarnvelde import (DiffusionModel, DiffusionParams, DMatrix, ForestModel, ForestParams, OnlineModel,
                       OnlineParams, Params, train, train_with_budget)

NAN = float("nan")
rng = np.random.default_rng(0)
x = rng.normal(size=(1000, 4)).astype(np.float32)
y = (x[:, 0] + np.sin(x[:, 1]) + 0.1 * rng.normal(size=1000)).astype(np.float32)
d = DMatrix.dense(x, NAN, {"label": y})

class SlowToRelease:
    def __del__(self, sleep=time.sleep):
        sleep(1.0)

holder = types.ModuleType("_slow_to_release")
holder.obj = SlowToRelease()
sys.modules[holder.__name__] = holder
del holder

def forest_params():
    return ForestParams({"method": '"flow"', "n_t": 4, "duplicate_k": 4, "column_kinds": ["continuous"] * 4,
                         "training": Params({"max_depth": 3, "tree_method": "hist", "max_bin": 16}),
                         "num_boost_round": 20, "seed": 1})

def diffusion_params():
    r = DiffusionParams.preset("treeffuser")
    r.update(training=Params(r["training"]), num_boost_round=200, early_stopping=None, n_repeats=2)
    return DiffusionParams(r)

def updates(online):
    while True:
        online.update(DMatrix.dense(x[:20], NAN, {"label": y[:20]}), np.array([0, 1], np.int64))
"""

CALLS = {
    "train": 'train({"params": Params({"max_depth": 3}), "dtrain": d, "num_boost_round": 10**9})',
    "train_on_round_sleeps": ('train({"params": Params({"max_depth": 3}), "dtrain": d, "num_boost_round": 10**9, '
                              '"on_round": lambda i, r: time.sleep(0.2)})'),
    "online_train": "OnlineModel.train(Params({'max_depth': 3}), d, 10**9, OnlineParams.approximate(0.5))",
    "online_update": "updates(OnlineModel.train(Params({'max_depth': 3}), d, 400, OnlineParams.approximate(0.5)))",
    "train_with_budget": "while True: train_with_budget(Params({}), d, 0.5)",
    "forest_fit": "while True: ForestModel.fit(forest_params(), DMatrix.dense(x[:200], NAN, {}))",
    "diffusion_fit": ("while True: DiffusionModel.fit(diffusion_params(), "
                      "DMatrix.dense(x[:200], NAN, {'label': y[:200, None].copy()}))"),
}

DAEMON = """
def work():
    {call}

threading.Thread(target=work, daemon=True).start()
time.sleep(0.5)
print("returning")
"""

# Ctrl-C while the main thread joins a worker inside `update`, caught; the
# handler is installed here since an inherited SIGINT may be ignored.
CTRL_C_DURING_JOIN = """
signal.signal(signal.SIGINT, signal.default_int_handler)
online = OnlineModel.train(Params({"max_depth": 3}), d, 400, OnlineParams.approximate(0.5))
worker = threading.Thread(target=updates, args=(online,), daemon=True)
worker.start()
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    worker.join()
except KeyboardInterrupt:
    print("returning")
"""

SCRIPTS = {name: PRELUDE + DAEMON.format(call=call) for name, call in CALLS.items()}
SCRIPTS["ctrl_c_during_join_of_update"] = PRELUDE + CTRL_C_DURING_JOIN


@pytest.mark.parametrize("name", list(SCRIPTS))
def test_exit_while_a_thread_is_inside_a_long_call(py, name):
    r = py(SCRIPTS[name], timeout=120)
    assert "terminate called" not in r.stderr
    assert (r.returncode, r.stdout) == (0, "returning\n"), r.stderr[-2000:]

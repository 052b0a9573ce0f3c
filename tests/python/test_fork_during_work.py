"""A child forked while another thread of its parent is inside a long call:
whatever the parent's threads held at that moment (the block cache, the
partial-histogram store, the borrow table, the deferred-release queue, a
model's lazily built caches), the child's own work must run to its end."""

import pytest

# Each script keeps `CALL` running in a loop on a second thread and forks 50
# times at scattered moments; every child trains a small model of its own and
# predicts with it (and with the booster the looping thread is using, where
# it shares one). A child that is not done within CHILD_LIMIT seconds (it
# needs a few hundredths normally) is killed and the script fails.
SCRIPT = """
import os, signal, sys, threading, time
import numpy as np
from tarnvelde import (Booster, DiffusionModel, DiffusionParams, DMatrix, ForestModel, ForestParams,
                       OnlineModel, OnlineParams, Params, cv, k_fold, train, train_with_budget)

FORKS, CHILD_LIMIT = 50, 20.0
NAN = float("nan")
rng = np.random.default_rng(0)
x = rng.normal(size=(40000, 8)).astype(np.float32)
y = (x[:, 0] + np.sin(x[:, 1]) + 0.1 * rng.normal(size=40000)).astype(np.float32)
big = DMatrix.dense(x, NAN, {{"label": y}})
narrow = np.ascontiguousarray(x[:3000, :4])
small_x, small_y = x[:2000], y[:2000]

def forest_params():
    return ForestParams({{"method": '"flow"', "n_t": 4, "duplicate_k": 4, "column_kinds": ["continuous"] * 4,
                         "training": Params({{"max_depth": 4, "tree_method": "hist", "max_bin": 32}}),
                         "num_boost_round": 20, "seed": 1}})

def diffusion_params():
    r = DiffusionParams.preset("treeffuser")
    r.update(training=Params(r["training"]), num_boost_round=50, early_stopping=None, n_repeats=2)
    return DiffusionParams(r)

def online_updates():
    online = OnlineModel.train(Params({{"max_depth": 6}}), DMatrix.dense(x[:20000], NAN, {{"label": y[:20000]}}), 20,
                               OnlineParams.exact())
    additions = DMatrix.dense(x[:50], NAN, {{"label": y[:50]}})
    while True:
        online.update(additions, np.arange(50, dtype=np.int64))

# The booster the looping thread predicts with, each one fresh (its first
# prediction builds the model's lazily made caches); the children predict
# with it too.
shared = []

def predictions():
    blob = train({{"params": Params({{"max_depth": 6}}), "dtrain": DMatrix.dense(x[:10000], NAN, {{"label": y[:10000]}}),
                  "num_boost_round": 200}})[0].save("binary")
    while True:
        booster = Booster.load(blob, "binary")
        shared[:] = [booster]
        booster.predict(big, "value")

CALLS = {{
    "train": lambda: train({{"params": Params({{"max_depth": 6}}), "dtrain": big, "num_boost_round": 10**9}}),
    "cv": lambda: cv({{"params": Params({{"max_depth": 6}}), "dtrain": big, "num_boost_round": 10**6,
                      "folds": [tuple(f) for f in k_fold(40000, 3, 1)]}}),
    "train_with_budget": lambda: train_with_budget(Params({{}}), big, 2.0),
    "online_exact_update": online_updates,
    "diffusion_fit": lambda: DiffusionModel.fit(diffusion_params(), DMatrix.dense(narrow, NAN, {{"label": y[:3000, None].copy()}})),
    "forest_fit": lambda: ForestModel.fit(forest_params(), DMatrix.dense(narrow, NAN, {{}})),
    "predict_with_a_fresh_booster": predictions,
}}

failures = []
def work(call=CALLS[{call!r}]):
    try:
        while True:
            call()
    except BaseException as e:
        failures.append(repr(e))

worker = threading.Thread(target=work, daemon=True)
worker.start()
time.sleep(0.5)

def child():
    d = DMatrix.dense(small_x, NAN, {{"label": small_y}})
    booster = train({{"params": Params({{"max_depth": 3}}), "dtrain": d, "num_boost_round": 5}})[0]
    ok = booster.num_boosted_rounds == 5 and booster.predict(d, "value").shape == (2000,)
    return ok and all(b.predict(d, "value").shape == (2000,) for b in shared)

slowest = 0.0
for i in range(FORKS):
    time.sleep(0.002 + 0.03 * ((i * 7919) % 100) / 100)
    pid = os.fork()
    if pid == 0:
        try:
            ok = child()
        except BaseException as e:
            os.write(2, ("child raised " + repr(e) + "\\n").encode())
            ok = False
        os._exit(0 if ok else 1)
    start = time.monotonic()
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0:
        if time.monotonic() - start > CHILD_LIMIT:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            print("fork %d: the child was still running after %.0f s" % (i, CHILD_LIMIT), flush=True)
            os._exit(1)
        time.sleep(0.002)
    slowest = max(slowest, time.monotonic() - start)
    if done[1] != 0:
        print("fork %d: the child ended with status %d" % (i, done[1]), flush=True)
        os._exit(1)
print("alive" if worker.is_alive() and not failures else "the looping call ended: %r" % failures)
print("children %d, slowest %.2f s" % (FORKS, slowest), file=sys.stderr, flush=True)
os._exit(0)
"""

CALLS = ["train", "cv", "train_with_budget", "online_exact_update", "diffusion_fit", "forest_fit",
         "predict_with_a_fresh_booster"]


@pytest.mark.parametrize("call", CALLS)
def test_children_forked_during_a_long_call_do_their_own_work(py, call):
    r = py(SCRIPT.format(call=call), env={"TARNVELDE_NUM_THREADS": "2"}, timeout=600)
    assert (r.returncode, r.stdout) == (0, "alive\n"), (r.stdout, r.stderr[-2000:])

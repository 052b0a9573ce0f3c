"""Ctrl-C during the long calls: each call, started in a fresh interpreter,
gets SIGINT part way through and must raise KeyboardInterrupt soon after,
once its work has stopped, leaving the objects it was called on unchanged
and usable. Most calls here run far longer than the test when they are not
stopped (several of them without end); the kernel-solver fits, which end
within a second, are timed first and interrupted a third of the way in."""

import json

import pytest

# Shared by every case: data, parameter builders and the interrupt itself.
PRELUDE = """
import json, os, signal, threading, time
import numpy as np
from tarnvelde import *

# An inherited ignored SIGINT (a background job, nohup) would block Ctrl-C.
signal.signal(signal.SIGINT, signal.default_int_handler)
NAN = float("nan")
rng = np.random.default_rng(0)
TRAIN = {"max_depth": 3, "tree_method": "hist", "max_bin": 32}

def dm(x, y=None, **info):
    if y is not None:
        info["label"] = np.asarray(y, np.float32)
    return DMatrix.dense(np.asarray(x, np.float32), NAN, info)

def forest(method='"flow"', **over):
    r = {"method": method, "column_kinds": None, "n_t": 5, "duplicate_k": 2, "training": Params(TRAIN),
         "num_boost_round": 5, "seed": 1}
    r.update(over)
    return ForestParams(r)

DIFFUSION = '{"diffusion": {"beta_min": 0.1, "beta_max": 8.0}}'

def diffusion(**over):
    r = DiffusionParams.preset("flow_matching")
    r.update(training=Params(TRAIN), n_repeats=2, num_boost_round=5, n_steps=3, early_stopping=None,
             residualizer=None)
    r.update(over)
    return DiffusionParams(r)

def labelled(n, f=3):
    x = rng.normal(size=(n, f)).astype(np.float32)
    return x, (x[:, 0] + rng.normal(size=n)).astype(np.float32)

def interrupted(call, delay=0.5):
    sent = []
    def fire():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Timer(delay, fire).start()
    try:
        call()
    except KeyboardInterrupt:
        late = time.monotonic() - sent[0]
        cpu = time.process_time()
        time.sleep(0.2)
        return {"raised": True, "late": late, "busy": time.process_time() - cpu}
    return {"raised": False}
"""

# (setup, the call, what must hold after it: a Python expression).
CASES = {
    "DiffusionModel.fit": (
        "x, y = labelled(200)",
        "DiffusionModel.fit(diffusion(num_boost_round=2**62), dm(x, y))",
        "True",
    ),
    "DiffusionModel.fit with a residualizer": (
        "x, y = labelled(200)",
        "DiffusionModel.fit(diffusion(residualizer=(3, Params(TRAIN), 2**62)), dm(x, y))",
        "True",
    ),
    "DiffusionModel.sample": (
        "x, y = labelled(100); model = DiffusionModel.fit(diffusion(), dm(x, y)); before = model.encode('binary')",
        "model.sample(dm(x[:5]), 2, 0, 2**40)",
        "model.encode('binary') == before and model.sample(dm(x[:5]), 2, 0, 3).shape == (5, 2, 1)",
    ),
    "ForestModel.fit": (
        "x, _ = labelled(300)",
        "ForestModel.fit(forest(n_t=400, duplicate_k=20, num_boost_round=10**6), dm(x))",
        "True",
    ),
    "ForestModel.sample": (
        "x, _ = labelled(200); model = ForestModel.fit(forest(n_t=300), dm(x)); before = model.encode('binary')",
        "model.sample(2**19, 1)",
        "model.encode('binary') == before and model.sample(5, 1)[0].shape == (5, 3)",
    ),
    "ForestModel.impute": (
        "x, _ = labelled(200); model = ForestModel.fit(forest(DIFFUSION, n_t=10), dm(x));"
        " before = model.encode('binary'); holes = x[:20].copy(); holes[::2, 0] = NAN",
        "model.impute(dm(holes), 1, (2**40, 0.1), 0)",
        "model.encode('binary') == before and model.impute(dm(holes), 1, None, 0).shape == (1, 20, 3)",
    ),
    "BoulevardInference.fit": (
        "x, y = labelled(4000); booster, _ = train({'params': Params({'booster': 'boulevard', 'max_depth': 3,"
        " 'eta': 0.8, 'subsample': 0.8}), 'dtrain': dm(x, y), 'num_boost_round': 10})",
        "BoulevardInference.fit(booster, dm(x, y), None, None, None, 0)",
        "booster.num_trees == 10",
    ),
    # Deep trees: a kernel of full rank, so the pivoted factorisation runs
    # over all the landmarks.
    "BoulevardInference.fit, Nystrom": (
        "x, y = labelled(1200); booster, _ = train({'params': Params({'booster': 'boulevard', 'max_depth': 7,"
        " 'eta': 0.8, 'subsample': 0.8}), 'dtrain': dm(x, y), 'num_boost_round': 20})",
        "BoulevardInference.fit(booster, dm(x, y), None, None, 1200, 0)",
        "booster.num_trees == 20",
    ),
    "EbmInference.fit": (
        "x, y = labelled(3000); booster, _ = train({'params': Params({'booster': 'ebm', 'ebm_boulevard': True,"
        " 'ebm_interactions': 1, 'max_depth': 2, 'eta': 0.5, 'subsample': 0.8}), 'dtrain': dm(x, y),"
        " 'num_boost_round': 4})",
        "EbmInference.fit(booster, dm(x, y), None, None, None, 0)",
        "True",
    ),
    "OrderedTargetEncoder.fit_transform": (
        "codes = rng.integers(0, 10, size=(1000, 1)); y = rng.normal(size=1000);"
        " d = dm(codes, y, categorical=[0]);"
        " enc = OrderedTargetEncoder(prior_weight=1.0, prior=None, permutations=2**40, seed=1, target='regression')",
        "enc.fit_transform(d, [0])",
        "True",
    ),
    "OnlineModel.train, approximate": (
        "x, y = labelled(3000, 8)",
        "OnlineModel.train(Params({'max_depth': 6}), dm(x, y), 10**6, OnlineParams.approximate(0.5))",
        "True",
    ),
}


# The calls that end within a second or so on their own.
TIMED = {"BoulevardInference.fit", "BoulevardInference.fit, Nystrom", "EbmInference.fit"}


@pytest.mark.parametrize("name", list(CASES))
def test_ctrl_c_stops_the_call_and_changes_nothing(py, name):
    setup, call, after = CASES[name]
    if name in TIMED:
        timing = f"start = time.monotonic(); {call}; delay = (time.monotonic() - start) / 3"
    else:
        timing = "delay = 0.5"
    code = PRELUDE + f"""
{setup}
{timing}
out = interrupted(lambda: {call}, delay)
out["delay"] = delay
out["after"] = bool({after})
print(json.dumps(out))
"""
    done = py(code, timeout=120)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["raised"], f"{name} returned instead of raising KeyboardInterrupt"
    # Within a second of the signal in a quiet run, generous for a loaded CI;
    # a timed call, which would end two delays after the signal, well before
    # that (past the 50 ms polling on a machine fast enough to end it sooner).
    bound = min(3.0, max(out["delay"], 0.25)) if name in TIMED else 3.0
    assert out["late"] < bound, out
    # The work has stopped: no thread is still computing for the call.
    assert out["busy"] < 0.1, out
    assert out["after"], out

"""Ctrl-C during the long calls: each call, started in a fresh interpreter,
gets SIGINT part way through and must raise KeyboardInterrupt soon after,
once its work has stopped, leaving the objects it was called on unchanged
and usable. Most calls here run far longer than the test when they are not
stopped (several of them without end); the kernel-solver fits and the leaf
prediction, which end within a second, are timed first and interrupted a
third of the way in. The predictions, the honest refit and the forest fit
with long rounds run a few seconds uninterrupted and are held to a tighter
bound (PROMPT). What a Python SIGTERM handler raises takes the same road."""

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

# Deep trees whose SHAP values take milliseconds per row.
SHAP_MODEL = (
    "x, y = labelled(4000, 10); booster, _ = train({'params': Params({'max_depth': 8}), 'dtrain': dm(x, y),"
    " 'num_boost_round': 60}); before = booster.save('json')"
)
# 500 deep trees in one round; with 1.5 million labelled rows to predict.
DEEP_FOREST = (
    "x, y = labelled(4000, 10); booster, _ = train({'params': Params({'max_depth': 10, 'num_parallel_tree': 500,"
    " 'subsample': 0.5, 'colsample_bynode': 0.5}), 'dtrain': dm(x, y), 'num_boost_round': 1});"
    " before = booster.save('json')"
)
FOREST_MODEL = DEEP_FOREST + "; rows = dm(*labelled(1500000, 10))"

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
    # 150 columns: each job's round grows 150 depth-7 trees on 6,000 rows,
    # seconds of work that once took the signal only at the round's end.
    "ForestModel.fit, long rounds": (
        "x = rng.normal(size=(150, 150)).astype(np.float32)",
        "ForestModel.fit(forest(n_t=8, duplicate_k=40, num_boost_round=10**6,"
        " training=Params({'max_depth': 7, 'lambda': 0.0, 'tree_method': 'hist'})), dm(x))",
        "True",
    ),
    "Booster.predict, contribs": (
        SHAP_MODEL + "; rows = dm(rng.normal(size=(15000, 10)))",
        "booster.predict(rows, 'contribs')",
        "booster.save('json') == before and booster.predict(dm(x[:3]), 'contribs').shape == (3, 11)",
    ),
    "Booster.predict, interactions": (
        SHAP_MODEL + "; rows = dm(rng.normal(size=(3500, 10)))",
        "booster.predict(rows, 'interactions')",
        "booster.save('json') == before and booster.predict(dm(x[:3]), 'interactions').shape == (3, 11, 11)",
    ),
    "Booster.predict, value": (
        FOREST_MODEL,
        "booster.predict(rows, 'value')",
        "booster.save('json') == before and booster.predict(dm(x[:3]), 'value').shape == (3,)",
    ),
    "Booster.predict_leaf": (
        DEEP_FOREST + "; rows = dm(rng.normal(size=(50000, 10)))",
        "booster.predict_leaf(rows)",
        "booster.save('json') == before and booster.predict_leaf(dm(x[:3])).shape == (3, 500)",
    ),
    "CompactModel.predict": (
        FOREST_MODEL + "; compact = booster.to_compact(); packed = compact.save()",
        "compact.predict(rows, False)",
        "compact.save() == packed and compact.predict(dm(x[:3]), False).shape == (3,)",
    ),
    "SplitConformal.calibrate": (
        FOREST_MODEL,
        "SplitConformal.calibrate(booster, rows, 0.1)",
        "booster.save('json') == before and SplitConformal.calibrate(booster, dm(x, y), 0.1).half_width > 0",
    ),
    # With dropout every refitted round sums the stored rounds it keeps.
    "honest_refit": (
        "x, y = labelled(4000, 5); booster, _ = train({'params': Params({'booster': 'boulevard', 'max_depth': 6,"
        " 'eta': 0.8, 'boulevard_dropout': 0.5}), 'dtrain': dm(x, y), 'num_boost_round': 800});"
        " before = booster.save('json'); rows = dm(*labelled(40000, 5))",
        "honest_refit(booster, rows)",
        "booster.save('json') == before and honest_refit(booster, dm(x[:100], y[:100])).num_trees == 800",
    ),
}


# The calls that end within a second or so on their own.
TIMED = {"BoulevardInference.fit", "BoulevardInference.fit, Nystrom", "EbmInference.fit", "Booster.predict_leaf"}

# Calls held to about the 0.5 s the README promises: the bound doubles it
# for a loaded CI machine. Each runs seconds past the signal when it is not
# stopped, so a call that takes the signal only when it returns fails it.
PROMPT = {
    "ForestModel.fit, long rounds",
    "Booster.predict, contribs",
    "Booster.predict, interactions",
    "Booster.predict, value",
    "CompactModel.predict",
    "SplitConformal.calibrate",
    "honest_refit",
}

# Predictions run on two workers, so that their length hardly depends on the
# machine's cores.
TWO_WORKERS = {
    "Booster.predict, contribs",
    "Booster.predict, interactions",
    "Booster.predict, value",
    "Booster.predict_leaf",
    "CompactModel.predict",
    "SplitConformal.calibrate",
    "honest_refit",
}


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
    env = {"TARNVELDE_NUM_THREADS": "2"} if name in TWO_WORKERS else None
    done = py(code, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["raised"], f"{name} returned instead of raising KeyboardInterrupt"
    # Within a second of the signal in a quiet run, generous for a loaded CI;
    # a timed call, which would end two delays after the signal, well before
    # that (past the 50 ms polling on a machine fast enough to end it sooner).
    if name in TIMED:
        bound = min(3.0, max(out["delay"], 0.25))
    else:
        bound = 1.0 if name in PROMPT else 3.0
    assert out["late"] < bound, out
    # The work has stopped: no thread is still computing for the call.
    assert out["busy"] < 0.1, out
    assert out["after"], out


def test_a_sigterm_handler_stops_a_prediction_the_same_way(py):
    # What a Python SIGTERM handler raises reaches the caller as Ctrl-C does.
    code = PRELUDE + f"""
{CASES["Booster.predict, contribs"][0]}

class Terminated(Exception):
    pass

def on_term(signum, frame):
    raise Terminated()

signal.signal(signal.SIGTERM, on_term)
sent = []
def fire():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGTERM)
threading.Timer(0.5, fire).start()
try:
    booster.predict(rows, "contribs")
    out = {{"raised": False}}
except Terminated:
    out = {{"raised": True, "late": time.monotonic() - sent[0]}}
out["after"] = booster.save("json") == before
print(json.dumps(out))
"""
    done = py(code, env={"TARNVELDE_NUM_THREADS": "2"}, timeout=120)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["raised"], out
    assert out["late"] < 1.0, out
    assert out["after"], out

#!/usr/bin/env python3
"""Classic and Boulevard EBM training against InterpretML's
ExplainableBoostingClassifier, interleaved in one run on the same data.

A seeded binary set of N rows x C columns (K of them categorical, default
C // 5, 8 categories each, integer codes; the rest numeric), a logistic label with
main effects and two pairwise interactions; 80 % of the rows to train, 20 %
held out. Default 100,000 x 20. Both sides: 8 outer bags of 85 % of the
rows, 10 interactions, learning rate 0.05, trees of at most 3 leaves per
term, early stopping on 50 rounds of each bag's held-out rows, the same
worker count. interpret runs with its defaults and with the cyclic setting
of our classic EBM (greedy_ratio=0, cyclic_progress=True, smoothing_rounds=0,
interaction_smoothing_rounds=0). Prints training seconds (wall; CPU of the
fitting process for ours, interpret's worker processes are not seen), held-out AUC, the ratio of our classic time to the faster
interpret setting (target <= 0.5) and the AUC gap to interpret-cyclic
(target within 0.005), the Boulevard EBM (squared error, every row, one
round of one tree per term at a time, no early stopping) beside it, and
FAST's share of our time (pair screening timed as a run of 0 rounds with
10 interactions minus one with none). The machine load is printed before
and after.

    PYTHONPATH=<package dir> python bench/ebm_peers.py [--rows N] [--cols C] [--categorical K]
        [--threads T] [--rounds R] [--boulevard-rounds R] [--skip-interpret]
        [--baseline DIR] [--repeat N]

Every fit (interpret default, interpret cyclic, our classic and Boulevard
EBMs, the baseline's) runs in a fresh child interpreter of its own that
builds the same seeded data, with the same environment for all:
OPENBLAS_NUM_THREADS=1 unless it is set (numpy's OpenBLAS otherwise starts
a thread per CPU at import, which spin while the timed fit begins), so no
fit inherits the memory, threads or caches another left behind.

--baseline DIR also fits our two EBMs with the package in DIR (another
build; an empty DIR: the package installed in the interpreter's
environment, e.g. main's) right before our own fits, so that a
before/after pair shares the same minutes; --repeat N runs the whole
interleaved sequence N times. The README's 40,000 x 16 figures are
--rows 50000 --cols 16 --categorical 4 (40,000 rows to train on: 12
numeric and 4 categorical columns).

Needs numpy, scikit-learn and interpret-core.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np
from sklearn.metrics import roc_auc_score

# The fits, each run in a child of its own: the name the child is given and
# the row it prints under.
FITS = {"interpret-default": "interpret default", "interpret-cyclic": "interpret cyclic",
        "classic": "ours classic", "boulevard": "ours Boulevard"}
CYCLIC = {"greedy_ratio": 0.0, "cyclic_progress": True, "smoothing_rounds": 0, "interaction_smoothing_rounds": 0}


def n_categorical(cols, categorical=None):
    return max(1, cols // 5) if categorical is None else categorical


def make_data(rows, cols=20, seed=0, categorical=None):
    rng = np.random.default_rng(seed)
    n_cat = n_categorical(cols, categorical)
    num = rng.uniform(-1, 1, (rows, cols - n_cat))
    cat = rng.integers(0, 8, (rows, n_cat)).astype(np.float64)
    effects = rng.normal(0, 0.5, (n_cat, 8))
    z = (np.sin(2 * num[:, 0]) + num[:, 1] - num[:, 2] ** 2 + 1.5 * num[:, 3] * num[:, 4]
         + effects[0][cat[:, 0].astype(int)] + effects[1 % n_cat][cat[:, 1 % n_cat].astype(int)]
         + (cat[:, 2 % n_cat] > 3) * num[:, 5])
    y = (rng.random(rows) < 1 / (1 + np.exp(-z))).astype(np.float32)
    return np.hstack([num, cat]).astype(np.float32), y


def dmatrix(x, n_cat, y=None):
    from tarnvelde import DMatrix
    cols = x.shape[1]
    info = {"categorical": list(range(cols - n_cat, cols))}
    if y is not None:
        info["label"] = y
    return DMatrix.dense(np.ascontiguousarray(x), float("nan"), info)


def ours_params(interactions, threads):
    from tarnvelde import Params
    return Params({"booster": "ebm", "objective": "binary:logistic", "ebm_outer_bags": 8, "ebm_bag_fraction": 0.85,
                   "ebm_interactions": interactions, "eta": 0.05, "max_leaves": 3, "grow_policy": "lossguide",
                   "max_depth": 0, "ebm_early_stopping_rounds": 50, "seed": 1, "nthread": threads})


def boulevard_params(threads):
    from tarnvelde import Params
    return Params({"booster": "ebm", "ebm_boulevard": True, "objective": "reg:squarederror", "ebm_interactions": 10,
                   "eta": 0.5, "max_leaves": 3, "grow_policy": "lossguide", "max_depth": 0, "seed": 1,
                   "nthread": threads})


def timed(f):
    """(result, wall seconds, CPU seconds of this process)."""
    r0 = resource.getrusage(resource.RUSAGE_SELF)
    t0 = time.perf_counter()
    out = f()
    wall = time.perf_counter() - t0
    r1 = resource.getrusage(resource.RUSAGE_SELF)
    return out, wall, (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)


def load():
    return "/".join(f"{v:.1f}" for v in os.getloadavg())


def fit_one(a, name):
    """One fit in this (child) process: [wall, CPU or None, AUC, note]; for
    "fast", FAST's seconds."""
    n_cat = n_categorical(a.cols, a.categorical)
    x, y = make_data(a.rows, a.cols, categorical=a.categorical)
    cut = a.rows * 4 // 5
    xa, ya, xb, yb = x[:cut], y[:cut], x[cut:], y[cut:]
    if name.startswith("interpret"):
        from interpret.glassbox import ExplainableBoostingClassifier
        types = ["continuous"] * (a.cols - n_cat) + ["nominal"] * n_cat
        extra = CYCLIC if name == "interpret-cyclic" else {}
        m, w, _ = timed(lambda: ExplainableBoostingClassifier(
            outer_bags=8, interactions=10, learning_rate=0.05, max_leaves=3, max_rounds=a.rounds,
            early_stopping_rounds=50, validation_size=0.15, feature_types=types, n_jobs=a.threads,
            random_state=0, **extra).fit(xa, ya))
        return [w, None, roc_auc_score(yb, m.predict_proba(xb)[:, 1]), ""]
    from tarnvelde import train
    dtrain = dmatrix(xa, n_cat, ya)
    if name == "fast":
        def zero_round(k):
            t0 = time.perf_counter()
            train({"params": ours_params(k, a.threads), "dtrain": dtrain, "num_boost_round": 0})
            return time.perf_counter() - t0
        return max(0.0, min(zero_round(10) for _ in range(2)) - min(zero_round(0) for _ in range(2)))
    dtest = dmatrix(xb, n_cat)
    if name == "classic":
        (b, _), w, c = timed(lambda: train({"params": ours_params(10, a.threads), "dtrain": dtrain,
                                            "num_boost_round": a.rounds}))
        return [w, c, roc_auc_score(yb, b.predict(dtest, "value")), f"trees {b.num_trees}"]
    (b, _), w, c = timed(lambda: train({"params": boulevard_params(a.threads), "dtrain": dtrain,
                                        "num_boost_round": a.boulevard_rounds}))
    return [w, c, roc_auc_score(yb, b.predict(dtest, "value")),
            f"trees {b.num_trees}, {a.boulevard_rounds} rounds per stage"]


def run_child(a, name, package=None):
    """fit_one(a, name) in a fresh interpreter; package: the PYTHONPATH of
    another build ("" for the package installed in the environment)."""
    env = dict(os.environ)
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    if package is not None:
        env["PYTHONPATH"] = package
        if not package:
            del env["PYTHONPATH"]
    args = [sys.executable, os.path.abspath(__file__), "--fit", name, "--rows", str(a.rows), "--cols", str(a.cols),
            "--threads", str(a.threads), "--rounds", str(a.rounds), "--boulevard-rounds", str(a.boulevard_rounds)]
    if a.categorical is not None:
        args += ["--categorical", str(a.categorical)]
    out = subprocess.run(args, env=env, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{name} failed:\n{out.stderr[-2000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--cols", type=int, default=20)
    ap.add_argument("--categorical", type=int, default=None)
    ap.add_argument("--rounds", type=int, default=1000)
    ap.add_argument("--boulevard-rounds", type=int, default=200)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--skip-interpret", action="store_true")
    ap.add_argument("--baseline", default=None)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--fit", choices=[*FITS, "fast"], help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.fit:
        print(json.dumps(fit_one(a, a.fit)))
        return
    n_cat = n_categorical(a.cols, a.categorical)
    cut = a.rows * 4 // 5
    # Interleaved: interpret default, (baseline,) ours, interpret cyclic.
    order = ([] if a.skip_interpret else [("interpret-default", None)])
    if a.baseline is not None:
        order += [("classic", a.baseline), ("boulevard", a.baseline)]
    order += [("classic", None), ("boulevard", None)]
    if not a.skip_interpret:
        order.append(("interpret-cyclic", None))
    for rep in range(a.repeat):
        print(f"load {load()} (1/5/15 min); {a.rows} x {a.cols} rows x columns ({n_cat} categorical, "
              f"{cut} to train), {a.rounds} round budget, {a.threads} workers"
              + (f"; run {rep + 1} of {a.repeat}" if a.repeat > 1 else ""), flush=True)
        rows = {}
        for name, package in order:
            rows[FITS[name] + (" (baseline)" if package is not None else "")] = run_child(a, name, package)
        for name, (w, c, auc, note) in rows.items():
            cpu = f"{c:8.2f} s CPU" if c is not None else "       (workers' CPU not seen)"
            print(f"{name:29s} {w:8.2f} s wall {cpu}  AUC {auc:.4f}  {note}")
        ours = rows["ours classic"]
        if not a.skip_interpret:
            faster = min(rows["interpret default"][0], rows["interpret cyclic"][0])
            print(f"time ratio ours classic / faster interpret {ours[0] / faster:.3f} (target <= 0.5); "
                  f"AUC gap to interpret cyclic {ours[2] - rows['interpret cyclic'][2]:+.4f} (target within 0.005)")
            if a.baseline is not None:
                print(f"baseline ratio {rows['ours classic (baseline)'][0] / faster:.3f}")
        print(f"load {load()} after", flush=True)

    fast_s = run_child(a, "fast")
    print(f"FAST screening {fast_s:.3f} s = {100 * fast_s / ours[0]:.1f} % of our classic training time")


if __name__ == "__main__":
    main()

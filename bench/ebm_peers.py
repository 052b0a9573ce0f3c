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
interaction_smoothing_rounds=0). Prints training seconds (wall; CPU of this
process for ours, interpret's worker processes are not seen), held-out AUC, the ratio of our classic time to the faster
interpret setting (target <= 0.5) and the AUC gap to interpret-cyclic
(target within 0.005), the Boulevard EBM (squared error, every row, one
round of one tree per term at a time, no early stopping) beside it, and
FAST's share of our time (pair screening timed as a run of 0 rounds with
10 interactions minus one with none). The machine load is printed before
and after.

    PYTHONPATH=<package dir> python bench/ebm_peers.py [--rows N] [--cols C] [--categorical K]
        [--threads T] [--rounds R] [--boulevard-rounds R] [--skip-interpret]
        [--baseline DIR] [--repeat N]

--baseline DIR also fits our two EBMs with the package in DIR (another
build; an empty DIR: the package installed in the interpreter's
environment, e.g. main's), in a child interpreter right before our own fits,
so that a before/after pair shares the same minutes; --repeat N runs the
whole interleaved sequence N times. The README's 40,000 x 16 figures are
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
from interpret.glassbox import ExplainableBoostingClassifier
from sklearn.metrics import roc_auc_score

from tarnvelde import DMatrix, Params, train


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
    cols = x.shape[1]
    info = {"categorical": list(range(cols - n_cat, cols))}
    if y is not None:
        info["label"] = y
    return DMatrix.dense(np.ascontiguousarray(x), float("nan"), info)


def ours_params(interactions, threads):
    return Params({"booster": "ebm", "objective": "binary:logistic", "ebm_outer_bags": 8, "ebm_bag_fraction": 0.85,
                   "ebm_interactions": interactions, "eta": 0.05, "max_leaves": 3, "grow_policy": "lossguide",
                   "max_depth": 0, "ebm_early_stopping_rounds": 50, "seed": 1, "nthread": threads})


def boulevard_params(threads):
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


def fit_ours(a, dtrain, dtest, yb):
    """Our classic and Boulevard fits: {name: (wall, CPU, AUC, note)}."""
    rows = {}
    (b, _), w, c = timed(lambda: train({"params": ours_params(10, a.threads), "dtrain": dtrain,
                                        "num_boost_round": a.rounds}))
    rows["ours classic"] = (w, c, roc_auc_score(yb, b.predict(dtest, "value")), f"trees {b.num_trees}")
    (b, _), w, c = timed(lambda: train({"params": boulevard_params(a.threads), "dtrain": dtrain,
                                        "num_boost_round": a.boulevard_rounds}))
    rows["ours Boulevard"] = (w, c, roc_auc_score(yb, b.predict(dtest, "value")),
                              f"trees {b.num_trees}, {a.boulevard_rounds} rounds per stage")
    return rows


def fit_baseline(a):
    """fit_ours with the package in a.baseline, in a child interpreter."""
    env = dict(os.environ, PYTHONPATH=a.baseline)
    if not a.baseline:
        del env["PYTHONPATH"]
    args = [sys.executable, os.path.abspath(__file__), "--ours-only", "--rows", str(a.rows), "--cols", str(a.cols),
            "--threads", str(a.threads), "--rounds", str(a.rounds), "--boulevard-rounds", str(a.boulevard_rounds)]
    if a.categorical is not None:
        args += ["--categorical", str(a.categorical)]
    out = subprocess.run(args, env=env, check=True, capture_output=True, text=True).stdout
    return {f"{k} (baseline)": tuple(v) for k, v in json.loads(out.strip().splitlines()[-1]).items()}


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
    ap.add_argument("--ours-only", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    n_cat = n_categorical(a.cols, a.categorical)
    x, y = make_data(a.rows, a.cols, categorical=a.categorical)
    cut = a.rows * 4 // 5
    xa, ya, xb, yb = x[:cut], y[:cut], x[cut:], y[cut:]
    dtrain = dmatrix(xa, n_cat, ya)
    dtest = dmatrix(xb, n_cat)
    if a.ours_only:
        print(json.dumps(fit_ours(a, dtrain, dtest, yb)))
        return
    types = ["continuous"] * (a.cols - n_cat) + ["nominal"] * n_cat

    def peer(**extra):
        return ExplainableBoostingClassifier(outer_bags=8, interactions=10, learning_rate=0.05, max_leaves=3,
                                             max_rounds=a.rounds, early_stopping_rounds=50, validation_size=0.15,
                                             feature_types=types, n_jobs=a.threads, random_state=0, **extra)

    cyclic = {"greedy_ratio": 0.0, "cyclic_progress": True, "smoothing_rounds": 0, "interaction_smoothing_rounds": 0}
    for rep in range(a.repeat):
        print(f"load {load()} (1/5/15 min); {a.rows} x {a.cols} rows x columns ({n_cat} categorical, "
              f"{cut} to train), {a.rounds} round budget, {a.threads} workers"
              + (f"; run {rep + 1} of {a.repeat}" if a.repeat > 1 else ""))
        rows = {}
        # Interleaved: interpret default, (baseline,) ours, interpret cyclic.
        if not a.skip_interpret:
            m, w, c = timed(lambda: peer().fit(xa, ya))
            rows["interpret default"] = (w, None, roc_auc_score(yb, m.predict_proba(xb)[:, 1]), "")
        if a.baseline is not None:
            rows.update(fit_baseline(a))
        rows.update(fit_ours(a, dtrain, dtest, yb))
        if not a.skip_interpret:
            m, w, c = timed(lambda: peer(**cyclic).fit(xa, ya))
            rows["interpret cyclic"] = (w, None, roc_auc_score(yb, m.predict_proba(xb)[:, 1]), "")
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
        print(f"load {load()} after")

    def zero_round(k):
        t0 = time.perf_counter()
        train({"params": ours_params(k, a.threads), "dtrain": dtrain, "num_boost_round": 0})
        return time.perf_counter() - t0
    fast_s = max(0.0, min(zero_round(10) for _ in range(2)) - min(zero_round(0) for _ in range(2)))
    print(f"FAST screening {fast_s:.3f} s = {100 * fast_s / ours[0]:.1f} % of our classic training time")


if __name__ == "__main__":
    main()

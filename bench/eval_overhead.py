#!/usr/bin/env python3
"""The cost of one evaluation set with early stopping: training on the `hard`
set of train_peers.py (1,000,000 x 28 binary, 80% train) with the held-out
20% as the one evaluation set and early stopping, against the same training
without it, each run in its own fresh interpreter, interleaved over --repeat
rounds of runs.

The evaluated runs pass `early_stopping_rounds` = the round count (200), so
early stopping is active every round (the watched score, its best and the
patience counter are kept) but can never fire: every run trains all rounds
and the two models are the same. --metrics picks the `eval_metric` list
(default: the objective's default, logloss); early stopping watches the last
entry.

Timed: DMatrix construction (the evaluation set's included) plus training,
as train_peers.py times it. Printed: the best and median time of each
variant and the overhead of evaluation, best over best and median over
median (target <= 10%).

    python bench/eval_overhead.py [--quick] [--repeat 3] [--threads N]
                                  [--metrics logloss,auc] [--peers]

--threads sets the workers (TARNVELDE_NUM_THREADS; default all CPUs).
--quick uses a tenth of the rows and 50 rounds. --peers adds the same pair
of runs for xgboost (evals + early_stopping_rounds) and lightgbm
(valid_sets + the early_stopping callback) beside ours, for reference.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from train_peers import ROUNDS, make_set  # noqa: E402

CHILD = r'''
import json, sys, time
import numpy as np
lib, path, rounds, threads, evaluate = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1"
metrics = [m for m in sys.argv[6].split(",") if m]
d = np.load(path)
xtr, ytr, xte, yte = d["xtr"], d["ytr"], d["xte"], d["yte"]
t0 = time.perf_counter()
if lib == "tarnvelde":
    import tarnvelde as tv
    params = {"objective": "binary:logistic", "eta": 0.1, "max_depth": 8, "max_bin": 256, "lambda": 1.0,
              "min_child_weight": 1.0}
    if metrics:
        params["eval_metric"] = metrics
    dtrain = tv.DMatrix.dense(xtr, float("nan"), {"label": ytr})
    req = {"params": tv.Params(params), "dtrain": dtrain, "num_boost_round": rounds}
    if evaluate:
        req["evals"] = [(tv.DMatrix.dense(xte, float("nan"), {"label": yte}), "valid")]
        req["early_stopping_rounds"] = rounds
    booster, _ = tv.train(req)
    elapsed = time.perf_counter() - t0
elif lib == "xgboost":
    import xgboost as xgb
    params = {"objective": "binary:logistic", "eta": 0.1, "max_depth": 8, "max_bin": 256, "lambda": 1.0,
              "min_child_weight": 1.0, "tree_method": "hist"}
    if metrics:
        params["eval_metric"] = metrics
    if threads:
        params["nthread"] = threads
    dtrain = xgb.DMatrix(xtr, label=ytr)
    kw = {}
    if evaluate:
        kw = {"evals": [(xgb.DMatrix(xte, label=yte), "valid")], "early_stopping_rounds": rounds,
              "verbose_eval": False}
    booster = xgb.train(params, dtrain, num_boost_round=rounds, **kw)
    elapsed = time.perf_counter() - t0
else:
    import lightgbm as lgb
    params = {"objective": "binary", "learning_rate": 0.1, "num_leaves": 255, "max_depth": 8, "max_bin": 255,
              "lambda_l2": 1.0, "min_sum_hessian_in_leaf": 1.0, "min_data_in_leaf": 1, "verbose": -1}
    if metrics:
        params["metric"] = ["binary_logloss" if m == "logloss" else m for m in metrics]
    if threads:
        params["num_threads"] = threads
    dtrain = lgb.Dataset(xtr, label=ytr, free_raw_data=False)
    kw = {}
    if evaluate:
        kw = {"valid_sets": [lgb.Dataset(xte, label=yte, reference=dtrain)],
              "callbacks": [lgb.early_stopping(rounds, verbose=False)]}
    booster = lgb.train(params, dtrain, num_boost_round=rounds, **kw)
    elapsed = time.perf_counter() - t0
print(json.dumps({"seconds": elapsed}))
'''


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--metrics", default="")
    ap.add_argument("--peers", action="store_true")
    args = ap.parse_args()
    rows = 100_000 if args.quick else 1_000_000
    rounds = 50 if args.quick else ROUNDS
    libs = ["tarnvelde"] + (["xgboost", "lightgbm"] if args.peers else [])
    env = dict(os.environ)
    if args.threads:
        env["TARNVELDE_NUM_THREADS"] = str(args.threads)
    with tempfile.TemporaryDirectory() as tmp:
        x, y, _, _ = make_set("hard", rows, 42)
        cut = int(0.8 * len(y))
        path = os.path.join(tmp, "hard.npz")
        np.savez(path, xtr=x[:cut], ytr=y[:cut], xte=x[cut:], yte=y[cut:])
        times = {(lib, e): [] for lib in libs for e in (False, True)}
        for _ in range(args.repeat):
            for lib in libs:
                for evaluate in (False, True):
                    out = subprocess.run([sys.executable, "-c", CHILD, lib, path, str(rounds), str(args.threads),
                                          "1" if evaluate else "0", args.metrics],
                                         capture_output=True, text=True, env=env)
                    if out.returncode != 0:
                        print(f"{lib} failed:\n{out.stderr[-2000:]}")
                        sys.exit(1)
                    times[(lib, evaluate)].append(json.loads(out.stdout.strip().splitlines()[-1])["seconds"])
        metrics = args.metrics or "default (logloss)"
        print(f"hard: {x.shape[0]} x {x.shape[1]}, {rounds} rounds, eval set {len(y) - cut} rows, "
              f"metrics {metrics}, early_stopping_rounds {rounds}, threads {args.threads or 'all'}")
        for lib in libs:
            plain, evald = times[(lib, False)], times[(lib, True)]
            ob = min(evald) / min(plain) - 1.0
            om = np.median(evald) / np.median(plain) - 1.0
            print(f"  {lib:10s} without {min(plain):7.2f} s (median {np.median(plain):6.2f})  "
                  f"with {min(evald):7.2f} s (median {np.median(evald):6.2f})  "
                  f"overhead {100 * ob:+6.1f} % best, {100 * om:+6.1f} % median"
                  + ("  (target <= 10 %)" if lib == "tarnvelde" else ""))


if __name__ == "__main__":
    main()

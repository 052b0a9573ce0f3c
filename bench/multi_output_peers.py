#!/usr/bin/env python3
"""Multi-output trees against xgboost: 50 rounds of a 4-target regression on
500,000 x 50 training rows (seeded synthetic data, plus 100,000 held-out
rows), depth 6, one vector-leaf tree per round. Ours with
multi_strategy="multi_output_tree" (tree_method hist), xgboost with
multi_strategy="multi_output_tree", tree_method="hist", on the same arrays in
the same run, each library in its own fresh interpreter, interleaved over
--repeat runs.

Shared settings: eta 0.1, max_depth 6, 256 bins, lambda 1, min_child_weight 1,
all CPUs. Timed: DMatrix construction plus training (binning included).
Printed: the best time of each, held-out RMSE over all four targets (the same
numpy code for both), and the ratio ours / xgboost (target <= 0.7).

    python bench/multi_output_peers.py [--quick] [--repeat 3]

--quick uses a tenth of the rows.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

ROUNDS = 50
TARGETS = 4
COLS = 50


def make_set(rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, COLS)).astype(np.float32)
    y = np.stack([
        x[:, 0] * x[:, 1] + np.sin(2.0 * x[:, 2]),
        0.5 * x[:, 3] ** 2 - x[:, 4] + (x[:, 5] > 0.3),
        np.tanh(x[:, 0] + x[:, 6]) - 0.3 * x[:, 7] * x[:, 8],
        x[:, 9] - 0.5 * x[:, 1] + 0.2 * x[:, 10] * x[:, 11],
    ], axis=1)
    y += 0.2 * rng.standard_normal(y.shape)
    return x, y.astype(np.float32)


CHILD = r'''
import json, sys, time
import numpy as np
lib, path, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
d = np.load(path)
xtr, ytr, xte = d["xtr"], d["ytr"], d["xte"]
params = {"objective": "reg:squarederror", "multi_strategy": "multi_output_tree", "tree_method": "hist",
          "eta": 0.1, "max_depth": 6, "max_bin": 256, "lambda": 1.0, "min_child_weight": 1.0}
t0 = time.perf_counter()
if lib == "tarnvelde":
    import tarnvelde as tv
    dtrain = tv.DMatrix.dense(xtr, float("nan"), {"label": ytr})
    booster, _ = tv.train({"params": tv.Params(params), "dtrain": dtrain, "num_boost_round": rounds})
    elapsed = time.perf_counter() - t0
    pred = booster.predict(tv.DMatrix.dense(xte, float("nan"), {}), "value")
else:
    import xgboost as xgb
    dtrain = xgb.DMatrix(xtr, label=ytr)
    booster = xgb.train(params, dtrain, num_boost_round=rounds)
    elapsed = time.perf_counter() - t0
    pred = booster.predict(xgb.DMatrix(xte))
np.save(path + "." + lib + ".pred.npy", np.asarray(pred, dtype=np.float64))
print(json.dumps({"seconds": elapsed}))
'''


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    rows = 50_000 if args.quick else 500_000
    held_out = rows // 5
    libs = ["tarnvelde", "xgboost"]
    with tempfile.TemporaryDirectory() as tmp:
        x, y = make_set(rows + held_out, 42)
        path = os.path.join(tmp, "multi.npz")
        np.savez(path, xtr=x[:rows], ytr=y[:rows], xte=x[rows:])
        yte = y[rows:].astype(np.float64)
        best = {lib: None for lib in libs}
        for _ in range(args.repeat):
            for lib in libs:
                out = subprocess.run([sys.executable, "-c", CHILD, lib, path, str(ROUNDS)],
                                     capture_output=True, text=True, env=dict(os.environ))
                if out.returncode != 0:
                    print(f"{lib} failed:\n{out.stderr[-2000:]}")
                    sys.exit(1)
                r = json.loads(out.stdout.strip().splitlines()[-1])
                if best[lib] is None or r["seconds"] < best[lib]["seconds"]:
                    best[lib] = r
        print(f"{rows} x {COLS}, {TARGETS} targets, {ROUNDS} rounds, depth 6 (held out: {held_out} rows)")
        for lib in libs:
            pred = np.load(path + "." + lib + ".pred.npy").reshape(yte.shape)
            rmse = float(np.sqrt(np.mean((pred - yte) ** 2)))
            print(f"  {lib:10s} {best[lib]['seconds']:8.2f} s  held-out rmse {rmse:.4f}")
        ratio = best["tarnvelde"]["seconds"] / best["xgboost"]["seconds"]
        print(f"  ratio ours / xgboost: {ratio:.2f} (target <= 0.7)")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Batch prediction of one model in both libraries, in one run.

A 500-tree depth-8 model is trained here (random labels, lambda 0 and
min_child_weight 0, so that its trees are close to complete), saved as
XGBoost JSON and loaded in xgboost. Both libraries then predict the same
1,000,000 x 28 dense rows (uniform in [-1, 1), 2% missing) as margins:
ours `Booster.predict(DMatrix, "margin")`; xgboost `inplace_predict` and
`predict(DMatrix, output_margin=True)`. Each side runs in a fresh process
per worker count (1 and all CPUs; ours through TARNVELDE_NUM_THREADS),
timing the best of --repeat calls; matrix construction is not timed. The
largest margin difference between the libraries is printed as a check.
The ratio is ours / xgboost's faster path in rows per second (above 1: we
are faster).

    python bench/predict_peers.py [--quick] [--repeat 5] [--package DIR]

--package is a directory holding the `tarnvelde` package (default: the
release build's python-pkg, as scripts/test.sh lays it out). --quick
predicts a tenth of the rows.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap

ROWS, COLS, TREES = 1_000_000, 28, 500

DATA = """
import numpy as np
rng = np.random.default_rng(11)
x = rng.uniform(-1, 1, size=(ROWS, COLS)).astype(np.float32)
x[rng.random(x.shape) < 0.02] = np.nan
"""

TRAIN = """
import numpy as np, tarnvelde
rng = np.random.default_rng(7)
x = rng.uniform(-1, 1, size=(100_000, COLS)).astype(np.float32)
y = rng.standard_normal(100_000).astype(np.float32)
d = tarnvelde.DMatrix.dense(x, float("nan"), {"label": y})
params = tarnvelde.Params({"max_depth": 8, "eta": 0.1, "lambda": 0.0, "min_child_weight": 0.0})
booster, _ = tarnvelde.train({"params": params, "dtrain": d, "num_boost_round": TREES})
open(MODEL, "wb").write(booster.save("xgboost-json"))
"""

OURS = """
import time, numpy as np, tarnvelde
booster = tarnvelde.Booster.load(open(MODEL, "rb").read(), "xgboost-json")
d = tarnvelde.DMatrix.dense(x, float("nan"), None)
booster.predict(d, "margin")
best = float("inf")
for _ in range(REPEAT):
    t0 = time.perf_counter(); out = booster.predict(d, "margin"); best = min(best, time.perf_counter() - t0)
np.save(OUT, out)
print(best)
"""

THEIRS = """
import time, numpy as np, xgboost as xgb
booster = xgb.Booster(model_file=MODEL)
booster.set_param({"nthread": NTHREAD})
res = {}
best = float("inf")
booster.inplace_predict(x[:1000], predict_type="margin")
for _ in range(REPEAT):
    t0 = time.perf_counter(); out = booster.inplace_predict(x, predict_type="margin")
    best = min(best, time.perf_counter() - t0)
res["inplace"] = best
# xgboost keeps the predictions of a DMatrix it has seen: every timed call
# gets a fresh matrix (built outside the timing).
best = float("inf")
for _ in range(REPEAT):
    dm = xgb.DMatrix(x, missing=np.nan, nthread=NTHREAD)
    t0 = time.perf_counter(); out = booster.predict(dm, output_margin=True)
    best = min(best, time.perf_counter() - t0)
    del dm
res["dmatrix"] = best
np.save(OUT, out)
print(res["inplace"], res["dmatrix"])
"""


def run(code, env, **consts):
    prelude = "".join(f"{k} = {v!r}\n" for k, v in consts.items())
    full = dict(os.environ)
    full.update(env)
    out = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], env=full, check=True,
                         capture_output=True, text=True)
    return out.stdout.split()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--repeat", type=int, default=5)
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--package", default=os.path.join(here, "..", "build", "release", "python-pkg"))
    args = ap.parse_args()
    rows = ROWS // 10 if args.quick else ROWS
    import numpy as np

    env = {"PYTHONPATH": os.path.abspath(args.package)}
    with tempfile.TemporaryDirectory() as tmp:
        model = os.path.join(tmp, "model.json")
        run(TRAIN, env, COLS=COLS, TREES=TREES, MODEL=model)
        print(f"{TREES} depth-8 trees trained here, saved as XGBoost JSON "
              f"({os.path.getsize(model) / 1e6:.1f} MB); {rows} x {COLS} rows")
        for nt in (1, os.cpu_count() or 1):
            ours_out, theirs_out = os.path.join(tmp, "ours.npy"), os.path.join(tmp, "theirs.npy")
            consts = dict(ROWS=rows, COLS=COLS, MODEL=model, REPEAT=args.repeat)
            (t_ours,) = run(DATA + OURS, dict(env, TARNVELDE_NUM_THREADS=str(nt)), OUT=ours_out, **consts)
            t_inplace, t_dm = run(DATA + THEIRS, env, OUT=theirs_out, NTHREAD=nt, **consts)
            a, b = np.load(ours_out).reshape(-1), np.load(theirs_out).reshape(-1)
            diff = float(np.max(np.abs(a.astype(np.float64) - b)))
            equal = int(np.sum(a == b))
            t_ours, t_inplace, t_dm = float(t_ours), float(t_inplace), float(t_dm)
            faster = min(t_inplace, t_dm)
            print(f"  threads={nt:<3d} ours {rows / t_ours:12.0f} rows/s   xgboost inplace {rows / t_inplace:12.0f}"
                  f"   predict(DMatrix) {rows / t_dm:12.0f}   ratio {faster / t_ours:.2f}   "
                  f"max |diff| {diff:.3g} ({equal}/{a.size} bit-equal)")


if __name__ == "__main__":
    main()

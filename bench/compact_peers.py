#!/usr/bin/env python3
"""The compact model against the native and XGBoost JSON forms of one model,
and its prediction speed against the Booster's, in one run.

A 500-tree depth-8 squared-error model is trained here on synthetic data
(--train-rows x 28, uniform in [-1, 1), 2% missing; a smooth target plus
noise). Sizes: `CompactModel.save()` beside `Booster.save("binary")`, our
XGBoost JSON export, and the JSON xgboost itself writes after loading that
export (`save_raw("json")`); ratios compact / other.

Speed: 1,000,000 x 28 dense rows of the same distribution predicted as
margins by `CompactModel.predict(d, True)` and `Booster.predict(d,
"margin")` in one process per worker count (1 and all CPUs, through
TARNVELDE_NUM_THREADS), best of --repeat calls each, matrix construction
not timed. The ratio is compact / Booster in rows per second (target >=
0.9); the margins are checked to be bit-equal.

    python bench/compact_peers.py [--quick] [--repeat 5] [--train-rows N] [--package DIR]

--package is a directory holding the `tarnvelde` package (default: the
release build's python-pkg, as scripts/test.sh lays it out). --quick
trains on 100,000 rows and predicts a tenth of the rows.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap

ROWS, COLS, TREES = 1_000_000, 28, 500

TRAIN = """
import numpy as np, tarnvelde
rng = np.random.default_rng(7)
x = rng.uniform(-1, 1, size=(TRAIN_ROWS, COLS)).astype(np.float32)
y = (np.sin(3 * x[:, 0]) + x[:, 1] * x[:, 2] + np.abs(x[:, 3]) - 0.5 * x[:, 4] ** 2
     + 0.3 * rng.standard_normal(TRAIN_ROWS)).astype(np.float32)
x[rng.random(x.shape) < 0.02] = np.nan
d = tarnvelde.DMatrix.dense(x, float("nan"), {"label": y})
params = tarnvelde.Params({"max_depth": 8, "eta": 0.1})
booster, _ = tarnvelde.train({"params": params, "dtrain": d, "num_boost_round": TREES})
open(MODEL, "wb").write(booster.save("binary"))
compact = booster.to_compact()
open(COMPACT, "wb").write(compact.save())
open(XGB_JSON, "wb").write(booster.save("xgboost-json"))
r = booster.size_report()
print(r["native_bytes"], r["compact_bytes"], r["splits"], r["leaves"], r["thresholds"], r["leaf_values"])
"""

XGB_RESAVE = """
import xgboost as xgb
booster = xgb.Booster(model_file=XGB_JSON)
print(len(booster.save_raw("json")))
"""

PREDICT = """
import time, numpy as np, tarnvelde
rng = np.random.default_rng(11)
x = rng.uniform(-1, 1, size=(ROWS, COLS)).astype(np.float32)
x[rng.random(x.shape) < 0.02] = np.nan
booster = tarnvelde.Booster.load(open(MODEL, "rb").read(), "binary")
compact = tarnvelde.CompactModel.load(open(COMPACT, "rb").read())
d = tarnvelde.DMatrix.dense(x, float("nan"), None)

def best_of(f):
    f()
    best = float("inf")
    for _ in range(REPEAT):
        t0 = time.perf_counter(); out = f(); best = min(best, time.perf_counter() - t0)
    return best, out

t_booster, a = best_of(lambda: booster.predict(d, "margin"))
t_compact, b = best_of(lambda: compact.predict(d, True))
print(t_booster, t_compact, int(np.array_equal(a.view(np.uint32), b.view(np.uint32))))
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
    ap.add_argument("--train-rows", type=int, default=None)
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--package", default=os.path.join(here, "..", "build", "release", "python-pkg"))
    args = ap.parse_args()
    rows = ROWS // 10 if args.quick else ROWS
    train_rows = args.train_rows or (100_000 if args.quick else ROWS)

    env = {"PYTHONPATH": os.path.abspath(args.package)}
    with tempfile.TemporaryDirectory() as tmp:
        paths = {k: os.path.join(tmp, k.lower()) for k in ("MODEL", "COMPACT", "XGB_JSON")}
        native, compact, splits, leaves, thresholds, leaf_values = map(
            int, run(TRAIN, env, TRAIN_ROWS=train_rows, COLS=COLS, TREES=TREES, **paths))
        (xgb_resaved,) = map(int, run(XGB_RESAVE, env, XGB_JSON=paths["XGB_JSON"]))
        ours_json = os.path.getsize(paths["XGB_JSON"])
        print(f"{TREES} depth-8 trees trained on {train_rows} x {COLS} rows: {splits} splits, {leaves} leaves, "
              f"{thresholds} distinct thresholds, {leaf_values} distinct leaf values")
        print(f"  size: compact {compact} B   native {native} B   xgboost-json (ours) {ours_json} B   "
              f"xgboost-json (xgboost's save_raw) {xgb_resaved} B")
        print(f"  ratio compact/native {compact / native:.3f} (target <= 0.25)   "
              f"compact/xgboost-json {compact / xgb_resaved:.4f}")
        for nt in (1, os.cpu_count() or 1):
            t_booster, t_compact, equal = run(PREDICT, dict(env, TARNVELDE_NUM_THREADS=str(nt)), ROWS=rows,
                                              COLS=COLS, REPEAT=args.repeat, MODEL=paths["MODEL"],
                                              COMPACT=paths["COMPACT"])
            t_booster, t_compact = float(t_booster), float(t_compact)
            print(f"  threads={nt:<3d} Booster.predict {rows / t_booster:12.0f} rows/s   "
                  f"CompactModel.predict {rows / t_compact:12.0f} rows/s   "
                  f"ratio {t_booster / t_compact:.2f} (target >= 0.9)   bit-equal {'yes' if equal == '1' else 'NO'}")


if __name__ == "__main__":
    main()

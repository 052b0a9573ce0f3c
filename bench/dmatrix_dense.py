#!/usr/bin/env python3
"""DMatrix.dense against a plain NumPy copy and against xgboost.DMatrix.

A seeded float32 matrix (2,000,000 x 50 by default, 5% NaN) is built once;
in the same run we time, best of --repeat:

  ours    tarnvelde.DMatrix.dense(X, nan, {}) on the process pool (all
          workers unless TARNVELDE_NUM_THREADS says otherwise): a checked,
          parallel copy into the matrix's own storage;
  copy    X.copy(): one NumPy copy of the same array;
  xgb     xgboost.DMatrix(X, missing=nan) with all threads.

Prints the seconds and the two ratios ours / copy (target <= 1.5) and
xgb / ours (target >= 5).

    .venv/bin/python bench/dmatrix_dense.py [--rows N] [--cols N] [--repeat N]

xgboost is a bench-only dependency (.venv/bin/pip install xgboost); without
it the xgboost column is skipped.
"""

import argparse
import os
import sys
import time

import numpy as np


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
        del out
    return best


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=2_000_000)
    ap.add_argument("--cols", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()

    import tarnvelde

    rng = np.random.default_rng(args.seed)
    x = rng.standard_normal((args.rows, args.cols), dtype=np.float32)
    x[rng.random((args.rows, args.cols)) < 0.05] = np.nan
    x = np.ascontiguousarray(x)
    nan = float("nan")

    # Warm-up: the first heavy call builds the process pool.
    tarnvelde.DMatrix.dense(x[:16], nan, {})

    ours = best_of(args.repeat, lambda: tarnvelde.DMatrix.dense(x, nan, {}))
    copy = best_of(args.repeat, lambda: x.copy())
    try:
        import xgboost

        xgb = best_of(args.repeat, lambda: xgboost.DMatrix(x, missing=nan, nthread=-1))
    except ImportError:
        xgb = None

    threads = os.environ.get("TARNVELDE_NUM_THREADS") or str(len(os.sched_getaffinity(0)))
    print(f"shape {args.rows} x {args.cols} float32 ({x.nbytes / 2**20:.0f} MiB), "
          f"{threads} workers, best of {args.repeat}")
    print(f"  tarnvelde DMatrix.dense  {ours:8.4f} s")
    print(f"  numpy copy               {copy:8.4f} s")
    if xgb is not None:
        print(f"  xgboost.DMatrix          {xgb:8.4f} s")
    print(f"ours / numpy copy = {ours / copy:.2f}  (target <= 1.5)")
    if xgb is not None:
        print(f"xgboost / ours    = {xgb / ours:.2f}  (target >= 5)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Binning against the peers, in one run on the same data.

For each shape, a seeded float32 matrix with 5% missing cells (NaN) is
written to a .npy file; our bench_binning builds QuantileCuts + BinnedIndex
from it, then XGBoost builds QuantileDMatrix(X, max_bin=256, nthread=T) and
LightGBM Dataset(X, max_bin=255, num_threads=T).construct() from the same
array, at 1 worker and at all workers. Best of --repeat runs each; prints
seconds and the ratio ours / peer.

    python bench/binning_peers.py --binary build/x/bench/bench_binning

Needs numpy, xgboost and lightgbm (a bench-only virtual environment).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np


def make_data(rows, cols, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1.0, 1.0, size=(rows, cols)).astype(np.float32)
    x[rng.random((rows, cols)) < 0.05] = np.nan
    return np.ascontiguousarray(x)


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def ours(binary, path, threads, repeat):
    out = subprocess.run(
        [binary, "--npy", path, "--threads", ",".join(map(str, threads)), "--repeat", str(repeat)],
        check=True, capture_output=True, text=True).stdout
    result = {}
    for line in out.splitlines():
        kind, *fields = line.split()
        kv = dict(f.split("=", 1) for f in fields)
        result[(kind, int(kv["threads"]))] = kv
    return result


def xgboost_time(x, threads, repeat):
    import xgboost
    return best_of(repeat, lambda: xgboost.QuantileDMatrix(x, max_bin=256, nthread=threads))


def lightgbm_time(x, threads, repeat):
    import lightgbm
    params = {"max_bin": 255, "num_threads": threads, "verbose": -1}
    return best_of(repeat, lambda: lightgbm.Dataset(x, params=params).construct())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True, help="path to bench_binning")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--threads", default=None, help="comma list, default 1 and all CPUs")
    ap.add_argument("--shapes", default="1000000x28,200000x500")
    args = ap.parse_args()

    all_threads = len(os.sched_getaffinity(0))
    threads = ([int(t) for t in args.threads.split(",")] if args.threads
               else sorted({1, all_threads}))
    shapes = [tuple(int(v) for v in s.split("x")) for s in args.shapes.split(",")]

    print(f"{'shape':>14} {'T':>3} {'ours s':>8} {'xgb s':>8} {'lgbm s':>8} "
          f"{'ours/xgb':>9} {'ours/lgbm':>9} {'ours/best':>9} {'from_dense/memcpy':>18}")
    with tempfile.TemporaryDirectory() as tmp:
        for rows, cols in shapes:
            x = make_data(rows, cols, args.seed)
            path = os.path.join(tmp, f"x_{rows}x{cols}.npy")
            np.save(path, x)
            mine = ours(args.binary, path, threads, args.repeat)
            for t in threads:
                o = float(mine[("ours", t)]["seconds"])
                dense = mine[("from_dense", t)]
                xg = xgboost_time(x, t, args.repeat)
                lg = lightgbm_time(x, t, args.repeat)
                print(f"{rows:>8}x{cols:<5} {t:>3} {o:>8.3f} {xg:>8.3f} {lg:>8.3f} "
                      f"{o / xg:>9.2f} {o / lg:>9.2f} {o / min(xg, lg):>9.2f} "
                      f"{float(dense['seconds']):>8.4f}/{float(dense['memcpy_seconds']):.4f}")
                sys.stdout.flush()
            os.remove(path)


if __name__ == "__main__":
    main()

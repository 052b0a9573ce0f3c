#!/usr/bin/env python3
"""Batch prediction beside xgboost's fastest batch path, in one run.

Ours: bench_predict predicts generated rows (uniform in [-1, 1), 2% missing)
through complete random depth-8 trees. xgboost: a model of the same shape
(the same tree count, max_depth=8, trained on random labels so that its
trees are close to complete; its mean leaf count is printed) predicts rows of
the same distribution with `inplace_predict`, the best of --repeat calls.
Until models travel between the two libraries the models differ in their
splits but not in their shape; the ratio is ours / xgboost in rows per
second (above 1: we are faster), at 1 worker and at all workers.

    python bench/predict_peers.py --binary build/x/bench/bench_predict [--quick]

Needs numpy and xgboost (the project's venv has both).
"""

import argparse
import json
import os
import subprocess
import time

import numpy as np

SHAPES = ((1_000_000, 28, 500), (200_000, 500, 200))


def ours(binary, rows, cols, trees, threads, repeat):
    out = subprocess.run(
        [binary, "--rows", str(rows), "--cols", str(cols), "--trees", str(trees), "--depth", "8",
         "--threads", ",".join(map(str, threads)), "--repeat", str(repeat)],
        check=True, capture_output=True, text=True).stdout
    result = {}
    for line in out.splitlines():
        if not line.startswith("predict "):
            continue
        fields = dict(kv.split("=", 1) for kv in line.split()[1:])
        result[(fields["layout"], int(fields["threads"]))] = float(fields["rows_per_s"])
    return result


def xgboost_side(rows, cols, trees, threads, repeat):
    import xgboost as xgb

    rng = np.random.default_rng(7)
    train_rows = min(rows, 100_000)
    x = rng.uniform(-1, 1, size=(train_rows, cols)).astype(np.float32)
    y = rng.standard_normal(train_rows).astype(np.float32)
    booster = xgb.train({"max_depth": 8, "tree_method": "hist", "eta": 0.1, "lambda": 0.0,
                         "min_child_weight": 0.0, "nthread": max(threads)},
                        xgb.DMatrix(x, label=y), num_boost_round=trees)
    doc = json.loads(booster.save_raw("json"))
    nodes = [int(t["tree_param"]["num_nodes"]) for t in doc["learner"]["gradient_booster"]["model"]["trees"]]
    leaves = sum((n + 1) // 2 for n in nodes) / len(nodes)
    data = rng.uniform(-1, 1, size=(rows, cols)).astype(np.float32)
    data[rng.random(data.shape) < 0.02] = np.nan
    import scipy.sparse as sp

    # Missing cells are absent from the CSR form (no stored value is 0).
    csr = sp.csr_matrix(np.where(np.isnan(data), 0.0, data).astype(np.float32))
    result = {}
    for nt in threads:
        booster.set_param({"nthread": nt})
        for layout, arr in (("dense", data), ("csr", csr)):
            booster.inplace_predict(arr[:1000])
            best = float("inf")
            for _ in range(repeat):
                t0 = time.perf_counter()
                booster.inplace_predict(arr)
                best = min(best, time.perf_counter() - t0)
            result[(layout, nt)] = rows / best
    return result, leaves


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    threads = [1, os.cpu_count() or 1]
    for rows, cols, trees in SHAPES:
        if args.quick:
            rows //= 10
        mine = ours(args.binary, rows, cols, trees, threads, args.repeat)
        theirs, leaves = xgboost_side(rows, cols, trees, threads, args.repeat)
        print(f"shape {rows}x{cols}, {trees} depth-8 trees (ours 256 leaves per tree, "
              f"xgboost {leaves:.0f} on average)")
        for key in sorted(mine):
            layout, nt = key
            if key not in theirs:
                continue
            print(f"  {layout:5s} threads={nt:<3d} ours {mine[key]:12.0f} rows/s   "
                  f"xgboost {theirs[key]:12.0f} rows/s   ratio {mine[key] / theirs[key]:.2f}")


if __name__ == "__main__":
    main()

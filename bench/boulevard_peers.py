#!/usr/bin/env python3
"""Boulevard boosting against our own gbtree for the same tree count, in the
same run, on the same seeded data.

Set: 200,000 x 20 regression (a noisy non-linear score of the features).
Shared settings: depth 6, 256 bins, lambda 1, 8 workers (nthread 8).
Cases, 500 rounds each:
  boulevard, 1 chain, dropout 0.1, eta 0.8   vs gbtree 500 rounds
  boulevard, 4 chains (BRAT-P, eta 1)        vs gbtree 500 rounds of num_parallel_tree 4
Timed: training alone (the DMatrix is built once). Printed: the best time
over --repeat interleaved runs, the time per tree and the ratio
boulevard / gbtree per tree (target: at most 1.2), with the machine load.
Also printed per model: the rows of the smaller child summed over a tree's
splits (its histogram work, as the larger child comes from a subtraction),
since the two boosters grow trees of different balance.

    python bench/boulevard_peers.py [--quick] [--repeat 2] [--nthread 8]

--quick uses a tenth of the rows and 100 rounds.
"""

import argparse
import os
import time

import numpy as np

import tarnvelde
from tarnvelde import DMatrix, Params


def make_set(rows, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, 20)).astype(np.float32)
    y = (np.sin(2 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.5 * x[:, 3] ** 2 - x[:, 4] + 0.3 * rng.standard_normal(rows))
    return x, y.astype(np.float32)


def timed(params, d, rounds):
    start = time.perf_counter()
    booster, _ = tarnvelde.train({"params": Params(params), "dtrain": d, "num_boost_round": rounds})
    return time.perf_counter() - start, booster


def smaller_child_rows(booster):
    """Mean over trees of the smaller child's rows summed over the splits."""
    total = 0.0
    trees = booster.model_info()["trees"]
    for t in trees:
        left, right, cover = (np.asarray(t[k]) for k in ("left", "right", "cover"))
        split = left >= 0
        total += float(np.minimum(cover[left[split]], cover[right[split]]).sum())
    return total / max(len(trees), 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--nthread", type=int, default=8)
    args = ap.parse_args()
    rows, rounds = (20_000, 100) if args.quick else (200_000, 500)
    x, y = make_set(rows)
    d = DMatrix.dense(x, float("nan"), {"label": y})
    shared = {"max_depth": 6, "max_bin": 256, "lambda": 1.0, "nthread": args.nthread, "seed": 1}
    cases = [
        ("1 chain, dropout 0.1",
         dict(shared, booster="boulevard", boulevard_dropout=0.1, eta=0.8),
         dict(shared, eta=0.1)),
        ("4 chains",
         dict(shared, booster="boulevard", num_parallel_tree=4, eta=1.0),
         dict(shared, eta=0.1, num_parallel_tree=4)),
    ]
    print(f"load: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}  "
          f"rows {rows} x 20, {rounds} rounds, nthread {args.nthread}")
    for name, boulevard, gbtree in cases:
        best = {"boulevard": None, "gbtree": None}
        trees = {}
        work = {}
        for _ in range(args.repeat):
            for kind, params in (("boulevard", boulevard), ("gbtree", gbtree)):
                t, booster = timed(params, d, rounds)
                trees[kind] = booster.num_trees
                work[kind] = smaller_child_rows(booster)
                best[kind] = t if best[kind] is None else min(best[kind], t)
        per = {k: best[k] / trees[k] for k in best}
        print(f"{name:22s} boulevard {best['boulevard']:8.2f} s ({trees['boulevard']} trees, "
              f"{1e3 * per['boulevard']:.2f} ms/tree)  gbtree {best['gbtree']:8.2f} s ({trees['gbtree']} trees, "
              f"{1e3 * per['gbtree']:.2f} ms/tree)  ratio {per['boulevard'] / per['gbtree']:.3f} (target <= 1.2)")
        print(f"{'':22s} smaller-child rows per tree: boulevard {work['boulevard']:.0f}, gbtree {work['gbtree']:.0f} "
              f"(ratio {work['boulevard'] / work['gbtree']:.3f})")
    print(f"load after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()

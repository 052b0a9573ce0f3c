#!/usr/bin/env python3
"""Approximate online updates against a full retrain, in one run.

A 200-round depth-6 model is trained on a seeded 1,000,000 x 28 regression
set (OnlineModel.train in the approximate mode, which also builds the cache
of per-node histograms). Then, for each update size k (1,000 and 10,000),
k random rows are deleted and k new rows added: once in place
(OnlineModel.update) and once by training from scratch on the updated data
with the same parameters. Prints both times, their ratio, the held-out RMSE
of both models, the kept/regrown/refreshed counts and the peak resident
memory around the state build (the cache keeps one f64 (G, H) pair per bin
for every split node of every tree).

    PYTHONPATH=build/release/python-pkg python bench/online_update.py [--rows N]
"""

import argparse
import os
import resource
import time

import numpy as np

from tarnvelde import DMatrix, OnlineModel, OnlineParams, Params, train

NAN = float("nan")


def make(rows, cols, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols)).astype(np.float32)
    y = (np.sin(x[:, 0]) * 2 + x[:, 1] * x[:, 2] - 0.5 * x[:, 3] + np.abs(x[:, 4])
         + 0.1 * rng.normal(size=rows)).astype(np.float32)
    return x, y


def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def rmse(booster, d, y):
    return float(np.sqrt(np.mean((booster.predict(d, "value") - y) ** 2)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--cols", type=int, default=28)
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--depth", type=int, default=6)
    ap.add_argument("--tolerance", type=float, default=0.1)
    ap.add_argument("--nthread", type=int, default=0)
    ap.add_argument("--sizes", default="1000,10000")
    args = ap.parse_args()

    print(f"load: {os.getloadavg()}")
    x, y = make(args.rows, args.cols, 0)
    xt, yt = make(100_000, args.cols, 1)
    test = DMatrix.dense(xt, NAN, {"label": yt})
    params = Params({"max_depth": args.depth, "eta": 0.1, "nthread": args.nthread})
    d = DMatrix.dense(x, NAN, {"label": y})

    before = rss_mib()
    t0 = time.perf_counter()
    online = OnlineModel.train(params, d, args.rounds, OnlineParams.approximate(args.tolerance))
    t_state = time.perf_counter() - t0
    print(f"state: train + cache {t_state:.1f} s; resident {before:.0f} -> {rss_mib():.0f} MiB "
          f"(peak {peak_mib():.0f} MiB); held-out RMSE of the trained model {rmse(online.model, test, yt):.5f}")

    lo, hi = x.min(axis=0), np.nextafter(x.max(axis=0), -np.inf)
    rng = np.random.default_rng(2)
    cur_x, cur_y = x, y
    for k in [int(s) for s in args.sizes.split(",")]:
        deletions = rng.choice(online.num_row, k, replace=False).astype(np.int64)
        add_x, add_y = make(k, args.cols, 100 + k)
        add_x = np.clip(add_x, lo, hi)  # inside the fixed bins
        t0 = time.perf_counter()
        kept, regrown, refreshed = online.update(DMatrix.dense(add_x, NAN, {"label": add_y}), deletions)
        t_update = time.perf_counter() - t0
        keep = np.ones(len(cur_x), bool)
        keep[deletions] = False
        cur_x = np.concatenate([cur_x[keep], add_x])
        cur_y = np.concatenate([cur_y[keep], add_y])
        t0 = time.perf_counter()
        retrained, _ = train({"params": params, "dtrain": DMatrix.dense(cur_x, NAN, {"label": cur_y}),
                              "num_boost_round": args.rounds})
        t_retrain = time.perf_counter() - t0
        print(f"k={k}: update {t_update:.2f} s, retrain {t_retrain:.1f} s, speed-up {t_retrain / t_update:.1f}x; "
              f"held-out RMSE update {rmse(online.model, test, yt):.5f} retrain {rmse(retrained, test, yt):.5f}; "
              f"kept {kept} regrown {regrown} refreshed {refreshed}; peak {peak_mib():.0f} MiB; "
              f"load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()

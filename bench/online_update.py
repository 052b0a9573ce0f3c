#!/usr/bin/env python3
"""Online updates against a full retrain, in one run.

A 200-round depth-6 model is trained on a seeded regression set
(OnlineModel.train, which in the approximate mode also builds the cache of
per-node histograms and per-tree gradients), at each worker count given.
Then, for each update size k, k random rows are deleted and k new rows
added, twice in a row: each time once in place (OnlineModel.update) and
once by training from scratch on the updated data with the same parameters,
the two interleaved. The first update after the state is built allocates
the histogram buffers that later updates reuse; the second shows an update
in the steady state. Printed per update: both times and their ratio, the
held-out RMSE of both models and their relative difference, the
kept/regrown/refreshed counts, the peak resident memory and the load.

Also printed: the cache's memory by component against the training data's
size, and an exact-mode update (a retrain on the updated data plus the
update's checks) against the plain retrain.

    PYTHONPATH=build/release/python-pkg python bench/online_update.py \\
        [--rows N] [--cols C] [--nthread 8,2] [--sizes 500,10000]
"""

import argparse
import os
import resource
import subprocess
import sys
import time

import numpy as np

os.environ.setdefault("TARNVELDE_TEST_HOOKS", "1")  # for _test_online_cache_memory
from tarnvelde import DMatrix, OnlineModel, OnlineParams, Params, train
from tarnvelde._tarnvelde import _test_online_cache_memory

NAN = float("nan")


def make(rows, cols, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols)).astype(np.float32)
    y = (np.sin(x[:, 0]) * 2 + x[:, 1] * x[:, 2] - 0.5 * x[:, 3] + np.abs(x[:, 4])
         + 0.1 * rng.normal(size=rows)).astype(np.float32)
    return x, y


def status_mib(field):
    """A /proc/self/status size (VmRSS, VmHWM) in MiB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return float("nan")


def rss_mib():
    return status_mib("VmRSS")


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def reset_peak():
    """Restarts VmHWM from the current resident set (Linux); False if refused."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def rmse(booster, d, y):
    return float(np.sqrt(np.mean((booster.predict(d, "value") - y) ** 2)))


def load():
    return f"{os.getloadavg()[0]:.1f}"


def mib(b):
    return b / 2 ** 20


class Rows:
    """The training rows of an online state, followed through its updates."""

    def __init__(self, x, y, cols, seed):
        self.x, self.y, self.cols = x, y, cols
        self.lo, self.hi = x.min(axis=0), np.nextafter(x.max(axis=0), -np.inf)
        self.rng = np.random.default_rng(seed)
        self.step = 0

    def next_update(self, k):
        self.step += 1
        deletions = self.rng.choice(len(self.x), k, replace=False).astype(np.int64)
        add_x, add_y = make(k, self.cols, 1000 + self.step)
        add_x = np.clip(add_x, self.lo, self.hi)  # inside the fixed bins
        keep = np.ones(len(self.x), bool)
        keep[deletions] = False
        self.x = np.concatenate([self.x[keep], add_x])
        self.y = np.concatenate([self.y[keep], add_y])
        return DMatrix.dense(add_x, NAN, {"label": add_y}), deletions

    def dmatrix(self):
        return DMatrix.dense(self.x, NAN, {"label": self.y})


def retrain(params, rows, rounds):
    t0 = time.perf_counter()
    booster, _ = train({"params": params, "dtrain": rows.dmatrix(), "num_boost_round": rounds})
    return booster, time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--cols", type=int, default=28)
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--depth", type=int, default=6)
    ap.add_argument("--tolerance", type=float, default=0.1)
    ap.add_argument("--nthread", default="8,2", help="worker counts, comma-separated")
    ap.add_argument("--sizes", default="500,10000", help="rows added and deleted per update")
    ap.add_argument("--no-exact", action="store_true", help="skip the exact-mode update")
    args = ap.parse_args()
    counts = args.nthread.split(",")
    if len(counts) > 1:
        # One process per worker count, so that each peak is its own.
        for n in counts:
            subprocess.run([sys.executable, __file__, *sys.argv[1:], "--nthread", n], check=True)
        return

    x, y = make(args.rows, args.cols, 0)
    xt, yt = make(100_000, args.cols, 1)
    test = DMatrix.dense(xt, NAN, {"label": yt})
    data_bytes = x.nbytes + y.nbytes
    print(f"{args.rows:,} x {args.cols} regression, {args.rounds} rounds, depth {args.depth}, eta 0.1, "
          f"tolerance {args.tolerance}; training data {mib(data_bytes):.0f} MiB; load {load()}")
    for nthread in [int(s) for s in args.nthread.split(",")]:
        params = Params({"max_depth": args.depth, "eta": 0.1, "nthread": nthread})
        before = rss_mib()
        t0 = time.perf_counter()
        online = OnlineModel.train(params, DMatrix.dense(x, NAN, {"label": y}), args.rounds,
                                   OnlineParams.approximate(args.tolerance))
        t_state = time.perf_counter() - t0
        print(f"\n[nthread {nthread}] state: train + cache {t_state:.1f} s; resident {before:.0f} -> "
              f"{rss_mib():.0f} MiB; held-out RMSE {rmse(online.model, test, yt):.5f}; load {load()}")
        memory = _test_online_cache_memory(online)
        total = sum(memory.values())
        print("  cache: " + ", ".join(f"{name} {mib(b):.0f} MiB ({b / data_bytes:.1f}x)" for name, b in memory.items())
              + f"; total {mib(total):.0f} MiB, {total / data_bytes:.1f}x the training data")
        rows = Rows(x, y, args.cols, 2)
        for k in [int(s) for s in args.sizes.split(",")]:
            for rep in ("first", "second"):
                additions, deletions = rows.next_update(k)
                resident = rss_mib()
                own_peak = reset_peak()
                t0 = time.perf_counter()
                kept, regrown, refreshed = online.update(additions, deletions)
                t_update = time.perf_counter() - t0
                peak = peak_mib()
                during = (f"resident {resident:.0f} MiB before, {status_mib('VmHWM'):.0f} at the update's peak, "
                          f"{rss_mib():.0f} after; " if own_peak else "")
                retrained, t_retrain = retrain(params, rows, args.rounds)
                r_up, r_re = rmse(online.model, test, yt), rmse(retrained, test, yt)
                print(f"  k={k} ({rep}): update {t_update:.3f} s, retrain {t_retrain:.2f} s, "
                      f"speed-up {t_retrain / t_update:.1f}x; held-out RMSE update {r_up:.5f} retrain {r_re:.5f} "
                      f"({100 * (r_up / r_re - 1):+.2f} %); kept {kept} regrown {regrown} refreshed {refreshed}; "
                      f"{during}process peak {peak:.0f} MiB; load {load()}")
        memory = _test_online_cache_memory(online)
        print("  cache after the updates: "
              + ", ".join(f"{name} {mib(b):.0f} MiB" for name, b in memory.items()))
        del online
        if args.no_exact:
            continue
        exact = OnlineModel.train(params, DMatrix.dense(x, NAN, {"label": y}), args.rounds, OnlineParams.exact())
        rows = Rows(x, y, args.cols, 3)
        additions, deletions = rows.next_update(args.sizes and int(args.sizes.split(",")[0]))
        t0 = time.perf_counter()
        exact.update(additions, deletions)
        t_update = time.perf_counter() - t0
        retrained, t_retrain = retrain(params, rows, args.rounds)
        same = exact.model.save("json") == retrained.save("json")
        print(f"  exact update {t_update:.2f} s, retrain {t_retrain:.2f} s, ratio {t_update / t_retrain:.2f}; "
              f"models equal: {same}; load {load()}")
        del exact


if __name__ == "__main__":
    main()

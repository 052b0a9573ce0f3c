#!/usr/bin/env python3
"""Tree growth against the peers, in one run on the same data.

For each shape, a seeded float32 matrix (uniform in [-1, 1)) and a label
made from a few of its features plus noise are written to .npy files; our
bench_tree grows one depth-8 depth-wise tree and one 255-leaf loss-guided
tree from them (squared error at prediction 0, binning outside the timed
part). The peers train on the same arrays:

  XGBoost   tree_method=hist, max_bin=256, lambda=1, min_child_weight=1,
            max_depth=8 / grow_policy=lossguide, max_leaves=255, max_depth=0
  LightGBM  max_bin=255, lambda_l2=1, min_sum_hessian_in_leaf=1,
            min_data_in_leaf=1, num_leaves=255 (and max_depth=8 for the
            depth-8 case; LightGBM always grows leaf-wise)

Each peer runs in its own interpreter; its dataset is built once, and its
per-tree time is (time of 11 rounds - time of 1 round) / 10, which removes
the binning and the set-up of a training run, each time the best of
--repeat runs (ours: the median of --ours-repeat trees); at 1 worker and at
all workers.
Prints milliseconds per tree and the ratio ours / the faster peer.

    python bench/tree_peers.py --binary build/x/bench/bench_tree [--quick]

Needs numpy, xgboost and lightgbm (a bench-only virtual environment).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

CASES = ("depthwise_d8", "lossguide_l255")


def make_data(rows, cols, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1.0, 1.0, size=(rows, cols)).astype(np.float32)
    a, b = x[:, 0], x[:, 1]
    c = x[:, 2] if cols > 2 else 0.0
    noise = 0.5 * (rng.random(rows, dtype=np.float32) - 0.5)
    y = np.sin(3.0 * a) + (b > 0.2).astype(np.float32) + a * c + noise
    return np.ascontiguousarray(x), np.ascontiguousarray(y.astype(np.float32))


def per_tree(repeat, train):
    """(time of 11 rounds - time of 1 round) / 10, in seconds, each the best of
    `repeat` runs (other load on the machine only ever adds time)."""
    def timed(rounds):
        best = float("inf")
        for _ in range(repeat):
            t0 = time.perf_counter()
            train(rounds)
            best = min(best, time.perf_counter() - t0)
        return best
    train(1)  # warm-up: first-call costs of the library
    one = timed(1)
    eleven = timed(11)
    return (eleven - one) / 10


def ours(binary, x_path, y_path, threads, repeat):
    out = subprocess.run(
        [binary, "--npy", x_path, "--labels", y_path, "--threads",
         ",".join(map(str, threads)), "--repeat", str(repeat)],
        check=True, capture_output=True, text=True).stdout
    result = {}
    for line in out.splitlines():
        kind, *fields = line.split()
        if kind != "tree":
            continue
        kv = dict(f.split("=", 1) for f in fields)
        result[(kv["case"], int(kv["threads"]))] = kv
    return result


def xgboost_times(x, y, threads, repeat, all_threads):
    try:
        import xgboost
    except ImportError:
        return None
    dm = xgboost.QuantileDMatrix(x, label=y, max_bin=256, nthread=all_threads)
    base = {"tree_method": "hist", "objective": "reg:squarederror", "max_bin": 256,
            "lambda": 1.0, "min_child_weight": 1.0, "eta": 0.1, "base_score": 0.0,
            "verbosity": 0}
    shapes = {"depthwise_d8": {"max_depth": 8},
              "lossguide_l255": {"grow_policy": "lossguide", "max_leaves": 255, "max_depth": 0}}
    out = {}
    for case in CASES:
        for t in threads:
            params = dict(base, nthread=t, **shapes[case])
            out[(case, t)] = per_tree(
                repeat, lambda n: xgboost.train(params, dm, num_boost_round=n))
    return out


def lightgbm_times(x, y, threads, repeat, all_threads):
    try:
        import lightgbm
    except ImportError:
        return None
    ds_params = {"max_bin": 255, "min_data_in_leaf": 1, "verbose": -1,
                 "num_threads": all_threads}
    ds = lightgbm.Dataset(x, label=y, params=ds_params, free_raw_data=False).construct()
    base = {"objective": "regression", "max_bin": 255, "lambda_l2": 1.0,
            "min_sum_hessian_in_leaf": 1.0, "min_data_in_leaf": 1, "learning_rate": 0.1,
            "boost_from_average": False, "num_leaves": 255, "verbose": -1}
    shapes = {"depthwise_d8": {"max_depth": 8}, "lossguide_l255": {"max_depth": -1}}
    out = {}
    for case in CASES:
        for t in threads:
            params = dict(base, num_threads=t, **shapes[case])
            out[(case, t)] = per_tree(
                repeat, lambda n: lightgbm.train(params, ds, num_boost_round=n))
    return out


def peer_in_child(peer, x_path, y_path, threads, repeat, all_threads):
    """One peer's figures from a fresh interpreter: the two packages bring
    their own OpenMP runtimes, and one's idle workers must not compete with
    the other's. None when the peer is not installed."""
    out = subprocess.run(
        [sys.executable, __file__, "--peer", peer, "--x", x_path, "--y", y_path,
         "--threads", ",".join(map(str, threads)), "--repeat", str(repeat),
         "--all-threads", str(all_threads), "--binary", "-"],
        check=True, capture_output=True, text=True).stdout
    result = json.loads(out.strip().splitlines()[-1])
    if result is None:
        return None
    return {(case, int(t)): v for case, t, v in result}


def peer_main(args, threads):
    x = np.load(args.x)
    y = np.load(args.y)
    fn = {"xgboost": xgboost_times, "lightgbm": lightgbm_times}[args.peer]
    r = fn(x, y, threads, args.repeat, args.all_threads)
    print(json.dumps(None if r is None else [[c, t, v] for (c, t), v in r.items()]))


def fmt(v):
    return f"{v * 1e3:>9.1f}" if v is not None else f"{'-':>9}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True, help="path to bench_tree")
    ap.add_argument("--repeat", type=int, default=3, help="runs per peer figure")
    ap.add_argument("--ours-repeat", type=int, default=7, help="trees per figure of ours")
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--threads", default=None, help="comma list, default 1 and all CPUs")
    ap.add_argument("--shapes", default="1000000x28,200000x500")
    ap.add_argument("--quick", action="store_true", help="a tenth of the rows, fewer runs")
    ap.add_argument("--peer", help=argparse.SUPPRESS)
    ap.add_argument("--x", help=argparse.SUPPRESS)
    ap.add_argument("--y", help=argparse.SUPPRESS)
    ap.add_argument("--all-threads", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()

    all_threads = len(os.sched_getaffinity(0))
    threads = ([int(t) for t in args.threads.split(",")] if args.threads
               else sorted({1, all_threads}))
    if args.peer:
        peer_main(args, threads)
        return
    shapes = [tuple(int(v) for v in s.split("x")) for s in args.shapes.split(",")]
    if args.quick:
        shapes = [(max(1000, r // 10), c) for r, c in shapes]
        args.repeat = min(args.repeat, 2)
        args.ours_repeat = min(args.ours_repeat, 3)

    print(f"{'shape':>14} {'case':>15} {'T':>3} {'ours ms':>9} {'xgb ms':>9} {'lgbm ms':>9} "
          f"{'ours/best':>9} {'leaves':>6}")
    with tempfile.TemporaryDirectory() as tmp:
        for rows, cols in shapes:
            x, y = make_data(rows, cols, args.seed)
            x_path = os.path.join(tmp, f"x_{rows}x{cols}.npy")
            y_path = os.path.join(tmp, f"y_{rows}.npy")
            np.save(x_path, x)
            np.save(y_path, y)
            del x, y
            mine = ours(args.binary, x_path, y_path, threads, args.ours_repeat)
            xg = peer_in_child("xgboost", x_path, y_path, threads, args.repeat, all_threads)
            lg = peer_in_child("lightgbm", x_path, y_path, threads, args.repeat, all_threads)
            os.remove(x_path)
            os.remove(y_path)
            for case in CASES:
                for t in threads:
                    o = float(mine[(case, t)]["ms"]) / 1e3
                    xv = xg[(case, t)] if xg else None
                    lv = lg[(case, t)] if lg else None
                    peers = [v for v in (xv, lv) if v is not None]
                    ratio = f"{o / min(peers):>9.2f}" if peers else f"{'-':>9}"
                    print(f"{rows:>8}x{cols:<5} {case:>15} {t:>3} {fmt(o)} {fmt(xv)} {fmt(lv)} "
                          f"{ratio} {mine[(case, t)]['leaves']:>6}")
                    sys.stdout.flush()


if __name__ == "__main__":
    main()

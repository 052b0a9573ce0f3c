#!/usr/bin/env python3
"""Model save and load speed in every format, beside the peers' own loaders.

A 1,000-tree depth-8 model is trained here (random labels, lambda 0 and
min_child_weight 0, so that its trees are close to complete). It is saved
and loaded in "binary", "json", "xgboost-json" and "xgboost-ubjson"; each
line gives the bytes and the best of --repeat calls as MB/s of those bytes.
Beside them xgboost loads its own JSON of the same model (our XGBoost JSON
loaded into xgboost and saved again by xgboost), and the ratio of that load
time to ours in "binary" is printed (above 1: we are faster).

A LightGBM model of the same size (1,000 trees, max_depth 8, 255 leaves) is
trained by lightgbm on the same data and its text is loaded here
("lightgbm") beside `lightgbm.Booster(model_str=...)`, the two loads
interleaved (at least 5 pairs); the ratio is printed from the best and the
median of each.

    python bench/model_io_peers.py [--quick] [--repeat 5] [--package DIR]

--package is a directory holding the `tarnvelde` package (default: the
release build's python-pkg, as scripts/test.sh lays it out). --quick uses
200 trees.
"""

import argparse
import os
import sys
import time


def best_of(repeat, fn):
    best = float("inf")
    out = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def mbps(n_bytes, seconds):
    return n_bytes / seconds / 1e6


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--package", default=os.path.join(here, "..", "build", "release", "python-pkg"))
    args = ap.parse_args()
    sys.path.insert(0, os.path.abspath(args.package))

    import numpy as np
    import lightgbm
    import xgboost
    import tarnvelde

    trees = 200 if args.quick else 1000
    rng = np.random.default_rng(7)
    x = rng.uniform(-1, 1, size=(20_000, 20)).astype(np.float32)
    y = rng.standard_normal(20_000).astype(np.float32)

    d = tarnvelde.DMatrix.dense(x, float("nan"), {"label": y})
    params = tarnvelde.Params({"max_depth": 8, "eta": 0.1, "lambda": 0.0, "min_child_weight": 0.0})
    t0 = time.perf_counter()
    booster, _ = tarnvelde.train({"params": params, "dtrain": d, "num_boost_round": trees})
    print(f"trained {booster.num_trees} trees in {time.perf_counter() - t0:.1f} s")

    print(f"{'format':<16}{'bytes':>12}{'save MB/s':>12}{'load MB/s':>12}{'load ms':>10}")
    load_times = {}
    for fmt in ("binary", "json", "xgboost-json", "xgboost-ubjson"):
        save_s, data = best_of(args.repeat, lambda: booster.save(fmt))
        load_s, _ = best_of(args.repeat, lambda: tarnvelde.Booster.load(data, fmt))
        load_times[fmt] = load_s
        print(f"{fmt:<16}{len(data):>12,}{mbps(len(data), save_s):>12.1f}{mbps(len(data), load_s):>12.1f}"
              f"{load_s * 1e3:>10.2f}")

    # xgboost's own JSON of the same model.
    xgb = xgboost.Booster()
    xgb.load_model(bytearray(booster.save("xgboost-json")))
    own = bytes(xgb.save_raw("json"))

    def xgb_load():
        b = xgboost.Booster()
        b.load_model(bytearray(own))
        return b

    xgb_s, _ = best_of(args.repeat, xgb_load)
    print(f"{'xgboost json':<16}{len(own):>12,}{'':>12}{mbps(len(own), xgb_s):>12.1f}{xgb_s * 1e3:>10.2f}")
    ratio = xgb_s / load_times["binary"]
    print(f"binary load vs xgboost loading its own JSON: {ratio:.1f}x faster")

    # LightGBM text, read here and by lightgbm.
    lgb = lightgbm.train(
        {"objective": "regression", "max_depth": 8, "num_leaves": 255, "min_data_in_leaf": 1,
         "min_sum_hessian_in_leaf": 0.0, "lambda_l2": 0.0, "learning_rate": 0.1, "verbose": -1,
         "num_threads": os.cpu_count()},
        lightgbm.Dataset(x, label=y), num_boost_round=trees)
    text = lgb.model_to_string()
    raw = text.encode()
    # Interleaved, so that both loaders see the same machine load.
    ours_t, lgb_t = [], []
    for _ in range(max(args.repeat, 5)):
        ours_one, loaded = best_of(1, lambda: tarnvelde.Booster.load(raw, "lightgbm"))
        lgb_one, _ = best_of(1, lambda: lightgbm.Booster(model_str=text))
        ours_t.append(ours_one)
        lgb_t.append(lgb_one)
    ours_s, lgb_s = min(ours_t), min(lgb_t)
    print(f"{'lightgbm (ours)':<16}{len(raw):>12,}{'':>12}{mbps(len(raw), ours_s):>12.1f}{ours_s * 1e3:>10.2f}")
    print(f"{'lightgbm (peer)':<16}{len(raw):>12,}{'':>12}{mbps(len(raw), lgb_s):>12.1f}{lgb_s * 1e3:>10.2f}")
    print(f"lightgbm text load vs lightgbm.Booster(model_str=...): {lgb_s / ours_s:.1f}x faster "
          f"({loaded.num_trees} trees; median {np.median(lgb_t) / np.median(ours_t):.1f}x)")


if __name__ == "__main__":
    main()

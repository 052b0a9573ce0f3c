#!/usr/bin/env python3
"""Training against xgboost and lightgbm: the same seeded data for all three
libraries, each run in its own fresh interpreter, interleaved over --repeat
rounds of runs.

Sets (80% train, 20% held out):
  hard     1,000,000 x 28 binary, the same score as higgs but the labels drawn
           from a logistic of it, so that held-out AUC stays near 0.85 and
           every depth-8 tree grows all 256 leaves (the set figures are
           judged on)
  higgs    1,000,000 x 28 binary (a noisy non-linear score of the features;
           AUC near 0.99, so its trees stop splitting early)
  wide       200,000 x 500 regression, 10% of the cells NaN
  airline  1,000,000 x 8 binary, 3 categorical columns (codes 0..k-1)
  small4k      5,000 x 20 binary, labels drawn like hard's (4,000 rows train)
  small40k    50,000 x 20 binary, the same (40,000 rows train); the small
           sets measure the fixed per-round and per-node costs (cross-
           validation, tuning) and keep their row counts under --quick

Shared settings: 200 rounds, eta 0.1, depth 8 (lightgbm: num_leaves 255,
max_depth 8), 256 bins (lightgbm max_bin 255), lambda 1, min_child_weight 1,
all CPUs; xgboost tree_method="hist". Categorical columns are declared
categorical to every library. Timed: DMatrix/Dataset construction plus
training (binning included for all; the import is not). Printed: the best
training time, peak RSS of the child (VmHWM), its RSS with the library
imported and the data loaded (before DMatrix/Dataset construction) and the
growth between the two, held-out AUC or RMSE (the same numpy code for all),
and the ratio ours / the faster peer, from the best and from the median run.
After training, each child times the batch prediction of the set's last
200,000 rows (hard: its held-out rows; wide: all of its rows), matrix
construction included, best of 5 calls (xgboost: the faster of
`inplace_predict` and `predict(DMatrix)`), and the ratio of the best times
to the faster peer's is printed.

    python bench/train_peers.py [--quick] [--repeat 3] [--threads N]
                                [--sets hard,higgs,wide,airline]
                                [--libs tarnvelde,xgboost,lightgbm]

--threads sets the workers of every library (TARNVELDE_NUM_THREADS, nthread,
num_threads; default: all CPUs).

Every child runs with OPENBLAS_NUM_THREADS=1 unless it is set: none of the
libraries calls BLAS here, but numpy's OpenBLAS otherwise starts a thread
per CPU at import, which spin for a while as the timed run begins.

--quick uses a tenth of the rows (not on the small sets) and 50 rounds.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

ROUNDS = 200
# Rows of the timed batch prediction: the last ones of each set (hard's
# held-out rows; the whole of wide's 200,000).
PREDICT_ROWS = 200_000


def make_set(name, rows, seed):
    rng = np.random.default_rng(seed)
    if name == "hard":
        x = rng.standard_normal((rows, 28)).astype(np.float32)
        score = x[:, 0] * x[:, 1] + np.sin(2 * x[:, 2]) + 0.5 * x[:, 3] ** 2 - x[:, 4]
        p = 1.0 / (1.0 + np.exp(-1.2 * (score - np.median(score))))
        y = (rng.random(rows) < p).astype(np.float32)
        return x, y, "binary", []
    if name in ("small4k", "small40k"):
        rows = 5_000 if name == "small4k" else 50_000
        x = rng.standard_normal((rows, 20)).astype(np.float32)
        score = x[:, 0] * x[:, 1] + np.sin(2 * x[:, 2]) + 0.5 * x[:, 3] ** 2 - x[:, 4]
        p = 1.0 / (1.0 + np.exp(-1.2 * (score - np.median(score))))
        y = (rng.random(rows) < p).astype(np.float32)
        return x, y, "binary", []
    if name == "higgs":
        x = rng.standard_normal((rows, 28)).astype(np.float32)
        score = x[:, 0] * x[:, 1] + np.sin(2 * x[:, 2]) + 0.5 * x[:, 3] ** 2 - x[:, 4] + 0.3 * rng.standard_normal(rows)
        y = (score > np.median(score)).astype(np.float32)
        return x, y, "binary", []
    if name == "wide":
        rows //= 5
        x = rng.uniform(-1, 1, (rows, 500)).astype(np.float32)
        y = (np.sin(3 * x[:, 0]) + x[:, 1] * x[:, 2] + (x[:, 3] > 0.2) + 0.1 * rng.standard_normal(rows)).astype(np.float32)
        x[rng.random(x.shape) < 0.1] = np.nan
        return x, y, "regression", []
    if name == "airline":
        x = np.empty((rows, 8), dtype=np.float32)
        cards = [12, 31, 7]
        for j, k in enumerate(cards):
            x[:, j] = rng.integers(0, k, rows)
        x[:, 3:] = rng.standard_normal((rows, 5))
        effect = [rng.standard_normal(k) for k in cards]
        score = sum(effect[j][x[:, j].astype(int)] for j in range(3)) + x[:, 3] - 0.5 * x[:, 4] * x[:, 5]
        y = (score + 0.5 * rng.standard_normal(rows) > 0).astype(np.float32)
        return x, y, "binary", [0, 1, 2]
    raise ValueError(name)


CHILD = r'''
import json, sys, time
import numpy as np
lib, path, task, cats, rounds = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4]), int(sys.argv[5])
threads = int(sys.argv[6])
PREDICT_REPEAT = 5


def status_mb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024.0
    return 0.0


if lib == "tarnvelde":
    import tarnvelde as tv
elif lib == "xgboost":
    import xgboost as xgb
else:
    import lightgbm as lgb
d = np.load(path)
xtr, ytr, xte, xpred = d["xtr"], d["ytr"], d["xte"], d["xpred"]
# The library imported and the data in memory, before any of it is copied.
loaded = status_mb("VmRSS")
t0 = time.perf_counter()
if lib == "tarnvelde":
    params = {"objective": "binary:logistic" if task == "binary" else "reg:squarederror",
              "eta": 0.1, "max_depth": 8, "max_bin": 256, "lambda": 1.0, "min_child_weight": 1.0}
    info = {"label": ytr}
    if cats:
        info["categorical"] = cats
    dtrain = tv.DMatrix.dense(xtr, float("nan"), info)
    booster, _ = tv.train({"params": tv.Params(params), "dtrain": dtrain, "num_boost_round": rounds})
    elapsed = time.perf_counter() - t0
    pred = booster.predict(tv.DMatrix.dense(xte, float("nan"), {}), "value")

    def predict_once():
        booster.predict(tv.DMatrix.dense(xpred, float("nan"), {}), "value")
elif lib == "xgboost":
    params = {"objective": "binary:logistic" if task == "binary" else "reg:squarederror",
              "eta": 0.1, "max_depth": 8, "max_bin": 256, "lambda": 1.0, "min_child_weight": 1.0,
              "tree_method": "hist"}
    if threads:
        params["nthread"] = threads
    ft = ["c" if j in cats else "q" for j in range(xtr.shape[1])]
    dtrain = xgb.DMatrix(xtr, label=ytr, feature_types=ft, enable_categorical=bool(cats))
    booster = xgb.train(params, dtrain, num_boost_round=rounds)
    elapsed = time.perf_counter() - t0
    pred = booster.predict(xgb.DMatrix(xte, feature_types=ft, enable_categorical=bool(cats)))

    def predict_once():
        # The faster of xgboost's two batch paths.
        t = time.perf_counter()
        booster.inplace_predict(xpred)
        t_inplace = time.perf_counter() - t
        t = time.perf_counter()
        booster.predict(xgb.DMatrix(xpred, feature_types=ft, enable_categorical=bool(cats)))
        return min(t_inplace, time.perf_counter() - t)
else:
    params = {"objective": "binary" if task == "binary" else "regression", "learning_rate": 0.1,
              "num_leaves": 255, "max_depth": 8, "max_bin": 255, "lambda_l2": 1.0,
              "min_sum_hessian_in_leaf": 1.0, "min_data_in_leaf": 1, "verbose": -1}
    if threads:
        params["num_threads"] = threads
    dtrain = lgb.Dataset(xtr, label=ytr, categorical_feature=cats or "auto", free_raw_data=False)
    booster = lgb.train(params, dtrain, num_boost_round=rounds)
    elapsed = time.perf_counter() - t0
    pred = booster.predict(xte)

    def predict_once():
        booster.predict(xpred)
# Batch prediction of the prediction rows, matrix construction included,
# best of PREDICT_REPEAT calls.
predict_seconds = float("inf")
for _ in range(PREDICT_REPEAT):
    t = time.perf_counter()
    inner = predict_once()
    predict_seconds = min(predict_seconds, inner if inner is not None else time.perf_counter() - t)
# VmHWM, not ru_maxrss: the latter keeps the parent's peak across exec.
rss = status_mb("VmHWM")
np.save(path + "." + lib + ".pred.npy", np.asarray(pred, dtype=np.float64).ravel())
print(json.dumps({"seconds": elapsed, "rss_mb": rss, "loaded_mb": loaded, "predict_seconds": predict_seconds}))
'''


def auc(y, p):
    order = np.argsort(p, kind="mergesort")
    ranks = np.empty(len(p))
    ranks[order] = np.arange(1, len(p) + 1)
    # average ranks over ties
    sp = p[order]
    i = 0
    while i < len(sp):
        j = i
        while j + 1 < len(sp) and sp[j + 1] == sp[i]:
            j += 1
        if j > i:
            ranks[order[i:j + 1]] = (i + j + 2) / 2.0
        i = j + 1
    pos = y == 1
    n1, n0 = pos.sum(), (~pos).sum()
    return (ranks[pos].sum() - n1 * (n1 + 1) / 2) / (n1 * n0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--sets", default="hard,higgs,wide,airline")
    ap.add_argument("--libs", default="tarnvelde,xgboost,lightgbm",
                    help="the libraries to run (the ratio needs all three)")
    args = ap.parse_args()
    rows = 100_000 if args.quick else 1_000_000
    rounds = 50 if args.quick else ROUNDS
    predict_rows = PREDICT_ROWS // 10 if args.quick else PREDICT_ROWS
    libs = args.libs.split(",")
    env = dict(os.environ)
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    if args.threads:
        env["TARNVELDE_NUM_THREADS"] = str(args.threads)
    with tempfile.TemporaryDirectory() as tmp:
        for name in args.sets.split(","):
            x, y, task, cats = make_set(name, rows, 42)
            cut = int(0.8 * len(y))
            path = os.path.join(tmp, name + ".npz")
            np.savez(path, xtr=x[:cut], ytr=y[:cut], xte=x[cut:], xpred=x[-predict_rows:])
            yte = y[cut:].astype(np.float64)
            best = {lib: None for lib in libs}
            times = {lib: [] for lib in libs}
            predict_times = {lib: [] for lib in libs}
            for _ in range(args.repeat):
                for lib in libs:
                    out = subprocess.run([sys.executable, "-c", CHILD, lib, path, task, json.dumps(cats), str(rounds), str(args.threads)],
                                         capture_output=True, text=True, env=env)
                    if out.returncode != 0:
                        print(f"{name}: {lib} failed:\n{out.stderr[-2000:]}")
                        sys.exit(1)
                    r = json.loads(out.stdout.strip().splitlines()[-1])
                    times[lib].append(r["seconds"])
                    predict_times[lib].append(r["predict_seconds"])
                    print(f"  ({name}, {lib}: {r['seconds']:.2f} s, prediction {r['predict_seconds']:.4f} s)", flush=True)
                    if best[lib] is None or r["seconds"] < best[lib]["seconds"]:
                        best[lib] = r
            print(f"{name}: {x.shape[0]} x {x.shape[1]}, {rounds} rounds")
            for lib in libs:
                pred = np.load(path + "." + lib + ".pred.npy")
                quality = f"auc {auc(yte, pred):.4f}" if task == "binary" else f"rmse {np.sqrt(np.mean((pred - yte) ** 2)):.4f}"
                print(f"  {lib:10s} {best[lib]['seconds']:8.2f} s (median {np.median(times[lib]):7.2f} s)  peak RSS {best[lib]['rss_mb']:7.0f} MB "
                      f"(loaded {best[lib]['loaded_mb']:5.0f}, growth {best[lib]['rss_mb'] - best[lib]['loaded_mb']:5.0f})  {quality}  "
                      f"predict {min(predict_times[lib]):.4f} s")
            if len(libs) < 3:
                continue
            faster = min(best["xgboost"]["seconds"], best["lightgbm"]["seconds"])
            faster_median = min(np.median(times["xgboost"]), np.median(times["lightgbm"]))
            print(f"  ratio ours / faster peer: {best['tarnvelde']['seconds'] / faster:.2f} best, "
                  f"{np.median(times['tarnvelde']) / faster_median:.2f} median")
            p_faster = min(min(predict_times["xgboost"]), min(predict_times["lightgbm"]))
            print(f"  prediction of {min(predict_rows, x.shape[0])} rows, ours / faster peer: "
                  f"{min(predict_times['tarnvelde']) / p_faster:.2f} best")


if __name__ == "__main__":
    main()

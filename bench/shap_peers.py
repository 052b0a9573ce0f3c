"""SHAP contributions throughput beside xgboost's `pred_contribs`.

A model of 200 depth-8 trees over 28 features is trained here, saved as
XGBoost JSON and loaded in xgboost; both explain the same 10,000 rows, at
1 worker and at all workers. Ours runs in a fresh process per worker count
(`TARNVELDE_NUM_THREADS`), xgboost through `nthread`. Prints rows/s and the
ratio ours / xgboost.

    PYTHONPATH=build/release/python-pkg .venv/bin/python bench/shap_peers.py
"""

import os
import subprocess
import sys
import tempfile
import time

import numpy as np

ROWS, TREES, FEATURES, DEPTH = 10_000, 200, 28, 8
REPEATS = 3


def data(seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(ROWS, FEATURES)).astype(np.float32)
    x[rng.random(x.shape) < 0.05] = np.nan
    z = np.nan_to_num(x)
    y = (z[:, 0] * z[:, 1] + np.sin(z[:, 2]) + 0.5 * z[:, 3:8].sum(axis=1) + 0.1 * rng.normal(size=ROWS))
    return x, y.astype(np.float32)


def best_of(fn):
    best = float("inf")
    for _ in range(REPEATS):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def worker(model_path, data_path):
    import tarnvelde

    x = np.load(data_path)
    with open(model_path, "rb") as f:
        booster = tarnvelde.Booster.load(f.read(), "xgboost-json")
    d = tarnvelde.DMatrix.dense(x, float("nan"), {})
    booster.predict(d, "contribs")  # warm-up: pool and quadrature table
    print(best_of(lambda: booster.predict(d, "contribs")))


def main():
    import tarnvelde
    import xgboost

    x, y = data()
    params = tarnvelde.Params({"max_depth": DEPTH, "eta": 0.1, "tree_method": "hist", "seed": 1})
    booster, _ = tarnvelde.train({"params": params, "dtrain": tarnvelde.DMatrix.dense(x, float("nan"), {"label": y}),
                                  "num_boost_round": TREES})
    blob = bytes(booster.save("xgboost-json"))
    peer = xgboost.Booster()
    peer.load_model(bytearray(blob))
    dx = xgboost.DMatrix(x, missing=np.nan)
    n_all = os.cpu_count() or 1
    with tempfile.TemporaryDirectory() as tmp:
        model_path = os.path.join(tmp, "model.json")
        data_path = os.path.join(tmp, "rows.npy")
        with open(model_path, "wb") as f:
            f.write(blob)
        np.save(data_path, x)
        print(f"{ROWS} rows x {TREES} trees (depth {DEPTH}) x {FEATURES} features, best of {REPEATS}")
        for n in sorted({1, n_all}):
            env = dict(os.environ, TARNVELDE_NUM_THREADS=str(n))
            out = subprocess.run([sys.executable, __file__, "--worker", model_path, data_path], env=env,
                                 check=True, capture_output=True, text=True).stdout
            ours = float(out.strip().splitlines()[-1])
            peer.set_param({"nthread": n})
            peer.predict(dx, pred_contribs=True)
            theirs = best_of(lambda: peer.predict(dx, pred_contribs=True))
            print(f"workers {n:3d}: tarnvelde {ROWS / ours:12.0f} rows/s   xgboost {ROWS / theirs:12.0f} rows/s"
                  f"   ratio {theirs / ours:6.2f}")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--worker":
        worker(sys.argv[2], sys.argv[3])
    else:
        main()

#!/usr/bin/env python3
"""Forest flow and forest diffusion against the ForestDiffusion package
(1.0.6, its xgboost backend) on scikit-learn's bundled iris, wine and
breast-cancer tables, class-conditional (the class is the label).

Both sides get the same table (70 % of the rows, stratified, seed 0), the
same n_t, duplicate_k and trees per regressor (max_depth 7, eta 0.3,
lambda 0, hist), all CPUs. Per data set and method:

  fit      wall time of the fit
  sample   wall time of generating --rows synthetic rows (default 1000)
  W1       mean over columns of the 1-Wasserstein distance between synthetic
           and held-out real rows (columns standardized by the training sd)
  corr     mean absolute difference of the off-diagonal correlations,
           synthetic vs held-out
  tstr     accuracy on the held-out rows of a random forest trained on the
           synthetic rows and labels (train on synthetic, test on real)
  rmse     (diffusion only) imputation RMSE over 20 % of the training cells
           removed at random, standardized; the model is fitted on the
           masked table and imputes it

Targets: every quality figure within 10 % of the peer's (W1, corr, rmse at
most 1.1 x the peer's; tstr at least 0.9 x) and fit at least 3x faster.

The peer runs in a virtual environment of its own, created on first use
under build/bench/forest-peer-venv (ForestDiffusion pulls in xgboost,
catboost and pandas, which the project's environment does not carry), in a
separate process that exchanges arrays through a temporary .npz file.

    python bench/forest_peers.py [--n-t 20] [--duplicate-k 20] [--trees 50]
                                 [--rows 1000] [--sets iris,wine,breast_cancer]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VENV = os.path.join(ROOT, "build", "bench", "forest-peer-venv")
PEER_PACKAGE = "ForestDiffusion==1.0.6"
MISSING_SHARE = 0.2


def venv_python():
    return os.path.join(VENV, "bin", "python")


def ensure_peer_venv():
    py = venv_python()
    if os.path.exists(py):
        probe = subprocess.run([py, "-c", "import ForestDiffusion"], capture_output=True)
        if probe.returncode == 0:
            return py
    os.makedirs(os.path.dirname(VENV), exist_ok=True)
    print(f"creating {VENV} with {PEER_PACKAGE} ...", flush=True)
    subprocess.run([sys.executable, "-m", "venv", VENV], check=True)
    subprocess.run([py, "-m", "pip", "install", "-q", PEER_PACKAGE, "scikit-learn"], check=True)
    return py


# ---------------------------------------------------------------- peer side

def peer_main(inp, out):
    from ForestDiffusion import ForestDiffusionModel

    a = np.load(inp)
    cfg = json.loads(str(a["cfg"]))
    common = dict(n_t=cfg["n_t"], duplicate_K=cfg["duplicate_k"], n_estimators=cfg["trees"], max_depth=7,
                  eta=0.3, reg_lambda=0.0, tree_method="hist", n_jobs=-1, seed=cfg["seed"])
    res = {}
    arrays = {}
    for kind in ("flow", "vp"):
        t0 = time.perf_counter()
        m = ForestDiffusionModel(a["x"], label_y=a["y"], diffusion_type=kind, **common)
        t1 = time.perf_counter()
        xy = m.generate(batch_size=cfg["rows"])
        t2 = time.perf_counter()
        arrays[f"{kind}_x"] = np.asarray(xy[:, :-1], np.float64)
        arrays[f"{kind}_y"] = np.asarray(xy[:, -1], np.float64)
        res[kind] = {"fit": t1 - t0, "sample": t2 - t1}
    t0 = time.perf_counter()
    m = ForestDiffusionModel(a["x_masked"], label_y=a["y"], diffusion_type="vp", **common)
    t1 = time.perf_counter()
    imp = m.impute(k=1)
    res["impute_fit"] = t1 - t0
    res["impute"] = time.perf_counter() - t1
    arrays["imputed"] = np.asarray(imp, np.float64)[:, : a["x"].shape[1]]
    np.savez(out, res=json.dumps(res), **arrays)


# ---------------------------------------------------------------- our side

def ours(x, y, x_masked, cfg):
    from tarnvelde import DMatrix, ForestModel, ForestParams, Params

    def params(method):
        req = ForestParams.preset(method)
        req["training"] = Params({"max_depth": 7, "eta": 0.3, "lambda": 0.0, "tree_method": "hist"})
        req.update(n_t=cfg["n_t"], duplicate_k=cfg["duplicate_k"], num_boost_round=cfg["trees"], seed=cfg["seed"])
        return ForestParams(req)

    res, arrays = {}, {}
    nan = float("nan")
    data = DMatrix.dense(x.astype(np.float32), nan, {"label": y.astype(np.float32)})
    for kind, preset in (("flow", "forest_flow"), ("vp", "forest_diffusion")):
        t0 = time.perf_counter()
        m = ForestModel.fit(params(preset), data)
        t1 = time.perf_counter()
        rows, labels = m.sample(cfg["rows"], cfg["seed"])
        t2 = time.perf_counter()
        arrays[f"{kind}_x"], arrays[f"{kind}_y"] = rows.astype(np.float64), labels.astype(np.float64)
        res[kind] = {"fit": t1 - t0, "sample": t2 - t1}
    masked = DMatrix.dense(x_masked.astype(np.float32), nan, {"label": y.astype(np.float32)})
    t0 = time.perf_counter()
    m = ForestModel.fit(params("forest_diffusion"), masked)
    t1 = time.perf_counter()
    imp = m.impute(masked, 1, None, cfg["seed"])[0]
    res["impute_fit"] = t1 - t0
    res["impute"] = time.perf_counter() - t1
    arrays["imputed"] = imp.astype(np.float64)
    return res, arrays


# ---------------------------------------------------------------- figures

def figures(x_syn, y_syn, x_test, y_test, sd):
    from scipy.stats import wasserstein_distance
    from sklearn.ensemble import RandomForestClassifier

    w1 = np.mean([wasserstein_distance(x_syn[:, j] / sd[j], x_test[:, j] / sd[j]) for j in range(x_test.shape[1])])
    c_syn, c_real = np.corrcoef(x_syn.T), np.corrcoef(x_test.T)
    off = ~np.eye(c_real.shape[0], dtype=bool)
    corr = np.mean(np.abs(np.nan_to_num(c_syn) - c_real)[off])
    clf = RandomForestClassifier(n_estimators=200, random_state=0, n_jobs=-1)
    clf.fit(x_syn, np.rint(y_syn).astype(int))
    tstr = float(np.mean(clf.predict(x_test) == y_test.astype(int)))
    return {"W1": float(w1), "corr": float(corr), "tstr": tstr}


def load(name):
    from sklearn import datasets
    from sklearn.model_selection import train_test_split

    x, y = getattr(datasets, f"load_{name}")(return_X_y=True)
    return train_test_split(x.astype(np.float64), y.astype(np.float64), train_size=0.7, stratify=y, random_state=0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n-t", type=int, default=20)
    ap.add_argument("--duplicate-k", type=int, default=20)
    ap.add_argument("--trees", type=int, default=50)
    ap.add_argument("--sets", default="iris,wine,breast_cancer")
    ap.add_argument("--rows", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=0)
    args = ap.parse_args()
    cfg = {"n_t": args.n_t, "duplicate_k": args.duplicate_k, "trees": args.trees, "seed": args.seed, "rows": args.rows}
    peer_py = ensure_peer_venv()
    print(f"uptime: {os.getloadavg()}; settings {cfg}")
    header = f"{'set':14} {'method':5} {'side':5} {'fit s':>8} {'sample s':>9} {'W1':>7} {'corr':>7} {'tstr':>6}"
    print(header)
    verdicts = []
    for name in args.sets.split(","):
        x_tr, x_te, y_tr, y_te = load(name)
        sd = x_tr.std(0)
        sd[sd == 0] = 1.0
        rng = np.random.default_rng(args.seed)
        mask = rng.random(x_tr.shape) < MISSING_SHARE
        x_masked = x_tr.copy()
        x_masked[mask] = np.nan
        with tempfile.TemporaryDirectory() as tmp:
            inp, out = os.path.join(tmp, "in.npz"), os.path.join(tmp, "out.npz")
            np.savez(inp, x=x_tr, y=y_tr, x_masked=x_masked, cfg=json.dumps(cfg))
            subprocess.run([peer_py, os.path.abspath(__file__), "--peer", inp, out], check=True)
            p = np.load(out)
            peer_res, peer_arr = json.loads(str(p["res"])), {k: p[k] for k in p.files if k != "res"}
        our_res, our_arr = ours(x_tr, y_tr, x_masked, cfg)
        for kind in ("flow", "vp"):
            rows = {}
            for side, res, arr in (("ours", our_res, our_arr), ("peer", peer_res, peer_arr)):
                f = figures(arr[f"{kind}_x"], arr[f"{kind}_y"], x_te, y_te, sd)
                rows[side] = f
                print(f"{name:14} {kind:5} {side:5} {res[kind]['fit']:8.2f} {res[kind]['sample']:9.3f} "
                      f"{f['W1']:7.4f} {f['corr']:7.4f} {f['tstr']:6.3f}")
            speed = peer_res[kind]["fit"] / our_res[kind]["fit"]
            ok = (rows["ours"]["W1"] <= 1.1 * rows["peer"]["W1"] and rows["ours"]["corr"] <= 1.1 * rows["peer"]["corr"]
                  and rows["ours"]["tstr"] >= 0.9 * rows["peer"]["tstr"])
            verdicts.append((name, kind, speed, ok))
        rmse = {}
        for side, arr in (("ours", our_arr), ("peer", peer_arr)):
            rmse[side] = float(np.sqrt(np.mean((((arr["imputed"] - x_tr) / sd)[mask]) ** 2)))
        mean_rmse = float(np.sqrt(np.mean((((np.nanmean(x_masked, 0) - x_tr) / sd)[mask]) ** 2)))
        print(f"{name:14} impute rmse ours {rmse['ours']:.4f} peer {rmse['peer']:.4f} column-mean {mean_rmse:.4f}; "
              f"impute fit ours {our_res['impute_fit']:.2f}s peer {peer_res['impute_fit']:.2f}s, "
              f"impute ours {our_res['impute']:.3f}s peer {peer_res['impute']:.3f}s")
        verdicts.append((name, "impute", peer_res["impute_fit"] / our_res["impute_fit"], rmse["ours"] <= 1.1 * rmse["peer"]))
    print(f"uptime: {os.getloadavg()}")
    print("summary (fit speed-up peer/ours, target >= 3; quality within 10 % of the peer):")
    for name, kind, speed, ok in verdicts:
        print(f"  {name:14} {kind:7} fit x{speed:6.2f} {'meets' if speed >= 3 else 'MISSES'}  "
              f"quality {'meets' if ok else 'MISSES'}")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--peer":
        peer_main(sys.argv[2], sys.argv[3])
    else:
        main()

#!/usr/bin/env python3
"""Budget mode against xgboost and lightgbm: `train_with_budget` at budgets
0.5, 1 and 2 on every training row (no validation split, no tuning) beside
the peers at eta 0.1, depth 6 (lightgbm: num_leaves 63, max_depth 6), up to
2,000 rounds with early stopping after 50 rounds without improvement on a
20% validation split of the training rows. All are judged on the same
held-out rows (20% of each set). Each run is a fresh interpreter (the peers
with OMP_WAIT_POLICY=passive) with the
given worker count (`nthread` / `num_threads`); the runs of one set and
worker count alternate between ours and the peers (ours 0.5, xgboost, ours
1, lightgbm, ours 2), so that a change of machine load falls on both.

Sets:
  friedman1  scikit-learn's make_friedman1, 100,000 rows, noise 1 (RMSE)
  binary     seeded 100,000 x 28 binary set with 10% label noise (logloss)
  cancer     scikit-learn's bundled breast-cancer set, 569 x 30 (logloss)
  reg48k     seeded 60,000 x 12 smooth target plus unit noise (48,000
             training rows; RMSE)
  bin48k     seeded 60,000 x 20 binary set, labels drawn from a logistic
             model of all features (48,000 training rows; logloss)

Timed: DMatrix/Dataset construction plus training (for the peers every
round up to the early stop, the 50 extra ones included). Printed per run:
seconds, rounds, held-out quality; for ours also the derived learning rate,
the stop reason, and the ratios to the peers: time / faster peer's time and
held-out loss / better peer's loss. Targets at budget 1: loss within 2% of
the better peer, and time at most the faster peer's. The machine's load
(`uptime`) is printed before and after every set.

    python bench/budget_peers.py [--sets friedman1,binary,cancer,reg48k,bin48k] [--budgets 0.5,1,2]
                                 [--nthread 8,2] [--repeat 1] [--timeout SECONDS]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

CHILD = r'''
import json, sys, time
import numpy as np
lib, path, task, budget, nthread = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), int(sys.argv[5])
d = np.load(path)
xtr, ytr, xte = d["xtr"], d["ytr"], d["xte"]
extra = {}
t0 = time.perf_counter()
if lib == "tarnvelde":
    import tarnvelde as tv
    import tarnvelde._tarnvelde as m
    params = {"objective": "binary:logistic" if task == "binary" else "reg:squarederror", "nthread": nthread}
    dtrain = tv.DMatrix.dense(xtr, float("nan"), {"label": ytr})
    booster, eta, stop = m._test_budget_run(tv.Params(params), dtrain, budget)
    elapsed = time.perf_counter() - t0
    rounds = booster.num_boosted_rounds
    extra = {"eta": eta, "stop": stop}
    pred = booster.predict(tv.DMatrix.dense(xte, float("nan"), {}), "value")
else:
    cut = int(0.8 * len(ytr))
    if lib == "xgboost":
        import xgboost as xgb
        params = {"objective": "binary:logistic" if task == "binary" else "reg:squarederror",
                  "eta": 0.1, "max_depth": 6, "tree_method": "hist", "nthread": nthread}
        dfit = xgb.DMatrix(xtr[:cut], label=ytr[:cut])
        dvalid = xgb.DMatrix(xtr[cut:], label=ytr[cut:])
        booster = xgb.train(params, dfit, 2000, evals=[(dvalid, "valid")], early_stopping_rounds=50,
                            verbose_eval=False)
        elapsed = time.perf_counter() - t0
        rounds = booster.best_iteration + 1
        extra = {"trained": booster.num_boosted_rounds()}
        pred = booster.predict(xgb.DMatrix(xte), iteration_range=(0, rounds))
    else:
        import lightgbm as lgb
        params = {"objective": "binary" if task == "binary" else "regression", "learning_rate": 0.1,
                  "num_leaves": 63, "max_depth": 6, "verbose": -1, "num_threads": nthread}
        dfit = lgb.Dataset(xtr[:cut], label=ytr[:cut])
        dvalid = lgb.Dataset(xtr[cut:], label=ytr[cut:], reference=dfit)
        booster = lgb.train(params, dfit, 2000, valid_sets=[dvalid],
                            callbacks=[lgb.early_stopping(50, verbose=False)])
        elapsed = time.perf_counter() - t0
        rounds = booster.best_iteration
        extra = {"trained": booster.current_iteration()}
        pred = booster.predict(xte, num_iteration=rounds)
np.save(path + "." + lib + str(budget) + ".pred.npy", np.asarray(pred, dtype=np.float64).ravel())
print(json.dumps(dict(seconds=elapsed, rounds=int(rounds), **extra)))
'''


def make_set(name, seed):
    from sklearn.datasets import load_breast_cancer, make_friedman1
    if name == "friedman1":
        x, y = make_friedman1(100_000, noise=1.0, random_state=seed)
        return x.astype(np.float32), y.astype(np.float32), "regression"
    if name == "binary":
        rng = np.random.default_rng(seed)
        x = rng.standard_normal((100_000, 28)).astype(np.float32)
        score = x[:, 0] * x[:, 1] + np.sin(2 * x[:, 2]) + 0.5 * x[:, 3] ** 2 - x[:, 4] + 0.5 * x[:, 5]
        y = (score > np.median(score)).astype(np.float32)
        flip = rng.random(len(y)) < 0.1
        y[flip] = 1.0 - y[flip]
        return x, y, "binary"
    if name == "reg48k":
        rng = np.random.default_rng(seed)
        x = rng.uniform(size=(60_000, 12)).astype(np.float32)
        y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
             + rng.standard_normal(60_000)).astype(np.float32)
        return x, y, "regression"
    if name == "bin48k":
        rng = np.random.default_rng(seed)
        x = rng.standard_normal((60_000, 20)).astype(np.float32)
        coef = rng.standard_normal(20) * 0.5
        p = 1 / (1 + np.exp(-(x.astype(np.float64) @ coef)))
        y = (rng.random(60_000) < p).astype(np.float32)
        return x, y, "binary"
    if name == "cancer":
        x, y = load_breast_cancer(return_X_y=True)
        return x.astype(np.float32), y.astype(np.float32), "binary"
    raise ValueError(name)


def quality(task, y, p):
    if task == "regression":
        return "rmse", float(np.sqrt(np.mean((p - y) ** 2)))
    p = np.clip(p, 1e-15, 1 - 1e-15)
    return "logloss", float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


def load():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sets", default="friedman1,binary,cancer,reg48k,bin48k")
    ap.add_argument("--budgets", default="0.5,1,2")
    ap.add_argument("--nthread", default="8,2")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=None, help="seconds per run (a run over it is reported and left out)")
    ap.add_argument("--libs", default="tarnvelde,xgboost,lightgbm")
    args = ap.parse_args()
    libs = args.libs.split(",")
    budgets = [float(b) for b in args.budgets.split(",")]
    # Passive OpenMP waiting: on a loaded machine the peers' spinning threads
    # otherwise fight the load and their times balloon.
    env = dict(os.environ, TARNVELDE_TEST_HOOKS="1", OPENBLAS_NUM_THREADS="1", OMP_WAIT_POLICY="passive")
    with tempfile.TemporaryDirectory() as tmp:
        for nthread in [int(t) for t in args.nthread.split(",")]:
            for name in args.sets.split(","):
                run_set(name, nthread, budgets, libs, args, env, tmp)


def run_set(name, nthread, budgets, libs, args, env, tmp):
    x, y, task = make_set(name, 7)
    order = np.random.default_rng(11).permutation(len(y))
    x, y = x[order], y[order]
    cut = int(0.8 * len(y))
    path = os.path.join(tmp, name + ".npz")
    np.savez(path, xtr=x[:cut], ytr=y[:cut], xte=x[cut:])
    yte = y[cut:].astype(np.float64)
    ours = [("tarnvelde", b) for b in budgets if "tarnvelde" in libs]
    peers = [(lib, 0.0) for lib in ("xgboost", "lightgbm") if lib in libs]
    # Ours and the peers alternate.
    runs = []
    for i in range(max(len(ours), len(peers))):
        runs += ours[i:i + 1] + peers[i:i + 1]
    print(f"{name}, {nthread} workers; {load()}", flush=True)
    best = {}
    for _ in range(args.repeat):
        for lib, b in runs:
            try:
                out = subprocess.run([sys.executable, "-c", CHILD, lib, path, task, str(b), str(nthread)],
                                     capture_output=True, text=True, env=env, timeout=args.timeout)
            except subprocess.TimeoutExpired:
                print(f"  ({name} {lib} {b:g}: over {args.timeout:g} s, left out)", flush=True)
                continue
            if out.returncode != 0:
                print(f"{name}: {lib} failed:\n{out.stderr[-2000:]}")
                sys.exit(1)
            r = json.loads(out.stdout.strip().splitlines()[-1])
            if (lib, b) not in best or r["seconds"] < best[(lib, b)]["seconds"]:
                best[(lib, b)] = r
            print(f"  ({name} {lib} {b:g}: {r['seconds']:.2f} s)", flush=True)
    print(f"{name}: {x.shape[0]} x {x.shape[1]} ({cut} train, {len(y) - cut} held out), {nthread} workers; "
          f"{load()}")
    scores = {}
    for lib, b in runs:
        if (lib, b) not in best:
            continue
        r = best[(lib, b)]
        metric, q = quality(task, yte, np.load(path + "." + lib + str(b) + ".pred.npy"))
        scores[(lib, b)] = q
    done_peers = [k for k in peers if k in best]
    peer_q = min(scores[k] for k in done_peers) if done_peers else None
    peer_t = min(best[k]["seconds"] for k in done_peers) if done_peers else None
    for lib, b in ours + peers:
        if (lib, b) not in best:
            continue
        r = best[(lib, b)]
        label = f"{lib} budget {b:g}" if lib == "tarnvelde" else lib
        detail = (f"eta {r['eta']:.6g}, stop {r['stop']}" if lib == "tarnvelde"
                  else f"best {r['rounds']} of {r['trained']} rounds")
        ratios = ""
        if lib == "tarnvelde" and done_peers:
            ratios = f"  time / faster peer {r['seconds'] / peer_t:6.2f}  loss / better peer {scores[(lib, b)] / peer_q:.4f}"
        print(f"  {label:22s} {r['seconds']:8.2f} s  {r['rounds']:5d} rounds  {metric} {scores[(lib, b)]:.5f}"
              f"{ratios}  ({detail})", flush=True)


if __name__ == "__main__":
    main()

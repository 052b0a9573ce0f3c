"""Bit check: hashes of saved models, evaluation histories and predictions
over a table of training configurations, at 1, 2 and 8 workers.

Speed work must leave every model bit-identical. Run this before and after
each change:

    python bench/bit_check.py --check            # compare with bench/bit_check_ref.json
    python bench/bit_check.py --write            # rewrite the reference (only when a change
                                                 # is meant to alter results; say why in the commit)
    python bench/bit_check.py --check -k online  # only the configurations whose name contains "online"

Every configuration runs at each worker count; the three runs must agree
with each other (results do not depend on the worker count) and with the
reference. The configurations cover the booster kinds that share the tree
builder (gbtree depth-wise, loss-guided and symmetric, categorical and
vector-leaf trees, DART, exact), a row count above the parallel thresholds,
the EBM (classic and Boulevard) and Boulevard boosters, online models
(exact and approximate, dense and CSR, with additions and deletions) and
budget mode.
"""

import argparse
import hashlib
import json
import os
import sys
import time

import numpy as np

from tarnvelde import DMatrix, OnlineModel, OnlineParams, Params, train, train_with_budget

NAN = float("nan")
WORKERS = (1, 2, 8)
REF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bit_check_ref.json")


def digest(*parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(p if isinstance(p, bytes) else np.ascontiguousarray(p).tobytes())
    return h.hexdigest()[:24]


# ---- data ----

def table(n, cols, seed, task="reg", missing=0.0, categorical=None, levels=7):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, cols)).astype(np.float32)
    if categorical is not None:
        x[:, categorical] = rng.integers(0, levels, n).astype(np.float32)
    f = np.sin(x[:, 0]) * 2 + x[:, 1] - 0.5 * x[:, 2] * x[:, 3 % cols] + 0.3 * x[:, 4 % cols] ** 2
    if categorical is not None:
        f = f + 0.4 * (x[:, categorical] % 3)
    if task == "reg":
        y = f + rng.normal(size=n)
    elif task == "binary":
        y = (f + rng.logistic(size=n) > 0)
    else:  # three classes
        y = np.digitize(f + rng.normal(size=n), [-0.5, 0.8])
    if missing:
        x[rng.random(size=x.shape) < missing] = NAN
    return x, y.astype(np.float32)


def dense(x, y, categorical=None):
    info = {"label": y}
    if categorical is not None:
        info["categorical"] = [categorical]
    return DMatrix.dense(x, NAN, info)


def csr(x, y):
    present = ~np.isnan(x)
    indptr = np.concatenate([[0], np.cumsum(present.sum(axis=1))]).astype(np.int64)
    indices = np.nonzero(present)[1].astype(np.int64)
    return DMatrix.csr((indptr, indices, x[present].astype(np.float32)), x.shape[1], {"label": y})


# ---- runs: each returns {name: hash} ----

def booster_hashes(booster, d, history=None):
    out = {"binary": digest(booster.save("binary")), "json": digest(booster.save("json")),
           "value": digest(booster.predict(d, "value")), "margin": digest(booster.predict(d, "margin"))}
    if history is not None:
        out["history"] = digest(json.dumps(history).encode())
    return out


def run_train(params, data, rounds, evals=True, early=None):
    def go(workers):
        x, y, xv, yv, cat = data()
        d, dv = dense(x, y, cat), dense(xv, yv, cat)
        history = []

        def on_round(iteration, results):
            history.append([iteration, [[s, m, float(v).hex()] for s, m, v in results]])
            return False

        request = {"params": Params({**params, "nthread": workers}), "dtrain": d, "num_boost_round": rounds,
                   "on_round": on_round}
        if evals:
            request["evals"] = [(d, "train"), (dv, "valid")]
        if early:
            request["early_stopping_rounds"] = early
        booster, best = train(request)
        return {**booster_hashes(booster, dv, history), "best": repr(best)}
    return go


def data_of(n, cols, seed, task="reg", missing=0.0, categorical=None):
    def make():
        x, y = table(n + n // 4, cols, seed, task, missing, categorical)
        return x[:n], y[:n], x[n:], y[n:], categorical
    return make


def run_online(mode, storage, rounds, params, n=6000, adds=300, dels=250, steps=2, seed=21):
    def go(workers):
        x, y = table(n + adds * steps + 500, 8, seed, "reg", missing=0.05)
        lo, hi = np.nanmin(x[:n], axis=0), np.nextafter(np.nanmax(x[:n], axis=0), -np.inf)
        make = csr if storage == "csr" else dense
        online_params = OnlineParams.exact() if mode == "exact" else OnlineParams.approximate(mode)
        online = OnlineModel.train(Params({**params, "nthread": workers}), make(x[:n], y[:n]), rounds, online_params)
        check = dense(x[-500:], y[-500:])
        out = {"trained": booster_hashes(online.model, check)["binary"]}
        rng = np.random.default_rng(seed + 1)
        for step in range(steps):
            lo_row = n + step * adds
            add_x = np.clip(x[lo_row:lo_row + adds], lo, hi)
            deletions = rng.choice(online.num_row, dels, replace=False).astype(np.int64)
            counts = online.update(make(add_x, y[lo_row:lo_row + adds]), deletions)
            h = booster_hashes(online.model, check)
            out[f"update{step}"] = digest(h["binary"].encode(), h["margin"].encode(), repr(counts).encode())
        return out
    return go


def run_budget(objective, budget, n, seed, limit):
    def go(workers):
        task = "binary" if objective.startswith("binary") else "reg"
        x, y = table(n + 500, 8, seed, task, missing=0.02)
        d = dense(x[:n], y[:n])
        booster = train_with_budget(Params({"objective": objective, "nthread": workers}), d, budget,
                                    iteration_limit=limit)
        return booster_hashes(booster, dense(x[n:], y[n:]))
    return go


CONFIGS = {
    "gbtree_depthwise_reg": run_train(
        {"max_depth": 6, "eta": 0.3, "subsample": 0.8, "colsample_bytree": 0.8, "seed": 3, "eval_metric": "rmse"},
        data_of(5000, 10, 1, missing=0.05), 25, early=5),
    "gbtree_lossguide_binary_cat": run_train(
        {"objective": "binary:logistic", "grow_policy": "lossguide", "max_leaves": 31, "max_depth": 0,
         "eval_metric": ["logloss", "auc"]},
        data_of(5000, 8, 2, "binary", missing=0.03, categorical=5), 20),
    "gbtree_symmetric": run_train({"grow_policy": "symmetric", "max_depth": 5}, data_of(4000, 8, 3), 15),
    "gbtree_multiclass": run_train({"objective": "multi:softprob", "num_class": 3, "max_depth": 4},
                                   data_of(4000, 8, 4, "multi"), 10),
    "gbtree_vector_leaf": run_train({"objective": "multi:softprob", "num_class": 3, "max_depth": 4,
                                     "multi_strategy": "multi_output_tree"}, data_of(3000, 8, 5, "multi"), 8),
    "gbtree_large_rows": run_train({"max_depth": 8, "eta": 0.2, "max_bin": 128, "min_child_weight": 5},
                                   data_of(120_000, 12, 6, missing=0.02), 8),
    "gbtree_wide": run_train({"max_depth": 6, "colsample_bynode": 0.5, "seed": 9},
                             data_of(3000, 300, 7), 6),
    "gbtree_quantized": run_train({"use_quantized_grad": True, "max_depth": 6, "eta": 0.3},
                                  data_of(20_000, 10, 18, missing=0.02), 10),
    "gbtree_linear_tree_constraints": run_train(
        {"linear_tree": True, "max_depth": 4, "monotone_constraints": "(1,0,-1,0,0,0)",
         "interaction_constraints": "[[0,1],[2,3,4,5]]"}, data_of(4000, 6, 19), 10),
    "gbtree_extra_trees": run_train({"extra_trees": True, "path_smooth": 0.5, "max_depth": 6, "seed": 7},
                                    data_of(5000, 8, 20, missing=0.05), 10),
    "dart": run_train({"booster": "dart", "rate_drop": 0.2, "max_depth": 4, "seed": 4}, data_of(3000, 8, 8), 12),
    "exact": run_train({"tree_method": "exact", "max_depth": 5}, data_of(2000, 6, 9), 10),
    "boulevard": run_train({"booster": "boulevard", "max_depth": 4, "eta": 0.8, "subsample": 0.8},
                           data_of(3000, 8, 10), 20),
    "ebm_classic_reg": run_train(
        {"booster": "ebm", "ebm_outer_bags": 4, "ebm_bag_fraction": 0.85, "ebm_interactions": 3, "eta": 0.1,
         "max_leaves": 3, "grow_policy": "lossguide", "max_depth": 0, "ebm_early_stopping_rounds": 20, "seed": 1},
        data_of(6000, 8, 11, categorical=6), 150, evals=False),
    "ebm_classic_binary": run_train(
        {"booster": "ebm", "objective": "binary:logistic", "ebm_outer_bags": 3, "ebm_bag_fraction": 0.8,
         "ebm_interactions": 2, "eta": 0.2, "max_depth": 2, "ebm_early_stopping_rounds": 15, "seed": 2},
        data_of(8000, 10, 12, "binary", missing=0.02), 100, evals=False),
    "ebm_classic_large": run_train(
        {"booster": "ebm", "objective": "binary:logistic", "ebm_outer_bags": 2, "ebm_interactions": 2,
         "eta": 0.1, "max_leaves": 3, "grow_policy": "lossguide", "max_depth": 0, "seed": 3},
        data_of(80_000, 6, 13, "binary"), 12, evals=False),
    "ebm_boulevard": run_train(
        {"booster": "ebm", "ebm_boulevard": True, "ebm_interactions": 2, "max_depth": 2, "eta": 0.5,
         "subsample": 0.8}, data_of(5000, 8, 14), 30, evals=False),
    "online_exact_dense": run_online("exact", "dense", 10, {"max_depth": 5, "eta": 0.3}),
    "online_exact_csr": run_online("exact", "csr", 8, {"max_depth": 4, "eta": 0.3}),
    "online_approx_dense": run_online(0.1, "dense", 30, {"max_depth": 6, "eta": 0.1}, n=20000, adds=200, dels=200),
    "online_approx_csr": run_online(0.5, "csr", 20, {"max_depth": 5, "eta": 0.2}, n=8000),
    "online_approx_large": run_online(0.1, "dense", 15, {"max_depth": 6, "eta": 0.1}, n=100_000, adds=500,
                                      dels=500, steps=1),
    "budget_reg": run_budget("reg:squarederror", 1.0, 3000, 15, 40),
    "budget_binary": run_budget("binary:logistic", 1.0, 3000, 16, 40),
    "budget_binary_b2": run_budget("binary:logistic", 2.0, 2000, 17, 25),
    "budget_reg_large": run_budget("reg:squarederror", 0.5, 40_000, 22, 12),
}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    mode = ap.add_mutually_exclusive_group(required=True)
    mode.add_argument("--check", action="store_true", help="compare with the reference file")
    mode.add_argument("--write", action="store_true", help="rewrite the reference entries of the selected configurations")
    ap.add_argument("-k", default="", help="only configurations whose name contains this")
    ap.add_argument("--ref", default=REF)
    args = ap.parse_args()

    ref = {}
    if os.path.exists(args.ref):
        with open(args.ref) as f:
            ref = json.load(f)
    failures = 0
    for name, run in CONFIGS.items():
        if args.k not in name:
            continue
        start = time.perf_counter()
        per_workers = {w: run(w) for w in WORKERS}
        base = per_workers[WORKERS[0]]
        problems = [f"{w} workers differ from 1 in {sorted(k for k in base if per_workers[w].get(k) != base[k])}"
                    for w in WORKERS[1:] if per_workers[w] != base]
        if args.write:
            ref[name] = base
        elif name not in ref:
            problems.append("no reference entry")
        elif ref[name] != base:
            problems.append(f"differs from the reference in {sorted(k for k in base if ref[name].get(k) != base[k])}")
        status = "ok" if not problems else "FAIL: " + "; ".join(problems)
        failures += bool(problems)
        print(f"{name:32s} {time.perf_counter() - start:6.1f} s  {status}", flush=True)
    if args.write:
        with open(args.ref, "w") as f:
            json.dump(dict(sorted(ref.items())), f, indent=1)
            f.write("\n")
    if failures:
        print(f"{failures} configuration(s) failed")
        sys.exit(1)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Per-round log of budget-mode training on a small noisy binary set.

The set: rows x features standard-normal values, labels drawn from a
logistic model of half the features (coefficients 1.0, -0.8, 0.6, ...),
then a share of them flipped. `train_with_budget` trains on the training
rows (through the test hook `_test_budget_run(..., trace=True)`, so
TARNVELDE_TEST_HOOKS is set here); for every round the script prints the
tree's node count and why it stopped growing, whether the round had a gain
target (and the tree's realized gain against it), the counters S (rounds
since a tree last stopped on its target), W (weak rounds) and N (rounds
without a better training loss), the tree quality q, the mean training loss
and the held-out logloss of the model up to that round.

    python bench/budget_trace.py [--rows 5000] [--features 10] [--budget 1] [--flip 0.1]
                                 [--every 1] [--nthread 0] [--seed 0]
"""

import argparse
import json
import os

os.environ.setdefault("TARNVELDE_TEST_HOOKS", "1")

import numpy as np  # noqa: E402

import tarnvelde as tv  # noqa: E402
import tarnvelde._tarnvelde as m  # noqa: E402


def make_set(n, f, flip, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, f)).astype(np.float32)
    coef = np.zeros(f)
    signal = np.array([1.0, -0.8, 0.6, -0.4, 0.3, -0.2])
    coef[:min(f // 2, len(signal))] = signal[:min(f // 2, len(signal))]
    p = 1 / (1 + np.exp(-(x.astype(np.float64) @ coef)))
    y = (rng.random(n) < p).astype(np.float32)
    flipped = rng.random(n) < flip
    y[flipped] = 1 - y[flipped]
    return x, y


def logloss(margin, y):
    p = np.clip(1 / (1 + np.exp(-margin)), 1e-15, 1 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, default=5000)
    ap.add_argument("--features", type=int, default=10)
    ap.add_argument("--budget", type=float, default=1.0)
    ap.add_argument("--flip", type=float, default=0.1)
    ap.add_argument("--every", type=int, default=1, help="print every k-th round (and every change of target state)")
    ap.add_argument("--nthread", type=int, default=0)
    ap.add_argument("--seed", type=int, default=0)
    args = ap.parse_args()

    x, y = make_set(2 * args.rows, args.features, args.flip, args.seed)
    xtr, ytr, xte, yte = x[:args.rows], y[:args.rows], x[args.rows:], y[args.rows:]
    params = tv.Params({"objective": "binary:logistic", "nthread": args.nthread})
    dtrain = tv.DMatrix.dense(xtr, float("nan"), {"label": ytr})
    dtest = tv.DMatrix.dense(xte, float("nan"), {})
    booster, eta, stop, trace = m._test_budget_run(params, dtrain, args.budget, trace=True)

    # Held-out margins after every round: the final margins less the later
    # trees' leaf values.
    trees = json.loads(booster.save("json"))["trees"]
    leaves = np.asarray(booster.predict_leaf(dtest), dtype=np.int64).reshape(len(yte), -1)
    contrib = np.stack([np.array([n["leaf_value"] for n in t["nodes"]], np.float64)[leaves[:, i]]
                        for i, t in enumerate(trees)], axis=1)
    final = np.asarray(booster.predict(dtest, "margin"), np.float64)
    after = final[:, None] - (np.cumsum(contrib[:, ::-1], axis=1)[:, ::-1] - contrib)
    const = logloss(np.full(len(yte), np.log(ytr.mean() / (1 - ytr.mean()))), yte)

    print(f"{args.rows} training and {len(yte)} held-out rows x {args.features} features, {args.flip:.0%} labels "
          f"flipped; budget {args.budget}, learning rate {eta:.6g}; stop {stop} after {len(trace)} rounds")
    print(f"held-out logloss of the base rate: {const:.4f}")
    print(f"{'round':>5} {'nodes':>5} {'tree stop':>10} {'target':>9} {'realized':>9} {'S':>3} {'W':>2} {'N':>2} "
          f"{'q':>9} {'train loss':>10} {'held-out':>8}")
    had = None
    for r in trace:
        t = r["round"]
        has = r["target"] is not None
        if t % args.every == 0 or has != had or t == len(trace) - 1:
            target = f"{r['target']:.6f}" if has else "none"
            print(f"{t:>5} {r['nodes']:>5} {r['tree_stop']:>10} {target:>9} {r['realized']:>9.6f} {r['S']:>3} "
                  f"{r['W']:>2} {r['N']:>2} {r['quality']:>9.4g} {r['mean_loss']:>10.5f} "
                  f"{logloss(after[:, t], yte):>8.4f}")
        had = has
    sizes = np.array([r["nodes"] for r in trace])
    best = int(np.argmin([logloss(after[:, t], yte) for t in range(len(trace))]))
    print(f"tree sizes: median {int(np.median(sizes))}, max {sizes.max()}; rounds with a target "
          f"{sum(r['target'] is not None for r in trace)}; best held-out logloss "
          f"{logloss(after[:, best], yte):.4f} after round {best}, final {logloss(final, yte):.4f}")


if __name__ == "__main__":
    main()

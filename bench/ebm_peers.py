#!/usr/bin/env python3
"""Classic EBM training against InterpretML's ExplainableBoostingClassifier,
in one run on the same data.

100,000 x 20 binary set: 16 numeric features and 4 categorical ones (8
categories each, integer codes), a logistic label with main effects and two
pairwise interactions; 80,000 rows to train, 20,000 held out. Both sides: 8
outer bags of 85 % of the rows, 10 interactions, learning rate 0.05, trees of
at most 3 leaves per term, early stopping on 50 rounds of each bag's
held-out rows, 8 workers. Prints training seconds, held-out AUC and the
ratio ours / interpret, and FAST's share of our time (pair screening timed
as a run of 0 rounds with 10 interactions minus one with none).

    PYTHONPATH=<package dir> python bench/ebm_peers.py [--rows N] [--rounds R]

Needs numpy, scikit-learn and interpret-core.
"""

import argparse
import os
import time

import numpy as np
from interpret.glassbox import ExplainableBoostingClassifier
from sklearn.metrics import roc_auc_score

from tarnvelde import DMatrix, Params, train


def make_data(rows, seed=0):
    rng = np.random.default_rng(seed)
    num = rng.uniform(-1, 1, (rows, 16))
    cat = rng.integers(0, 8, (rows, 4)).astype(np.float64)
    effects = rng.normal(0, 0.5, (4, 8))
    z = (np.sin(2 * num[:, 0]) + num[:, 1] - num[:, 2] ** 2 + 1.5 * num[:, 3] * num[:, 4]
         + effects[0][cat[:, 0].astype(int)] + effects[1][cat[:, 1].astype(int)]
         + (cat[:, 2] > 3) * num[:, 5])
    y = (rng.random(rows) < 1 / (1 + np.exp(-z))).astype(np.float32)
    return np.hstack([num, cat]).astype(np.float32), y


def dmatrix(x, y=None):
    info = {"categorical": list(range(16, 20))}
    if y is not None:
        info["label"] = y
    return DMatrix.dense(np.ascontiguousarray(x), float("nan"), info)


def ours_params(interactions, threads):
    return Params({"booster": "ebm", "objective": "binary:logistic", "ebm_outer_bags": 8, "ebm_bag_fraction": 0.85,
                   "ebm_interactions": interactions, "eta": 0.05, "max_leaves": 3, "grow_policy": "lossguide",
                   "max_depth": 0, "ebm_early_stopping_rounds": 50, "seed": 1, "nthread": threads})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=1000)
    ap.add_argument("--threads", type=int, default=8)
    a = ap.parse_args()
    x, y = make_data(a.rows)
    cut = a.rows * 4 // 5
    xa, ya, xb, yb = x[:cut], y[:cut], x[cut:], y[cut:]
    dtrain = dmatrix(xa, ya)

    t = time.perf_counter()
    booster, _ = train({"params": ours_params(10, a.threads), "dtrain": dtrain, "num_boost_round": a.rounds})
    ours_s = time.perf_counter() - t
    ours_auc = roc_auc_score(yb, booster.predict(dmatrix(xb), "value"))

    def zero_round(k):
        t0 = time.perf_counter()
        train({"params": ours_params(k, a.threads), "dtrain": dtrain, "num_boost_round": 0})
        return time.perf_counter() - t0
    fast_s = max(0.0, min(zero_round(10) for _ in range(2)) - min(zero_round(0) for _ in range(2)))

    peer = ExplainableBoostingClassifier(outer_bags=8, interactions=10, learning_rate=0.05, max_leaves=3,
                                         max_rounds=a.rounds, early_stopping_rounds=50, validation_size=0.15,
                                         feature_types=["continuous"] * 16 + ["nominal"] * 4, n_jobs=a.threads,
                                         random_state=0)
    t = time.perf_counter()
    peer.fit(xa, ya)
    peer_s = time.perf_counter() - t
    peer_auc = roc_auc_score(yb, peer.predict_proba(xb)[:, 1])

    print(f"load {os.getloadavg()[0]:.1f}; {a.rows} rows, {a.rounds} round budget, {a.threads} workers")
    print(f"ours      {ours_s:8.2f} s  AUC {ours_auc:.4f}  trees {booster.num_trees}")
    print(f"interpret {peer_s:8.2f} s  AUC {peer_auc:.4f}")
    print(f"time ratio ours/interpret {ours_s / peer_s:.3f} (target <= 0.5); AUC gap {ours_auc - peer_auc:+.4f} "
          f"(target within 0.005)")
    print(f"FAST screening {fast_s:.3f} s = {100 * fast_s / ours_s:.1f} % of our training time")


if __name__ == "__main__":
    main()

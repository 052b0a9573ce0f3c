"""Ordered target statistics for a high-cardinality categorical column.

A synthetic binary task whose strongest signal sits in a 1,000-level
categorical column: the column is encoded by ordered target statistics inside
cross-validation (each fold's encoder sees only that fold's training rows),
the model is refitted on every row, and the encoder fitted on every row
encodes the held-out rows. For contrast, the same booster is trained on plain
per-level label means of the training rows, which let every training row see
its own label.
"""

import numpy as np

from tarnvelde import DMatrix, FittedTargetEncoder, OrderedTargetEncoder, Params, cv_refit, k_fold, train

NAN = float("nan")
LEVELS = 1000


def auc(score, y):
    order = np.argsort(score, kind="mergesort")
    s = score[order]
    _, first, counts = np.unique(s, return_index=True, return_counts=True)
    ranks = np.empty(len(s))
    ranks[order] = np.repeat(first + (counts + 1) / 2.0, counts)
    pos = y == 1
    return (ranks[pos].sum() - pos.sum() * (pos.sum() + 1) / 2.0) / (pos.sum() * (~pos).sum())


def rows(rng, n, level_p, effect):
    level = rng.choice(LEVELS, size=n, p=level_p)
    x = np.column_stack([level, rng.normal(size=(n, 2))]).astype(np.float32)
    logit = effect[level] + 0.8 * x[:, 1]
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-logit))).astype(np.float32)
    return x, y


def main():
    rng = np.random.default_rng(7)
    level_p = 1.0 / np.arange(1, LEVELS + 1) ** 0.7
    level_p /= level_p.sum()
    effect = rng.normal(size=LEVELS)
    x_train, y_train = rows(rng, 8000, level_p, effect)
    x_test, y_test = rows(rng, 8000, level_p, effect)
    dtrain = DMatrix.dense(x_train, NAN, {"label": y_train, "categorical": [0]})
    dtest = DMatrix.dense(x_test, NAN, {"label": y_test, "categorical": [0]})

    params = Params({"objective": "binary:logistic", "max_depth": 4, "eta": 0.1, "eval_metric": ["auc"]})
    encoder = OrderedTargetEncoder(prior_weight=1.0, prior=None, permutations=4, seed=1, target="binary")
    history, booster, rounds, fitted = cv_refit({
        "params": params, "dtrain": dtrain, "num_boost_round": 300,
        "folds": [tuple(f) for f in k_fold(dtrain.num_row, 5, 0)],
        "early_stopping_rounds": 20, "target_stats": (encoder, [0]),
    })
    (name, means, stds), = history
    print(f"5-fold cv {name}: {means[-1]:.4f} +- {stds[-1]:.4f} after {rounds} rounds")

    held_out = fitted.transform(dtest)
    ordered_auc = auc(booster.predict(held_out, "margin"), y_test)
    print(f"held-out AUC, ordered target statistics: {ordered_auc:.4f}")
    print(f"  level 0 encodes as {fitted.encoding(0, 0):.4f}; an unseen level as the prior {fitted.prior:.4f}")

    # The encoder's JSON document reads back to the same statistics.
    doc = fitted.encode()
    same = FittedTargetEncoder.decode(doc).encode() == doc
    print(f"  encoder document: {len(doc)} bytes, reads back identically: {same}")

    # The leaky alternative: per-level means over the training rows.
    level = x_train[:, 0].astype(int)
    counts = np.bincount(level, minlength=LEVELS)
    means = np.bincount(level, weights=y_train, minlength=LEVELS) / np.maximum(counts, 1)
    means = np.where(counts > 0, means, y_train.mean()).astype(np.float32)
    leaky_train, leaky_test = x_train.copy(), x_test.copy()
    leaky_train[:, 0] = means[level]
    leaky_test[:, 0] = means[x_test[:, 0].astype(int)]
    leaky, _ = train({"params": params, "dtrain": DMatrix.dense(leaky_train, NAN, {"label": y_train}),
                      "num_boost_round": rounds})
    train_auc = auc(leaky.predict(DMatrix.dense(leaky_train, NAN, None), "margin"), y_train)
    leaky_auc = auc(leaky.predict(DMatrix.dense(leaky_test, NAN, None), "margin"), y_test)
    print(f"plain per-level means: training AUC {train_auc:.4f}, held-out AUC {leaky_auc:.4f}")
    if not (same and ordered_auc >= leaky_auc):
        raise SystemExit("unexpected result")


if __name__ == "__main__":
    main()

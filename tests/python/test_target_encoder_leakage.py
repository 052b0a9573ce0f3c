"""Target leakage: a high-cardinality categorical column encoded by plain
per-level label means of the training rows lets each training row see its own
label, so a booster trained on it looks better on its training rows than it
is; ordered target statistics keep a row's own label out of its encoding."""

import numpy as np

from tarnvelde import DMatrix, OrderedTargetEncoder, Params, train

NAN = float("nan")
LEVELS = 1000


def auc(score, y):
    """Area under the ROC curve (Mann-Whitney, ties counted half)."""
    order = np.argsort(score, kind="mergesort")
    s = score[order]
    _, first, counts = np.unique(s, return_index=True, return_counts=True)
    ranks = np.empty(len(s))
    ranks[order] = np.repeat(first + (counts + 1) / 2.0, counts)
    pos = y == 1
    n_pos, n_neg = pos.sum(), (~pos).sum()
    return (ranks[pos].sum() - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg)


def dataset(rng, n, level_p, effect):
    """Level drawn with Zipf-like frequencies; logit = level effect + 0.8 x1."""
    level = rng.choice(LEVELS, size=n, p=level_p)
    x = np.empty((n, 3), np.float32)
    x[:, 0] = level
    x[:, 1:] = rng.normal(size=(n, 2))
    logit = effect[level] + 0.8 * x[:, 1]
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-logit))).astype(np.float32)
    return x, y


def fit_and_score(train_x, train_y, test_x, test_y):
    params = Params({"objective": "binary:logistic", "max_depth": 4, "eta": 0.1, "seed": 0})
    d_train = DMatrix.dense(train_x, NAN, {"label": train_y})
    d_test = DMatrix.dense(test_x, NAN, {"label": test_y})
    booster, _ = train({"params": params, "dtrain": d_train, "num_boost_round": 80})
    return (auc(booster.predict(d_train, "margin"), train_y),
            auc(booster.predict(d_test, "margin"), test_y))


def test_ordered_statistics_beat_the_leaky_encoding_held_out():
    rng = np.random.default_rng(20261215)
    level_p = 1.0 / np.arange(1, LEVELS + 1) ** 0.7
    level_p /= level_p.sum()
    effect = rng.normal(scale=1.0, size=LEVELS)
    x_tr, y_tr = dataset(rng, 8000, level_p, effect)
    x_te, y_te = dataset(rng, 8000, level_p, effect)

    # Leaky: every level's mean label over the training rows, the row's own
    # label included; levels unseen in training get the overall mean.
    sums = np.bincount(x_tr[:, 0].astype(int), weights=y_tr, minlength=LEVELS)
    counts = np.bincount(x_tr[:, 0].astype(int), minlength=LEVELS)
    means = np.where(counts > 0, sums / np.maximum(counts, 1), y_tr.mean()).astype(np.float32)
    leaky_tr, leaky_te = x_tr.copy(), x_te.copy()
    leaky_tr[:, 0] = means[x_tr[:, 0].astype(int)]
    leaky_te[:, 0] = means[x_te[:, 0].astype(int)]
    leaky_train_auc, leaky_test_auc = fit_and_score(leaky_tr, y_tr, leaky_te, y_te)

    # Ordered target statistics, fitted on the training rows only.
    encoder = OrderedTargetEncoder(prior_weight=1.0, prior=None, permutations=4, seed=1, target="binary")
    d_tr = DMatrix.dense(x_tr, NAN, {"label": y_tr, "categorical": [0]})
    d_te = DMatrix.dense(x_te, NAN, {"label": y_te, "categorical": [0]})
    enc_tr, fitted = encoder.fit_transform(d_tr, [0])
    enc_te = fitted.transform(d_te)
    params = Params({"objective": "binary:logistic", "max_depth": 4, "eta": 0.1, "seed": 0})
    booster, _ = train({"params": params, "dtrain": enc_tr, "num_boost_round": 80})
    ordered_train_auc = auc(booster.predict(enc_tr, "margin"), y_tr)
    ordered_test_auc = auc(booster.predict(enc_te, "margin"), y_te)

    figures = (f"leaky train {leaky_train_auc:.4f} test {leaky_test_auc:.4f}; "
               f"ordered train {ordered_train_auc:.4f} test {ordered_test_auc:.4f}")
    print(figures)
    assert ordered_test_auc >= leaky_test_auc, figures
    assert ordered_train_auc - ordered_test_auc < leaky_train_auc - leaky_test_auc, figures

"""Our evaluation metrics against xgboost's on the same labels, weights and
margins.

xgboost serves as a peer: a booster trained for zero rounds predicts exactly
the base margin of its DMatrix, so `Booster.eval` scores the margins we give
it. Our side goes through the private hook `_test_eval_metrics`, which runs
what one evaluation round does: the objective's evaluation transform, then
every metric of `eval_metric` (label check, then score).

Where both libraries define a metric the same way the scores must agree to
1e-6 relative. Where the definitions differ, the difference is stated at the
test and our score is checked against a computation by hand instead.
"""

import math
import warnings
from dataclasses import dataclass, field

import numpy as np
import pytest

import tarnvelde
from tarnvelde import DMatrix, Params

try:
    import xgboost
except ImportError:  # checked by the `xgb` fixture: the comparison never skips
    xgboost = None

RTOL = 1e-6
NAN = float("nan")
# The loss of an AFT row whose likelihood is at or below the floor 1e-12.
FLOOR_LOSS = -math.log(1e-12)


@pytest.fixture(scope="module")
def xgb():
    if xgboost is None:
        pytest.fail("xgboost is not installed in this environment; the peer comparison needs it")
    return xgboost


@dataclass
class Data:
    margins: np.ndarray  # rows x outputs, f32
    labels: np.ndarray = None
    weights: np.ndarray = None  # one per row, or one per group with groups
    groups: list = None  # group sizes
    bounds: tuple = None  # (lower, upper)
    extra: dict = field(default_factory=dict)

    @property
    def n(self):
        return self.margins.shape[0]


def ours(params, data, weighted=True):
    info = {}
    if data.labels is not None:
        info["label"] = np.asarray(data.labels, np.float32)
    if weighted and data.weights is not None:
        info["weight"] = np.asarray(data.weights, np.float32)
    if data.groups is not None:
        info["group"] = list(data.groups)
    if data.bounds is not None:
        info["label_bounds"] = tuple(np.asarray(b, np.float32) for b in data.bounds)
    d = DMatrix.dense(np.zeros((data.n, 1), np.float32), NAN, info)
    margins = np.ascontiguousarray(data.margins, np.float32)
    return dict(tarnvelde._tarnvelde._test_eval_metrics(Params(params), d, margins))


def peer(xgb, params, data, weighted=True):
    d = xgb.DMatrix(
        np.zeros((data.n, 1), np.float32),
        label=data.labels,
        weight=data.weights if weighted else None,
        base_margin=data.margins,
    )
    if data.groups is not None:
        d.set_group(data.groups)
    if data.bounds is not None:
        d.set_float_info("label_lower_bound", np.asarray(data.bounds[0], np.float32))
        d.set_float_info("label_upper_bound", np.asarray(data.bounds[1], np.float32))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        booster = xgb.train(dict(params), d, num_boost_round=0)
        text = booster.eval(d, name="d")
    scores = {}
    for part in text.split("\t")[1:]:
        name, value = part.rsplit(":", 1)
        scores[name[len("d-"):]] = float(value)
    return scores


def build_data():
    rng = np.random.default_rng(20261215)
    n = 300
    f32 = np.float32
    w = rng.uniform(0.5, 2.0, n).astype(f32)
    sets = {}

    y = rng.uniform(0.5, 3.0, n).astype(f32)
    sets["regression"] = Data(np.maximum(y + rng.normal(0, 0.5, n), -0.9).astype(f32), y, w)

    m = rng.normal(0, 1.5, n).astype(f32)
    m[:40] = m[40:80]  # tied scores
    sets["binary"] = Data(m, rng.integers(0, 2, n).astype(f32), w)

    sets["multiclass"] = Data(rng.normal(0, 1, (n, 3)).astype(f32), rng.integers(0, 3, n).astype(f32), w)

    log_means = rng.normal(0.3, 0.5, n).astype(f32)
    sets["counts"] = Data(log_means, rng.poisson(2.0, n).astype(f32), w)
    sets["gamma"] = Data(log_means, rng.gamma(2.0, 1.0, n).astype(f32), w)

    # Quantiles of three levels, each row already ascending (see
    # test_quantile_sorts_each_row for unsorted rows).
    sets["quantile"] = Data(
        np.sort(rng.normal(0, 1, (n, 3)).astype(f32), axis=1), rng.normal(0, 1, n).astype(f32), w
    )

    # Query groups; every group holds a relevant row and no two scores tie
    # (see the ranking tests below for either).
    sizes = [7, 10, 5, 12, 6, 9, 11, 8, 4, 13, 15, 9]
    offsets = np.cumsum([0] + sizes)
    nr = int(offsets[-1])
    graded = rng.integers(0, 4, nr).astype(f32)
    binary = rng.integers(0, 2, nr).astype(f32)
    graded[offsets[:-1]] = 3
    binary[offsets[:-1]] = 1
    scores = rng.normal(0, 1, nr).astype(f32)
    group_w = rng.uniform(0.5, 2.0, len(sizes)).astype(f32)
    sets["ranking_graded"] = Data(scores, graded, group_w, sizes)
    sets["ranking_binary"] = Data(scores, binary, group_w, sizes)

    # Cox: integer times, so many ties; about a third censored.
    times = rng.integers(1, 30, n).astype(f32)
    sets["cox"] = Data(rng.normal(0, 0.5, n).astype(f32), np.where(rng.random(n) < 0.3, -times, times), w)

    # AFT: exact, right-censored, left-censored and interval rows.
    t = rng.uniform(0.5, 5.0, n).astype(f32)
    kind = rng.integers(0, 4, n)
    lo, hi = t.copy(), t.copy()
    hi[kind == 1] = np.inf
    lo[kind == 2] = 0
    hi[kind == 3] = t[kind == 3] * f32(1.7)
    sets["aft"] = Data(rng.normal(0.7, 0.6, n).astype(f32), None, w, bounds=(lo, hi))
    return sets


DATA = build_data()

# (data set, our parameters, xgboost's parameters besides eval_metric,
#  metrics), all agreeing with and without weights.
AGREEING = [
    ("regression", {"objective": "reg:squarederror", "huber_slope": 1.5},
     {"objective": "reg:squarederror", "huber_slope": 1.5}, ["rmse", "rmsle", "mae", "mape", "mphe"]),
    ("binary", {"objective": "binary:logistic"}, {"objective": "binary:logistic"}, ["logloss", "error"]),
    ("multiclass", {"objective": "multi:softprob", "num_class": 3},
     {"objective": "multi:softprob", "num_class": 3}, ["mlogloss", "merror"]),
    ("gamma", {"objective": "reg:gamma"}, {"objective": "reg:gamma"}, ["gamma-nloglik"]),
    ("counts", {"objective": "reg:tweedie", "tweedie_variance_power": 1.3},
     {"objective": "reg:tweedie", "tweedie_variance_power": 1.3}, ["tweedie-nloglik@1.3", "tweedie-nloglik@1.7"]),
    ("quantile", {"objective": "reg:quantileerror", "quantile_alpha": [0.1, 0.5, 0.8]},
     {"objective": "reg:quantileerror", "quantile_alpha": [0.1, 0.5, 0.8]}, ["quantile"]),
    ("ranking_graded", {"objective": "rank:ndcg"}, {"objective": "rank:ndcg"}, ["ndcg", "ndcg@5", "ndcg@1"]),
    # map agrees without a cutoff and with one no group reaches.
    ("ranking_binary", {"objective": "rank:ndcg"}, {"objective": "rank:ndcg"},
     ["map", "map@100", "pre@3", "pre@5", "pre@20", "ndcg@3"]),
    ("cox", {"objective": "survival:cox"}, {"objective": "survival:cox"}, ["cox-nloglik"]),
] + [
    ("aft", {"objective": "survival:aft", "aft_loss_distribution": dist},
     {"objective": "survival:aft", "aft_loss_distribution": dist},
     ["aft-nloglik", "interval-regression-accuracy"])
    for dist in ("normal", "logistic", "extreme")
]


def case_id(case):
    return f"{case[0]}-{case[1]['objective']}-{case[1].get('aft_loss_distribution', '')}".rstrip("-")


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("case", AGREEING, ids=[case_id(c) for c in AGREEING])
def test_agrees_with_xgboost(xgb, case, weighted):
    data_name, our_params, peer_params, metrics = case
    data = DATA[data_name]
    got = ours(dict(our_params, eval_metric=metrics), data, weighted)
    want = peer(xgb, dict(peer_params, eval_metric=metrics), data, weighted)
    assert list(got) == metrics
    for name in metrics:
        assert got[name] == pytest.approx(want[name], rel=RTOL), name


def test_auc_agrees_unweighted(xgb):
    data = DATA["binary"]
    got = ours({"objective": "binary:logistic", "eval_metric": ["auc"]}, data, weighted=False)
    want = peer(xgb, {"objective": "binary:logistic", "eval_metric": ["auc"]}, data, weighted=False)
    assert got["auc"] == pytest.approx(want["auc"], rel=RTOL)


# ---- hand computations where the definitions differ ----------------------


def sigmoid32(m):
    return (np.float32(1) / (np.float32(1) + np.exp(-m.astype(np.float32)))).astype(np.float64)


def pairwise_auc(y, p):
    pos, neg = p[y > 0.5], p[~(y > 0.5)]
    diff = pos[:, None] - neg[None, :]
    return float(np.mean((diff > 0) + 0.5 * (diff == 0)))


def test_auc_ignores_weights(xgb):
    # Our ROC AUC counts every (positive, negative) pair once whatever the
    # weights (the weights are only checked for their count); xgboost weighs
    # the pairs. With weights ours is the unweighted pair count, ties half.
    data = DATA["binary"]
    params = {"objective": "binary:logistic", "eval_metric": ["auc"]}
    got = ours(params, data)["auc"]
    assert got == pytest.approx(pairwise_auc(data.labels, sigmoid32(data.margins)), rel=1e-12)
    assert got == pytest.approx(peer(xgb, params, data, weighted=False)["auc"], rel=RTOL)
    assert abs(got - peer(xgb, params, data)["auc"]) > 1e-4  # xgboost's weighted AUC differs


def trapezoid_aucpr(y, p, w):
    # Groups of equal predictions, highest first; the (recall, precision)
    # points joined by straight lines, starting at recall 0 with the first
    # group's precision.
    w = np.ones_like(p) if w is None else w.astype(np.float64)
    pos = y > 0.5
    tp, tn = w[pos].sum(), w[~pos].sum()
    area, v0, u0 = 0.0, 0.0, 0.0
    v = u = 0.0
    for value in sorted(set(p.tolist()), reverse=True):
        sel = p == value
        v += w[sel & pos].sum()
        u += w[sel & ~pos].sum()
        prec = v / (u + v)
        prec0 = v0 / (u0 + v0) if u0 + v0 > 0 else prec
        area += (prec + prec0) * (v / tp - v0 / tp) * 0.5
        v0, u0 = v, u
    return area


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_aucpr_is_the_trapezoid_rule(xgb, weighted):
    # Our PR AUC joins the precision-recall points of the groups of equal
    # predictions with straight lines; xgboost interpolates between the
    # points differently, so the two agree only roughly.
    data = DATA["binary"]
    params = {"objective": "binary:logistic", "eval_metric": ["aucpr"]}
    got = ours(params, data, weighted)["aucpr"]
    p = sigmoid32(data.margins)
    want = trapezoid_aucpr(data.labels, p, data.weights if weighted else None)
    assert got == pytest.approx(want, rel=1e-9)
    assert got == pytest.approx(peer(xgb, params, data, weighted)["aucpr"], abs=0.01)


def log_gamma_mean(y, w):
    return float(np.sum(np.array([math.lgamma(v + 1.0) for v in y]) * w) / np.sum(w))


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_poisson_nloglik_drops_the_label_term(xgb, weighted):
    # Our poisson-nloglik leaves out ln(y!), which does not depend on the
    # prediction; xgboost includes it. Ours is the mean of p - y ln p with p
    # the f32 mean floored at 1e-8, and adding the mean of ln(y!) gives
    # xgboost's score.
    data = DATA["counts"]
    params = {"objective": "count:poisson", "eval_metric": ["poisson-nloglik"]}
    got = ours(params, data, weighted)["poisson-nloglik"]
    w = data.weights.astype(np.float64) if weighted else np.ones(data.n)
    p = np.maximum(np.exp(data.margins.astype(np.float32)).astype(np.float64), 1e-8)
    y = data.labels.astype(np.float64)
    # (NumPy's f32 exponential may differ from the library's in the last bit.)
    assert got == pytest.approx(np.sum((p - y * np.log(p)) * w) / np.sum(w), rel=1e-7)
    want = peer(xgb, params, data, weighted)["poisson-nloglik"]
    assert got + log_gamma_mean(y, w) == pytest.approx(want, rel=RTOL)


def pinball(y, q, alphas, w):
    d = y[:, None] - q
    loss = np.where(d >= 0, alphas * d, (alphas - 1) * d)
    return float(np.sum(loss * w[:, None]) / (np.sum(w) * len(alphas)))


def test_quantile_sorts_each_row(xgb):
    # The quantile objective's evaluation transform sorts each row of
    # predicted quantiles ascending (quantiles never cross), so our metric
    # scores the sorted rows; xgboost scores the margins as given.
    rng = np.random.default_rng(3)
    n = 200
    alphas = np.array([0.1, 0.5, 0.8])
    data = Data(rng.normal(0, 1, (n, 3)).astype(np.float32), rng.normal(0, 1, n).astype(np.float32),
                rng.uniform(0.5, 2.0, n).astype(np.float32))
    params = {"objective": "reg:quantileerror", "quantile_alpha": alphas.tolist(), "eval_metric": ["quantile"]}
    y = data.labels.astype(np.float64)
    w = data.weights.astype(np.float64)
    got = ours(params, data)["quantile"]
    assert got == pytest.approx(pinball(y, np.sort(data.margins, axis=1).astype(np.float64), alphas, w), rel=RTOL)
    want = peer(xgb, params, data)["quantile"]
    assert want == pytest.approx(pinball(y, data.margins.astype(np.float64), alphas, w), rel=RTOL)


def ranked(labels, scores):
    # Highest score first; equal scores keep their row order.
    return labels[np.argsort(-scores, kind="stable")]


def average_precision(labels, scores, k):
    # The divisor is the group's relevant count R, also with a cutoff.
    r = ranked(labels, scores)
    relevant = int(np.sum(labels > 0))
    if relevant == 0:
        return 0.0
    hits, total = 0, 0.0
    for j, y in enumerate(r[:k]):
        if y > 0:
            hits += 1
            total += hits / (j + 1)
    return total / relevant


def ndcg(labels, scores, k):
    gains = lambda ys: sum((2.0 ** float(y) - 1) / math.log2(j + 2) for j, y in enumerate(ys[:k]))
    ideal = gains(np.sort(labels)[::-1])
    return gains(ranked(labels, scores)) / ideal if ideal > 0 else 0.0


def grouped_mean(score, data, k):
    offsets = np.cumsum([0] + list(data.groups))
    per_group = [score(data.labels[a:b], data.margins[a:b], k) for a, b in zip(offsets[:-1], offsets[1:])]
    w = np.ones(len(per_group)) if data.weights is None else data.weights.astype(np.float64)
    return float(np.sum(np.array(per_group) * w) / np.sum(w))


def test_map_at_k_divides_by_the_relevant_count(xgb):
    # Our map@k divides a group's precision sum by its relevant count R;
    # xgboost divides by min(R, k). Without a cutoff, or with one that no
    # group reaches, the two agree (test_agrees_with_xgboost).
    data = DATA["ranking_binary"]
    params = {"objective": "rank:ndcg", "eval_metric": ["map@3", "map@5"]}
    got = ours(params, data)
    for k in (3, 5):
        assert got[f"map@{k}"] == pytest.approx(grouped_mean(average_precision, data, k), rel=1e-12)
    assert got["map@3"] < peer(xgb, params, data)["map@3"]


def test_groups_without_relevant_rows_score_zero(xgb):
    # A group with no relevant row scores 0 under our ndcg and map and still
    # counts with its weight; xgboost scores such a group 1. Equal scores
    # rank in row order.
    sizes = [4, 3, 5]
    labels = np.array([0, 2, 1, 0, 0, 0, 0, 1, 0, 3, 0, 1], np.float32)
    scores = np.array([0.5, 0.5, 0.1, 0.9, 0.3, 0.2, 0.1, 0.4, 0.4, 0.4, -1.0, 2.0], np.float32)
    data = Data(scores, labels, np.array([1.0, 2.0, 0.5], np.float32), sizes)
    metrics = ["ndcg", "ndcg@2", "map", "map@2"]
    got = ours({"objective": "rank:ndcg", "eval_metric": metrics}, data)
    for name, fn in (("ndcg", ndcg), ("map", average_precision)):
        assert got[name] == pytest.approx(grouped_mean(fn, data, 100), rel=1e-12)
        assert got[f"{name}@2"] == pytest.approx(grouped_mean(fn, data, 2), rel=1e-12)
    binary = Data(scores, (labels > 0).astype(np.float32), data.weights, sizes)
    want = peer(xgb, {"objective": "rank:ndcg", "eval_metric": ["map"]}, binary)["map"]
    assert ours({"objective": "rank:ndcg", "eval_metric": ["map"]}, binary)["map"] < want


def aft_loss(dist, sigma, lo, hi, mu):
    def z(t):
        return (math.log(t) - mu) / sigma

    def cdf(t):
        if t == math.inf:
            return 1.0
        if t == -math.inf or t <= 0:
            return 0.0
        v = z(t)
        if dist == "normal":
            return 0.5 * (1 + math.erf(v / math.sqrt(2)))
        if dist == "logistic":
            return 1 / (1 + math.exp(-v))
        return 1 - math.exp(-math.exp(v))

    if lo == hi:
        v = z(lo)
        if dist == "normal":
            f = math.exp(-v * v / 2) / math.sqrt(2 * math.pi)
        elif dist == "logistic":
            f = math.exp(v) / (1 + math.exp(v)) ** 2
        else:
            f = math.exp(v - math.exp(v))
        like = f / (sigma * lo)
    else:
        like = cdf(hi) - cdf(lo)
    return -math.log(max(like, 1e-12))


@pytest.mark.parametrize("dist", ["normal", "logistic", "extreme"])
def test_aft_nloglik_uses_the_distribution_scale(xgb, dist):
    # Our aft-nloglik scores with `aft_loss_distribution_scale`; xgboost's
    # (on a booster of zero rounds) scores with scale 1 whatever the
    # parameter, so the two agree only at scale 1 (test_agrees_with_xgboost).
    data = DATA["aft"]
    params = {"objective": "survival:aft", "aft_loss_distribution": dist, "aft_loss_distribution_scale": 1.3,
              "eval_metric": ["aft-nloglik"]}
    got = ours(params, data)["aft-nloglik"]
    lo, hi = data.bounds
    w = data.weights.astype(np.float64)
    losses = [aft_loss(dist, float(np.float32(1.3)), float(a), float(b), float(m)) for a, b, m in zip(lo, hi, data.margins)]
    assert got == pytest.approx(float(np.sum(np.array(losses) * w) / np.sum(w)), rel=1e-9)
    at_scale_one = peer(xgb, dict(params, aft_loss_distribution_scale=1.0), data)["aft-nloglik"]
    assert peer(xgb, params, data)["aft-nloglik"] == pytest.approx(at_scale_one, rel=RTOL)


def test_aft_impossible_interval_has_floor_likelihood():
    # An upper bound of -inf (or any interval the distribution cannot reach)
    # has probability 0: the row's loss is -ln(1e-12), not 0.
    lo = np.array([0, 1, 0, 1], np.float32)
    hi = np.array([-np.inf, -np.inf, np.inf, np.inf], np.float32)
    data = Data(np.zeros(4, np.float32), None, None, bounds=(lo, hi))
    got = ours({"objective": "survival:aft", "eval_metric": ["aft-nloglik"]}, data)["aft-nloglik"]
    assert got == pytest.approx((2 * FLOOR_LOSS + 0 + math.log(2)) / 4, rel=1e-12)


def test_survival_label_checks():
    # Rows without labels or label bounds cannot be scored: refused before
    # any score, through the usual error mapping.
    data = Data(np.zeros(3, np.float32))
    for metric, what in (("cox-nloglik", "labels: missing; metric `cox-nloglik` needs labels"),
                         ("aft-nloglik", "label_bounds: missing; metric `aft-nloglik` needs label bounds or labels")):
        with pytest.raises(tarnvelde.InvalidDataError) as info:
            ours({"objective": "survival:aft", "eval_metric": [metric]}, data)
        assert str(info.value) == f"invalid {what}"

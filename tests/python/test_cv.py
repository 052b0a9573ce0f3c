"""The fold makers (`k_fold`, `forward_chaining`, `purged_forward`) and
cross-validation (`cv`, `cv_refit`): the folds as int64 array pairs, the
history as (name, means, stds) lists, the refit's round count, and the
request's errors."""

import math

import numpy as np
import pytest

from tarnvelde import (
    Booster,
    DMatrix,
    InvalidDataError,
    OrderedTargetEncoder,
    Params,
    TarnveldeError,
    cv,
    cv_refit,
    forward_chaining,
    k_fold,
    purged_forward,
    train,
)

NAN = float("nan")


def regression(n=90, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4)).astype(np.float32)
    y = (2.0 * x[:, 0] - x[:, 1] + 0.3 * rng.normal(size=n)).astype(np.float32)
    return DMatrix.dense(x, NAN, {"label": y})


def assert_fold_arrays(folds):
    assert isinstance(folds, list)
    for pair in folds:
        assert type(pair) is tuple and len(pair) == 2
        for a in pair:
            assert isinstance(a, np.ndarray) and a.dtype == np.int64 and a.ndim == 1


# ---- fold makers ----


def test_k_fold_covers_every_row_once():
    folds = k_fold(10, 3, 42)
    assert_fold_arrays(folds)
    assert [len(test) for _, test in folds] == [4, 3, 3]
    tests = np.concatenate([test for _, test in folds])
    assert sorted(tests.tolist()) == list(range(10))
    for j, (train, test) in enumerate(folds):
        others = np.concatenate([folds[k][1] for k in range(3) if k != j])
        assert train.tolist() == others.tolist()
    again = k_fold(n_rows=10, nfold=3, seed=42)
    assert all((a[0] == b[0]).all() and (a[1] == b[1]).all() for a, b in zip(folds, again))


def test_forward_chaining_blocks():
    r = lambda lo, hi: list(range(lo, hi))  # noqa: E731
    cases = [
        (0, [(r(0, 4), r(4, 6)), (r(0, 6), r(6, 8)), (r(0, 8), r(8, 10))]),
        (1, [(r(0, 3), r(4, 6)), (r(0, 5), r(6, 8)), (r(0, 7), r(8, 10))]),
    ]
    for gap, want in cases:
        folds = forward_chaining(10, 3, gap)
        assert_fold_arrays(folds)
        assert [(a.tolist(), b.tolist()) for a, b in folds] == want


def test_purged_forward_purges_labels_reaching_the_block():
    decision = np.arange(10, dtype=np.int64)
    folds = purged_forward(decision, decision + 2, 0.3, 3, 0)
    assert_fold_arrays(folds)
    got = [(a.tolist(), b.tolist()) for a, b in folds]
    assert got == [(list(range(6)), [7]), (list(range(7)), [8]), (list(range(8)), [9])]


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: k_fold(5, 1, 0), TarnveldeError, "invalid parameter `nfold`: must be >= 2"),
        (lambda: k_fold(2, 3, 0), TarnveldeError, "invalid parameter `nfold`: more folds than rows"),
        (lambda: k_fold(10**12, 2, 0), MemoryError, "the folds of `n_rows`: they would hold 2000000000000 row indices"),
        (lambda: forward_chaining(10**6, 999999, 0), MemoryError, "more than the 4294967295"),
        (lambda: forward_chaining(3, 3, 0), TarnveldeError, "3 rows do not fill 3 + 1 blocks"),
        (lambda: forward_chaining(10, 3, 4), TarnveldeError,
         "a gap of 4 rows leaves the first fold no training rows"),
        (lambda: k_fold(-1, 2, 0), OverflowError, ""),
        (lambda: k_fold(10, 2.5, 0), TypeError, ""),
        (lambda: purged_forward(np.arange(4, dtype=np.int64), np.array([0, 1, 1, 3], dtype=np.int64), 0.5, 1, 0),
         TarnveldeError, "invalid parameter `purged folds`: row 2's label ends before its decision"),
        (lambda: purged_forward(np.arange(4, dtype=np.int64), np.arange(4, dtype=np.int64), 1.0, 1, 0),
         TarnveldeError, "at least one block, got 1 and 1"),
        (lambda: purged_forward(np.arange(10, dtype=np.int64), np.arange(10, dtype=np.int64), 0.3, 1, 100),
         TarnveldeError, "no test start leaves 100 purged training rows and 1 test decision times"),
        (lambda: purged_forward(np.arange(4, dtype=np.float64), np.arange(4, dtype=np.int64), 0.5, 1, 0),
         TypeError, ""),
        (lambda: purged_forward(np.arange(8, dtype=np.int64)[::2], np.arange(4, dtype=np.int64), 0.5, 1, 0),
         TypeError, "decision_at must be a C-contiguous array"),
    ],
)
def test_fold_maker_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert text in str(info.value)


def test_k_fold_argument_note():
    with pytest.raises(OverflowError) as info:
        k_fold(10, -3, 0)
    assert "while processing 'nfold'" in getattr(info.value, "__notes__", [])


# ---- cv and cv_refit ----


ENCODER = OrderedTargetEncoder(prior_weight=1.0, prior=None, permutations=2, seed=3, target="regression")


def request(**extra):
    d = regression()
    base = {
        "params": Params({"max_depth": 3, "eta": 0.3, "eval_metric": ["rmse", "mae"]}),
        "dtrain": d,
        "num_boost_round": 10,
        "folds": [tuple(f) for f in k_fold(90, 3, 1)],
    }
    base.update(extra)
    return base


def test_cv_history_columns():
    history = cv(request())
    assert [name for name, _, _ in history] == ["rmse", "mae"]
    for name, means, stds in history:
        assert isinstance(name, str)
        assert isinstance(means, list) and isinstance(stds, list)
        assert len(means) == len(stds) == 10
        assert all(isinstance(v, float) and math.isfinite(v) for v in means + stds)
        assert all(s >= 0 for s in stds)
        assert means[-1] < means[0]
    # Absent and None early stopping both run every round.
    assert cv(request(early_stopping_rounds=None)) == history


def test_cv_refit_round_count_and_booster():
    history, booster, rounds, encoder = cv_refit(request())
    assert rounds == 10 and encoder is None
    assert isinstance(booster, Booster)
    assert booster.num_boosted_rounds == 10
    assert history == cv(request())


def test_cv_early_stopping_cuts_all_series_at_the_best_round():
    req = dict(params=Params({"max_depth": 6, "eta": 1.0, "min_child_weight": 0.0}), num_boost_round=30)
    full = cv(request(**req))
    (name, means, _), = full
    stopped = cv(request(early_stopping_rounds=3, **req))
    kept = len(stopped[0][1])
    best = min(range(kept), key=lambda r: means[r])
    assert kept == best + 1
    assert stopped[0][1] == means[:kept]
    _, booster, rounds, _ = cv_refit(request(early_stopping_rounds=3, **req))
    assert rounds == kept and booster.num_boosted_rounds == kept


@pytest.mark.parametrize(
    "extra, exc, text",
    [
        ({"folds": []}, TarnveldeError, "invalid parameter `folds`: no folds"),
        ({"folds": [[list(range(0, 45)), list(range(45, 90))]]}, TypeError, "failed to extract field CvRequest.folds"),
        ({"folds": "ab"}, TypeError, "failed to extract field CvRequest.folds"),
        ({"folds": [(np.arange(3), np.array([90]))]}, TarnveldeError,
         "fold 0: test row 90 is out of bounds for 90 rows"),
        ({"early_stopping_rounds": 0}, TarnveldeError,
         "invalid parameter `early_stopping_rounds`: must be greater than zero"),
        ({"num_boost_round": -1}, TypeError, "failed to extract field CvRequest.num_boost_round"),
        ({"dtrain": None}, TypeError, "failed to extract field CvRequest.dtrain"),
        ({"target_stats_label": np.zeros(90, dtype=np.float32)}, TarnveldeError,
         "invalid parameter `target_stats_label`: needs target_stats: it is the target the encoder is fitted on"),
        ({"target_stats_label": np.zeros(180, dtype=np.float32)[::2]}, TypeError,
         "target_stats_label must be a C-contiguous array"),
        ({"target_stats_label": np.zeros(90, dtype=np.float64)}, TypeError,
         "failed to extract field CvRequest.target_stats_label"),
        ({"target_stats": (object(), [0])}, TypeError, "failed to extract field CvRequest.target_stats"),
        ({"target_stats": [ENCODER, [0]]}, TypeError, "failed to extract field CvRequest.target_stats"),
        ({"target_stats": (ENCODER, "0")}, TypeError, "failed to extract field CvRequest.target_stats"),
        ({"target_stats": (ENCODER, [0])}, TarnveldeError,
         "invalid parameter `columns`: column 0 is not categorical; mark it with with_feature_types"),
        ({"params": Params({"booster": "gblinear"})}, TarnveldeError, ""),
    ],
)
@pytest.mark.parametrize("fn", [cv, cv_refit])
def test_cv_request_errors(fn, extra, exc, text):
    with pytest.raises(exc) as info:
        fn(request(**extra))
    assert text in str(info.value)


def test_cv_missing_key_and_note():
    req = request()
    del req["folds"]
    with pytest.raises(KeyError) as info:
        cv(req)
    assert "while processing 'request'" in getattr(info.value, "__notes__", [])
    with pytest.raises(TypeError) as info:
        cv(request(folds=[[[0], [1]]]))
    assert "while processing 'request'" in getattr(info.value, "__notes__", [])
    assert info.value.__cause__ is not None


class LyingLength:
    """A sequence whose `__len__` claims far more items than it yields."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        return iter(self.items)


def test_reported_lengths_size_nothing():
    folds = [(LyingLength(int(i) for i in tr), LyingLength(int(i) for i in te)) for tr, te in k_fold(90, 3, 1)]
    assert cv(request(folds=LyingLength(folds))) == cv(request())
    x = np.arange(12, dtype=np.float32).reshape(6, 2)
    d = DMatrix.dense(x, float("nan"), {"label": x[:, 0].copy(), "group": LyingLength([2, 4]),
                                         "categorical": LyingLength([1])})
    assert (d.num_row, d.group, d.categorical) == (6, [2, 4], [1])


# ---- cv with ordered target statistics ----


def categorical_set(n=150, levels=10, seed=2):
    rng = np.random.default_rng(seed)
    x = np.empty((n, 3), np.float32)
    x[:, 0] = rng.integers(0, levels, n)
    x[:, 1:] = rng.normal(size=(n, 2))
    effect = rng.normal(size=levels)
    y = (effect[x[:, 0].astype(int)] + x[:, 1] + 0.3 * rng.normal(size=n)).astype(np.float32)
    return x, y, DMatrix.dense(x, NAN, {"label": y, "categorical": [0]})


def ts_request(d, folds, **extra):
    base = {"params": Params({"max_depth": 3, "eta": 0.3}), "dtrain": d, "num_boost_round": 6,
            "folds": folds, "target_stats": (ENCODER, [0])}
    base.update(extra)
    return base


def test_cv_test_rows_never_reach_their_own_encoding():
    # The held-out rows C are in no fold's training list: any target at those
    # rows must leave every fold's encoding, model and score as they were,
    # while a change at training rows shows (the prior, the label mean of the
    # fold's training rows, would carry a leak too).
    _, y, d = categorical_set()
    a, b, c = np.arange(0, 60), np.arange(60, 120), np.arange(120, 150)
    folds = [(a, c), (b, c), (np.concatenate([b, a]), c)]
    base = cv(ts_request(d, folds, target_stats_label=y))
    assert len(base[0][1]) == 6 and all(s > 0 for s in base[0][2])
    noisy = y.copy()
    noisy[c] = np.random.default_rng(5).normal(size=len(c)).astype(np.float32) * 100
    assert cv(ts_request(d, folds, target_stats_label=noisy)) == base
    shifted = y.copy()
    shifted[a[:10]] += 5.0
    assert cv(ts_request(d, folds, target_stats_label=shifted)) != base


def test_cv_fold_matches_the_encoder_and_train_by_hand():
    x, y, d = categorical_set()
    train_rows, test_rows = np.arange(40, 150), np.arange(0, 40)
    [(name, means, stds)] = cv(ts_request(d, [(train_rows, test_rows)]))
    encoded, fitted = ENCODER.fit_transform(d.select_rows(train_rows), [0])
    booster, _ = train({"params": Params({"max_depth": 3, "eta": 0.3}), "dtrain": encoded, "num_boost_round": 6})
    pred = booster.predict(fitted.transform(d.select_rows(test_rows)), "value").astype(np.float64)
    rmse = math.sqrt(np.mean((pred - y[test_rows].astype(np.float64)) ** 2))
    assert name == "rmse" and stds == [0.0] * 6
    assert means[-1] == pytest.approx(rmse, rel=1e-6)


def test_cv_refit_returns_the_encoder_of_every_row():
    x, y, d = categorical_set()
    folds = [tuple(f) for f in k_fold(150, 3, 4)]
    label = (y * 0.5).astype(np.float32)
    history, booster, rounds, fitted = cv_refit(ts_request(d, folds, target_stats_label=label))
    assert history == cv(ts_request(d, folds, target_stats_label=label)) and rounds == 6
    encoded, want = ENCODER.fit_transform(d, [0], label)
    assert type(fitted) is type(want) and fitted.encode() == want.encode()
    alone, _ = train({"params": Params({"max_depth": 3, "eta": 0.3}), "dtrain": encoded, "num_boost_round": 6})
    np.testing.assert_array_equal(booster.predict(encoded, "margin"), alone.predict(encoded, "margin"))


def test_cv_target_stats_refusals():
    _, y, d = categorical_set()
    folds = [tuple(f) for f in k_fold(150, 3, 4)]
    init, _ = train({"params": Params({}), "dtrain": d, "num_boost_round": 1})
    cases = [
        (ts_request(d, folds, init_model=init), TarnveldeError,
         "invalid parameter `target_stats`: cannot be refitted per fold when continuing init_model, which was "
         "trained on its own encoding of those columns"),
        (ts_request(d, folds, target_stats_label=y[:-1].copy()), TarnveldeError,
         "dimension mismatch: target_stats_label length (one per row) (expected 150, got 149)"),
        (ts_request(d, folds, target_stats_label=np.where(np.arange(150) == 3, np.nan, y).astype(np.float32)),
         InvalidDataError, "invalid labels: ordered target statistics need finite labels"),
    ]
    for req, exc, text in cases:
        for fn in (cv, cv_refit):
            with pytest.raises(exc) as info:
                fn(req)
            assert type(info.value) is exc and str(info.value) == text
    with pytest.raises(TypeError) as info:
        cv(ts_request(d, folds, target_stats=(object(), [0])))
    assert str(info.value.__cause__) == "'object' object is not an instance of 'OrderedTargetEncoder'"
    assert "while processing 'request'" in info.value.__notes__

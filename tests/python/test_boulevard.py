"""`booster="boulevard"` from Python: the record on the Booster, the
refusals of early stopping and continued training, saving and loading, the
XGBoost export read back by xgboost, and the held-out error against xgboost
and a random forest of the same depth."""

import numpy as np
import pytest

from tarnvelde import Booster, DMatrix, IncompatibleModelError, Params, TarnveldeError, train

try:
    import xgboost
except ImportError:  # checked by the `peers` fixture: the comparison never skips
    xgboost = None
try:
    import sklearn
    from sklearn.datasets import load_diabetes
    from sklearn.ensemble import RandomForestRegressor
    from sklearn.model_selection import KFold
except ImportError:
    sklearn = None

NAN = float("nan")


@pytest.fixture(scope="module")
def peers():
    if xgboost is None or sklearn is None:
        pytest.fail("xgboost and scikit-learn are needed for the Boulevard comparisons")


def regression(n, seed, d=6):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, (n, d)).astype(np.float32)
    y = (np.sin(3 * x[:, 0]) + x[:, 1] * x[:, 2] + (x[:, 3] > 0.2) + 0.3 * rng.standard_normal(n)).astype(np.float32)
    return x, y


def dmatrix(x, y=None):
    return DMatrix.dense(x, NAN, {} if y is None else {"label": y})


X, Y = regression(500, 1)
D = dmatrix(X, Y)
SETTINGS = {"booster": "boulevard", "max_depth": 3, "eta": 0.8, "subsample": 0.8, "boulevard_dropout": 0.1,
            "boulevard_truncation": 4.0, "seed": 3}


@pytest.fixture(scope="module")
def model():
    booster, best = train({"params": Params(SETTINGS), "dtrain": D, "num_boost_round": 20})
    return booster, best


def test_record_on_the_booster(model):
    booster, best = model
    assert best is None
    assert booster.num_trees == 20
    record = booster.boulevard
    assert list(record) == ["dropout", "learning_rate", "subsample", "reg_lambda", "truncation", "seed",
                            "intercept_from_labels"]
    assert record == {"dropout": 0.1, "learning_rate": 0.8, "subsample": 0.8, "reg_lambda": 1.0,
                      "truncation": 4.0, "seed": 3, "intercept_from_labels": True}
    chains, _ = train({"params": Params({"booster": "boulevard", "num_parallel_tree": 2, "eta": 1.0,
                                         "base_score": 0.5}), "dtrain": D, "num_boost_round": 3})
    assert chains.num_trees == 6
    assert chains.boulevard["truncation"] is None and chains.boulevard["intercept_from_labels"] is False
    gbtree, _ = train({"params": Params({}), "dtrain": D, "num_boost_round": 1})
    assert gbtree.boulevard is None


def test_refusals(model):
    booster, _ = model
    with pytest.raises(TarnveldeError) as info:
        train({"params": Params(SETTINGS), "dtrain": D, "num_boost_round": 5, "evals": [(D, "train")],
               "early_stopping_rounds": 2})
    assert str(info.value) == ("invalid parameter `early_stopping_rounds`: `booster = boulevard`: the model "
                               "averages every round, so it cannot stop at a best iteration")
    continued = ("incompatible model for `init_model`: Boulevard models average every round of one run and "
                 "cannot be trained further, and `booster = boulevard` cannot continue another model")
    gbtree, _ = train({"params": Params({}), "dtrain": D, "num_boost_round": 1})
    for params, init in ((SETTINGS, gbtree), ({}, booster)):
        with pytest.raises(IncompatibleModelError) as info:
            train({"params": Params(params), "dtrain": D, "num_boost_round": 1, "init_model": init})
        assert str(info.value) == continued


def test_round_trips_and_xgboost_export(model, peers):
    booster, _ = model
    xt, _ = regression(200, 2)
    dt = dmatrix(xt)
    want = booster.predict(dt, "value")
    for fmt in ("binary", "json"):
        back = Booster.load(booster.save(fmt), fmt)
        assert back.boulevard == booster.boulevard
        np.testing.assert_array_equal(back.predict(dt, "value"), want)
    # The scaled trees are an ordinary ensemble: XGBoost predicts the same
    # values from the export (the Boulevard record itself stays behind).
    for fmt in ("xgboost-json", "xgboost-ubjson"):
        peer = xgboost.Booster(model_file=bytearray(booster.save(fmt)))
        np.testing.assert_allclose(peer.predict(xgboost.DMatrix(xt)), want, rtol=1e-6, atol=1e-6)
        assert Booster.load(booster.save(fmt), fmt).boulevard is None


def quality_splits(name):
    """Train/held-out splits: diabetes (442 rows) as five folds, whose mean
    error ratio has about a third of one fold's sampling error; the
    synthetic set as one split of 20,000 and 5,000 rows."""
    if name == "diabetes":
        data = load_diabetes()
        x = data.data.astype(np.float32)
        y = data.target.astype(np.float32)
        folds = KFold(5, shuffle=True, random_state=0).split(x)
        return [(x[a], y[a], x[b], y[b]) for a, b in folds]
    xs, ys = regression(25000, 4, d=10)
    return [(xs[:20000], ys[:20000], xs[20000:], ys[20000:])]


@pytest.mark.parametrize("name", ["diabetes", "synthetic"])
def test_held_out_rmse_beside_xgboost_and_random_forest(name, peers):
    depth, rounds = 3, 100
    ratios = {"boulevard": [], "xgboost gbtree": [], "random forest": []}
    for x, y, xt, yt in quality_splits(name):
        def ratio(p):
            base = np.sqrt(np.mean((float(np.mean(y)) - yt.astype(np.float64)) ** 2))
            return float(np.sqrt(np.mean((np.asarray(p, np.float64) - yt) ** 2)) / base)

        ours, _ = train({"params": Params({"booster": "boulevard", "max_depth": depth, "eta": 0.9, "subsample": 0.5,
                                           "min_child_weight": 5, "seed": 1}),
                         "dtrain": dmatrix(x, y), "num_boost_round": rounds})
        ratios["boulevard"].append(ratio(ours.predict(dmatrix(xt), "value")))
        peer = xgboost.train({"max_depth": depth, "eta": 0.1, "tree_method": "hist", "nthread": 2},
                             xgboost.DMatrix(x, label=y), num_boost_round=rounds)
        ratios["xgboost gbtree"].append(ratio(peer.predict(xgboost.DMatrix(xt))))
        forest = RandomForestRegressor(n_estimators=rounds, max_depth=depth, random_state=0, n_jobs=2).fit(x, y)
        ratios["random forest"].append(ratio(forest.predict(xt)))
    mean = {k: float(np.mean(v)) for k, v in ratios.items()}
    print(f"\n{name}: held-out RMSE / intercept-only RMSE: "
          + ", ".join(f"{k} {v:.3f}" for k, v in mean.items()))
    assert mean["boulevard"] < 0.8
    # A kernel-ridge-like average: near the random forest of the same depth.
    assert mean["boulevard"] < 1.15 * mean["random forest"]

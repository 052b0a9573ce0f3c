"""`Booster.predict` kinds "contribs" and "interactions": shapes, additivity,
request errors, an output too large to allocate, and agreement with
xgboost's `pred_contribs` / `pred_interactions` on models moving both ways
between the libraries (regression, binary, 3-class, missing values,
categorical splits)."""

import json

import numpy as np
import pytest
import xgboost  # the peer comparison never skips

import tarnvelde
from tarnvelde import Booster, DMatrix, Params, train

NAN = float("nan")


def rows(seed, n=240, f=6, missing=0.1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, f)).astype(np.float32)
    x[rng.random(size=x.shape) < missing] = NAN
    return x


def labels(x, objective):
    z = np.nan_to_num(x)
    score = z[:, 0] + 0.5 * z[:, 1] * z[:, 2] - 0.3 * z[:, 3]
    if objective == "binary:logistic":
        return (score > 0.2).astype(np.float32)
    if objective == "multi:softprob":
        return np.digitize(score, [-0.5, 0.5]).astype(np.float32)
    return score.astype(np.float32)


OBJECTIVES = [("reg:squarederror", {}), ("binary:logistic", {}), ("multi:softprob", {"num_class": 3})]


def assert_close(ours, theirs, label):
    # Relative agreement, with the floor set by the array's own scale so that
    # values cancelling to about zero compare in absolute terms.
    assert ours.shape == theirs.shape, label
    scale = max(1.0, float(np.abs(theirs).max()))
    np.testing.assert_allclose(ours, theirs, rtol=1e-5, atol=1e-5 * scale, err_msg=label)


def compare_with_peer(ours, peer, x, dpeer, label):
    d = DMatrix.dense(x, NAN, {})
    assert_close(ours.predict(d, "contribs"), peer.predict(dpeer, pred_contribs=True), label + " contribs")
    assert_close(ours.predict(d, "interactions"), peer.predict(dpeer, pred_interactions=True),
                 label + " interactions")


@pytest.mark.parametrize("objective,extra", OBJECTIVES, ids=[o for o, _ in OBJECTIVES])
def test_xgboost_trained_model_agrees(objective, extra):
    x = rows(1)
    params = {"objective": objective, "max_depth": 6, "eta": 0.3, "seed": 3, **extra}
    peer = xgboost.train(params, xgboost.DMatrix(x, labels(x, objective), missing=NAN), 12)
    ours = Booster.load(bytes(peer.save_raw("json")), "xgboost-json")
    xt = rows(2, n=53)
    compare_with_peer(ours, peer, xt, xgboost.DMatrix(xt, missing=NAN), objective)


@pytest.mark.parametrize("objective,extra", OBJECTIVES, ids=[o for o, _ in OBJECTIVES])
def test_model_trained_here_agrees_in_xgboost(objective, extra):
    x = rows(4)
    params = Params({"objective": objective, "max_depth": 8, "eta": 0.3, **extra})
    ours, _ = train({"params": params, "dtrain": DMatrix.dense(x, NAN, {"label": labels(x, objective)}),
                     "num_boost_round": 10})
    peer = xgboost.Booster()
    peer.load_model(bytearray(ours.save("xgboost-json")))
    xt = rows(5, n=61)
    compare_with_peer(ours, peer, xt, xgboost.DMatrix(xt, missing=NAN), objective)


def test_categorical_model_agrees():
    rng = np.random.default_rng(5)
    x = rows(6)
    x[:, 3] = rng.integers(0, 8, size=x.shape[0])
    x[rng.random(size=x.shape[0]) < 0.05, 3] = NAN
    y = ((x[:, 3] % 3 == 0) + np.nan_to_num(x[:, 0]) > 0.5).astype(np.float32)
    types = ["q", "q", "q", "c", "q", "q"]
    peer = xgboost.train({"objective": "binary:logistic", "max_cat_to_onehot": 1, "max_depth": 5},
                         xgboost.DMatrix(x, y, missing=NAN, feature_types=types, enable_categorical=True), 10)
    trees = json.loads(peer.save_raw("json"))["learner"]["gradient_booster"]["model"]["trees"]
    assert any(any(t["split_type"]) for t in trees), "the fixture must hold categorical splits"
    ours = Booster.load(bytes(peer.save_raw("json")), "xgboost-json")
    compare_with_peer(ours, peer, x, xgboost.DMatrix(x, missing=NAN, feature_types=types, enable_categorical=True),
                      "categorical")


def test_shapes_and_additivity():
    x = rows(7, f=4)
    for objective, extra, contribs, interactions in [
        ("reg:squarederror", {}, (len(x), 5), (len(x), 5, 5)),
        ("multi:softprob", {"num_class": 3}, (len(x), 3, 5), (len(x), 3, 5, 5)),
    ]:
        params = Params({"objective": objective, "max_depth": 4, **extra})
        d = DMatrix.dense(x, NAN, {"label": labels(np.hstack([x, x]), objective)})
        booster, _ = train({"params": params, "dtrain": d, "num_boost_round": 6})
        c = booster.predict(d, "contribs")
        i = booster.predict(data=d, kind="interactions")
        assert c.shape == contribs and c.dtype == np.float32
        assert i.shape == interactions and i.dtype == np.float32
        np.testing.assert_allclose(c.sum(axis=-1), booster.predict(d, "margin"), rtol=1e-5, atol=1e-5)
        np.testing.assert_array_equal(i, np.swapaxes(i, -1, -2))
        np.testing.assert_allclose(i.sum(axis=-1), c, rtol=1e-5, atol=1e-5)


def test_request_errors():
    x = rows(8, f=4)
    d = DMatrix.dense(x, NAN, {"label": labels(np.hstack([x, x]), "reg:squarederror")})
    booster, _ = train({"params": Params({"max_depth": 3}), "dtrain": d, "num_boost_round": 4})
    with pytest.raises(tarnvelde.TarnveldeError,
                       match="contribution prediction supports only ranges starting at iteration 0"):
        booster.predict(d, "contribs", (1, 3))
    with pytest.raises(tarnvelde.TarnveldeError, match=r"prediction feature count \(expected 4, got 5\)"):
        booster.predict(DMatrix.dense(rows(9, f=5), NAN, {}), "interactions")
    with pytest.raises(ValueError, match='unknown prediction kind "contrib"'):
        booster.predict(d, "contrib")
    first = booster.predict(d, "contribs", (0, 2))
    np.testing.assert_array_equal(first, booster.slice(0, 2, 1).predict(d, "contribs"))


def test_output_too_large_raises_memory_error():
    # 5,000 features: interactions of 2^22 empty rows need about 4e14 bytes.
    n_cols = 5000
    x = np.zeros((4, n_cols), dtype=np.float32)
    x[:, n_cols - 1] = [0.0, 1.0, 2.0, 3.0]
    d = DMatrix.dense(x, NAN, {"label": np.array([0, 1, 2, 3], dtype=np.float32)})
    booster, _ = train({"params": Params({"max_depth": 2, "min_child_weight": 0}), "dtrain": d,
                        "num_boost_round": 1})
    n = 1 << 22
    big = DMatrix.csr((np.zeros(n + 1, dtype=np.int64), np.zeros(0, dtype=np.int64),
                       np.zeros(0, dtype=np.float32)), n_cols, {})
    with pytest.raises(MemoryError):
        booster.predict(big, "interactions")

"""The Booster's prediction surface beside `predict`: iteration ranges, leaf
ids (against xgboost's own), caller-held rows, single-row prediction, margin
transforms, virtual ensembles and uncertainty, feature importance and the
model-information dictionaries."""

import json
import math

import numpy as np
import pytest

from tarnvelde import (Booster, DMatrix, IncompatibleModelError, InvalidDataError, Params, TarnveldeError,
                       train)

try:
    import xgboost
except ImportError:  # the peer test fails loudly below, never skips
    xgboost = None

NAN = float("nan")


def data(n=200, f=4, seed=0, classes=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, f)).astype(np.float32)
    if classes:
        y = (np.abs(x[:, 0] * 2).astype(int) % classes).astype(np.float32)
    else:
        y = (x[:, 0] - 0.5 * x[:, 1] + 0.1 * rng.normal(size=n)).astype(np.float32)
    return x, y


def fit(params, rounds=10, classes=0, **extra):
    x, y = data(classes=classes)
    d = DMatrix.dense(x, NAN, {"label": y})
    booster, _ = train({"params": Params(dict({"max_depth": 3}, **params)), "dtrain": d,
                        "num_boost_round": rounds, **extra})
    return booster, d, x


@pytest.fixture(scope="module")
def reg():
    return fit({}, rounds=10)


@pytest.fixture(scope="module")
def early():
    x, y = data()
    xv, yv = data(seed=5)
    d, v = DMatrix.dense(x, NAN, {"label": y}), DMatrix.dense(xv, NAN, {"label": yv})
    booster, _ = train({"params": Params({"max_depth": 6, "eta": 0.9}), "dtrain": d, "num_boost_round": 200,
                        "evals": [(v, "valid")], "early_stopping_rounds": 2})
    assert booster.best_iteration is not None and booster.best_iteration + 1 < booster.num_boosted_rounds
    return booster, v


@pytest.fixture(scope="module")
def softmax():
    return fit({"objective": "multi:softmax", "num_class": 3}, rounds=4, classes=3)


# ---- iteration ranges ----

def test_iteration_range_forms(reg, early):
    booster, d, _ = reg
    full = booster.predict(d, "margin")
    assert np.array_equal(booster.predict(d, "margin", (2, 0)), booster.predict(d, "margin", (2, 10)))
    assert not np.array_equal(booster.predict(d, "margin", (2, 0)), full)
    eb, v = early
    best = eb.best_iteration
    assert np.array_equal(eb.predict(v, "value", None), eb.predict(v, "value", (0, best + 1)))
    assert np.array_equal(eb.predict(v, "value", (0, 0)), eb.predict(v, "value", (0, eb.num_boosted_rounds)))
    assert not np.array_equal(eb.predict(v, "value", (0, 0)), eb.predict(v, "value", None))
    # predict_rows and predict_row_into follow the same default.
    rows = data(seed=5)[0]  # the rows of `v`
    assert np.array_equal(eb.predict_rows(rows, False), eb.predict(v, "value"))
    out = np.empty(1, np.float32)
    eb.predict_row_into(rows[0], False, out)
    assert out[0] == eb.predict(v, "value")[0]


@pytest.mark.parametrize("bad, exc", [((-1, 3), OverflowError), ((0, 1, 2), ValueError), ([0, 1], TypeError),
                                      (3, TypeError)])
def test_iteration_range_conversion_errors(reg, bad, exc):
    booster, d, x = reg
    with pytest.raises(exc):
        booster.predict(d, "value", bad)
    with pytest.raises(exc):
        booster.predict_leaf(d, bad)
    with pytest.raises(exc):
        booster.predict_rows(x, True, bad)


def test_int_range_beats_bad_kind(reg):
    booster, d, _ = reg
    with pytest.raises(TypeError):
        booster.predict(d, "VALUE", 3)


# ---- predict_leaf ----

def test_predict_leaf_shapes(reg, early):
    booster, d, _ = reg
    leaves = booster.predict_leaf(d)
    assert leaves.dtype == np.int32 and leaves.shape == (200, 10)
    assert np.array_equal(booster.predict_leaf(d, (0, 3)), leaves[:, :3])
    with pytest.raises(TarnveldeError, match="leaf prediction supports only ranges starting at iteration 0"):
        booster.predict_leaf(d, (1, 3))
    eb, v = early
    assert eb.predict_leaf(v).shape[1] == eb.num_trees  # None means every round here
    empty, d0, _ = fit({}, rounds=0)
    assert empty.predict_leaf(d0).shape == (200, 0)
    assert empty.predict_leaf(d0).dtype == np.int32


def test_predict_leaf_agrees_with_xgboost():
    assert xgboost is not None, "xgboost is required for the peer test"
    x, y = data(n=300, f=5, seed=3)
    x[::7, 2] = np.nan
    xb = xgboost.train({"max_depth": 4, "eta": 0.3, "objective": "reg:squarederror"},
                       xgboost.DMatrix(x, label=y), num_boost_round=6)
    raw = bytes(xb.save_raw("json"))
    booster = Booster.load(raw, "xgboost-json")
    ours = booster.predict_leaf(DMatrix.dense(x, NAN, {}))
    theirs = xb.predict(xgboost.DMatrix(x), pred_leaf=True)
    assert np.array_equal(ours, theirs.astype(np.int32))


# ---- predict_rows ----

def test_predict_rows_equals_predict(reg, softmax):
    for booster, d, x in (reg, softmax):
        for margin, kind in ((False, "value"), (True, "margin")):
            assert np.array_equal(booster.predict_rows(x, margin), booster.predict(d, kind))
    booster, d, x = softmax
    assert booster.predict_rows(x[:0], True).shape == (0, 3)
    assert booster.predict_rows(x[:0], False).shape == (0,)


def test_predict_rows_errors(reg):
    booster, _, x = reg
    with pytest.raises(TypeError, match="rows must be a C-contiguous array"):
        booster.predict_rows(np.asfortranarray(x), False)
    wide = np.asfortranarray(np.zeros((5, 5), np.float32))
    with pytest.raises(TarnveldeError, match=r"prediction feature count \(expected 4, got 5\)"):
        booster.predict_rows(wide, False)
    bad = x[:3].copy()
    bad[1, 2] = np.inf
    with pytest.raises(InvalidDataError):
        booster.predict_rows(bad, False)


# ---- single rows and margin transforms ----

def test_predict_row_into(reg, softmax):
    booster, d, x = reg
    out = np.empty(1, np.float32)
    for i in range(5):
        booster.predict_row_into(x[i], True, out, (0, 0))
        assert out[0] == booster.predict(d, "margin")[i]
    with pytest.raises(TarnveldeError, match="out must be writeable and must not share memory with row"):
        row = x[0].copy()
        booster.predict_row_into(row, False, row)
    ro = np.empty(1, np.float32)
    ro.flags.writeable = False
    with pytest.raises(TarnveldeError, match="out must be writeable"):
        booster.predict_row_into(x[0], False, ro)
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        booster.predict_row_into(x[0], False, np.empty(4, np.float32)[::2])
    with pytest.raises(TarnveldeError, match="prediction feature count"):
        booster.predict_row_into(np.zeros(5, np.float32), False, np.empty(9, np.float32))
    with pytest.raises(InvalidDataError):
        booster.predict_row_into(np.array([np.inf, 0, 0, 0], np.float32), False, out)
    booster.predict_row_into(np.array([NAN, 0, 0, 0], np.float32), False, out)

    sm, dsm, xs = softmax
    before = np.full(3, 7.0, np.float32)
    with pytest.raises(TarnveldeError, match=r"row predictions \(expected 1, got 3\)"):
        sm.predict_row_into(xs[0], False, before)
    assert np.all(before == 7.0)  # untouched on failure
    one = np.empty(1, np.float32)
    sm.predict_row_into(xs[0], False, one)
    assert one[0] == sm.predict(dsm, "value")[0]


def test_transform_margin():
    binary, d, _ = fit({"objective": "binary:logistic"}, classes=2)
    m = binary.predict(d, "margin")
    v = binary.predict(d, "value")
    assert binary.transform_margin(float(m[0])) == float(v[0])
    prob, _, _ = fit({"objective": "multi:softprob", "num_class": 3}, rounds=2, classes=3)
    with pytest.raises(IncompatibleModelError,
                       match=r"`outputs`: the model gives 3 values per row; use `transform_margins_into`"):
        prob.transform_margin(0.0)


def test_transform_margins_into(softmax):
    prob, d, _ = fit({"objective": "multi:softprob", "num_class": 3}, rounds=2, classes=3)
    with pytest.raises(TarnveldeError, match=r"whole rows of the model's outputs\) \(expected 9, got 7\)"):
        prob.transform_margins_into(np.zeros(7, np.float32), np.zeros(9, np.float32))
    margins = prob.predict(d, "margin")
    out = np.empty_like(margins)
    prob.transform_margins_into(margins, out)
    assert np.array_equal(out, prob.predict(d, "value"))
    # A Fortran-ordered out would be filled in memory order, not row order.
    with pytest.raises(TypeError, match="out must be a C-contiguous array"):
        prob.transform_margins_into(margins, np.asfortranarray(np.empty_like(margins)))
    with pytest.raises(TarnveldeError, match="out must be writeable and must not share memory with margins"):
        prob.transform_margins_into(margins, margins)
    sm, dsm, _ = softmax
    sm_margins = sm.predict(dsm, "margin")
    classes = np.empty(len(sm_margins), np.float32)
    sm.transform_margins_into(sm_margins, classes)
    assert np.array_equal(classes, sm.predict(dsm, "value"))
    with pytest.raises(TarnveldeError, match="transformed predictions"):
        sm.transform_margins_into(sm_margins, np.empty_like(sm_margins))


# ---- virtual ensembles and uncertainty ----

def test_virtual_ensembles(reg):
    booster, d, _ = reg
    arr, rounds = booster.predict_virtual_ensembles(d, 4, True)
    assert arr.shape == (4, 200) and arr.dtype == np.float32
    assert rounds == [7, 8, 9, 10]
    for member, r in zip(arr, rounds):
        assert np.array_equal(member, booster.predict(d, "margin", (0, r)))
    with pytest.raises(IncompatibleModelError, match="6 virtual ensembles need a model of at least 12 iterations, "
                                                     "this one has 10"):
        booster.predict_virtual_ensembles(d, 6, False)
    with pytest.raises(TarnveldeError, match="`virtual_ensembles_count`: must be at least 1"):
        booster.predict_virtual_ensembles(d, 0, False)
    prob, dp, _ = fit({"objective": "multi:softprob", "num_class": 3}, rounds=4, classes=3)
    values, _ = prob.predict_virtual_ensembles(dp, 2, np.bool_(False))
    assert values.shape == (2, 200, 3)


def test_uncertainty_shapes(reg):
    booster, d, _ = reg
    mean, knowledge, data_u, total = booster.predict_uncertainty(d, 5)
    assert mean.dtype == np.float64 and mean.shape == (200,) and knowledge.shape == (200,)
    assert data_u is None and total is None
    prob, dp, _ = fit({"objective": "multi:softprob", "num_class": 3}, rounds=4, classes=3)
    mean, knowledge, data_u, total = prob.predict_uncertainty(dp, 2)
    assert mean.shape == (200, 3) and knowledge.shape == data_u.shape == total.shape == (200,)
    assert np.allclose(mean.sum(axis=1), 1.0)
    hinge, dh, _ = fit({"objective": "binary:hinge"}, classes=2)
    with pytest.raises(IncompatibleModelError, match="not `binary:hinge`"):
        hinge.predict_uncertainty(dh, 2)


# ---- feature importance and getters ----

def test_feature_importance_matches_model_info(reg):
    booster, _, _ = reg
    info = booster.model_info()
    gains, counts = {}, {}
    for t in info["trees"]:
        for f, g, left in zip(t["feature"], t["gain"], t["left"]):
            if left != -1:
                gains[int(f)] = gains.get(int(f), 0.0) + float(g)
                counts[int(f)] = counts.get(int(f), 0) + 1
    total = booster.feature_importance("total_gain")
    assert list(total) == sorted(gains)
    assert total == pytest.approx(gains)
    assert booster.feature_importance("weight") == {f: float(c) for f, c in counts.items()}
    with pytest.raises(ValueError, match='unknown importance_type "Gain"; expected "weight", "gain", '
                                         '"total_gain", "cover" or "total_cover"'):
        booster.feature_importance("Gain")


# ---- model_info, ebm, boulevard ----

def test_model_info_layout(reg):
    booster, _, _ = reg
    info = booster.model_info()
    assert list(info) == ["objective", "num_features", "num_outputs", "num_targets", "num_class",
                          "num_parallel_tree", "trees_per_iteration", "num_boosted_rounds", "best_iteration",
                          "base_margins", "vector_leaves", "linear_leaves", "tree_weights", "tree_outputs",
                          "gblinear", "shrinkage", "trees"]
    assert info["objective"] == "reg:squarederror" and info["num_boosted_rounds"] == 10
    assert info["base_margins"].dtype == np.float32 and info["tree_weights"].dtype == np.float32
    assert np.all(info["tree_weights"] == 1.0)
    assert info["tree_outputs"].dtype == np.int32
    tree = info["trees"][0]
    assert list(tree) == ["left", "right", "feature", "threshold", "default_left", "categorical", "categories",
                          "value", "cover", "gain", "linear"]
    dtypes = {"left": np.int32, "right": np.int32, "feature": np.int32, "threshold": np.float32,
              "default_left": np.bool_, "categorical": np.bool_, "value": np.float32, "cover": np.float32,
              "gain": np.float32}
    for key, dt in dtypes.items():
        assert tree[key].dtype == dt, key
    leaves = tree["left"] == -1
    assert np.all(tree["feature"][leaves] == -1)
    assert np.all(np.isnan(tree["threshold"][leaves])) and np.all(np.isnan(tree["value"][~leaves]))
    assert all(c.dtype == np.int32 and c.size == 0 for c in tree["categories"])
    assert tree["linear"] is None
    assert booster.ebm is None and booster.boulevard is None


def test_model_info_tree_outputs_and_empty():
    booster, _, _ = fit({"objective": "multi:softprob", "num_class": 3, "num_parallel_tree": 2}, rounds=2,
                        classes=3)
    assert list(booster.model_info()["tree_outputs"]) == [0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2]
    empty, _, _ = fit({}, rounds=0)
    info = empty.model_info()
    assert info["trees"] == [] and info["num_boosted_rounds"] == 0 and info["tree_weights"].shape == (0,)
    assert info["vector_leaves"] is False and info["trees_per_iteration"] == 1


def test_model_info_category_out_of_int32_range(reg):
    booster, _, _ = reg
    doc = json.loads(booster.save("xgboost-json"))
    tree = doc["learner"]["gradient_booster"]["model"]["trees"][0]
    # Turn the root into a categorical split on category 2147483648.
    tree["split_type"][0] = 1
    tree["categories"] = [2147483648]
    tree["categories_nodes"] = [0]
    tree["categories_segments"] = [0]
    tree["categories_sizes"] = [1]
    try:
        loaded = Booster.load(json.dumps(doc).encode(), "xgboost-json")
    except TarnveldeError as e:  # the reader may refuse the edit itself
        pytest.fail(f"could not build the fixture: {e}")
    with pytest.raises(TarnveldeError, match="a split category exceeds the int32 range of model_info's arrays"):
        loaded.model_info()

"""Models trained here and saved as "xgboost-json" and "xgboost-ubjson" load
in the real xgboost and predict the margins we predict: the objectives with
parameter blocks, several outputs, categorical splits, parallel trees, vector
leaves, DART weights, model shrinkage and an early-stopped model. gblinear
models are refused with their own text."""

import json

import numpy as np
import pytest
import xgboost  # the peer: a missing xgboost fails this module, never skips it

from tarnvelde import Booster, DMatrix, ModelFormatError, Params, train

NAN = float("nan")
FORMATS = ["xgboost-json", "xgboost-ubjson"]


def features(n, n_cols, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, n_cols)).astype(np.float32)
    x[rng.random(size=x.shape) < 0.05] = np.nan
    return x


def regression_label(x, seed):
    rng = np.random.default_rng(seed)
    x0 = np.nan_to_num(x[:, 0])
    x1 = np.nan_to_num(x[:, 1])
    return (1.5 * x0 - x1 + 0.5 * x0 * x1 + 0.1 * rng.normal(size=len(x))).astype(np.float32)


def case_data(name):
    """(features, info for DMatrix.dense, feature types for xgboost)."""
    x = features(300, 5, seed=len(name))
    y = regression_label(x, seed=1)
    types = None
    info = {"label": y}
    if name == "binary":
        info["label"] = (y > 0).astype(np.float32)
    elif name == "multiclass":
        info["label"] = np.digitize(y, [-1.0, 1.0]).astype(np.float32)
    elif name == "poisson":
        info["label"] = np.floor(np.exp(np.clip(y, -2, 2) * 0.5)).astype(np.float32)
    elif name == "ranking":
        info["label"] = np.clip(np.digitize(y, [-1.0, 0.0, 1.0]), 0, 3).astype(np.float32)
        info["group"] = [30] * 10
    elif name == "two_targets":
        info["label"] = np.stack([y, -0.5 * y + 1.0], axis=1).astype(np.float32)
    elif name == "categorical":
        rng = np.random.default_rng(5)
        cat = rng.integers(0, 8, size=len(x)).astype(np.float32)
        x[:, 2] = cat
        x[rng.random(size=len(x)) < 0.05, 2] = np.nan
        effect = np.array([2.0, -1.0, 0.5, 3.0, -2.0, 0.0, 1.0, -3.0], np.float32)
        info["label"] = (y + effect[cat.astype(int)]).astype(np.float32)
        info["categorical"] = [2]
        types = ["q", "q", "c", "q", "q"]
    return x, info, types


CASES = {
    "binary": {"objective": "binary:logistic", "max_depth": 3, "scale_pos_weight": 1.5},
    "squared": {"objective": "reg:squarederror", "max_depth": 4, "eta": 0.2},
    "multiclass": {"objective": "multi:softprob", "num_class": 3, "max_depth": 3},
    "ranking": {"objective": "rank:ndcg", "max_depth": 3},
    "poisson": {"objective": "count:poisson", "max_depth": 3},
    "quantiles": {"objective": "reg:quantileerror", "quantile_alpha": [0.25, 0.75], "max_depth": 3},
    "categorical": {"objective": "reg:squarederror", "max_depth": 3},
    "parallel": {"objective": "reg:squarederror", "num_parallel_tree": 2, "subsample": 0.7, "max_depth": 3},
    "two_targets": {"objective": "reg:squarederror", "max_depth": 3},
    "dart": {"objective": "reg:squarederror", "booster": "dart", "rate_drop": 0.3, "skip_drop": 0.0,
             "max_depth": 3},
    "shrink": {"objective": "reg:squarederror", "model_shrink_rate": 0.9, "max_depth": 3},
}


def trained(name, rounds=8):
    x, info, types = case_data(name)
    d = DMatrix.dense(x, NAN, info)
    booster, _ = train({"params": Params(CASES[name]), "dtrain": d, "num_boost_round": rounds})
    return booster, d, x, types


def peer_margins(data, fmt, x, types):
    peer = xgboost.Booster(model_file=bytearray(data))
    dm = xgboost.DMatrix(x, missing=np.nan, feature_types=types, enable_categorical=types is not None)
    return peer.predict(dm, output_margin=True)


def assert_same_margins(ours, theirs):
    theirs = np.asarray(theirs, np.float32).reshape(ours.shape)
    scale = max(1.0, float(np.max(np.abs(ours))))
    np.testing.assert_allclose(theirs, ours, rtol=1e-6, atol=1e-6 * scale)
    return int(np.sum(theirs.view(np.int32) == ours.view(np.int32)))


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("name", list(CASES))
def test_exported_model_predicts_our_margins_in_xgboost(name, fmt):
    booster, d, x, types = trained(name)
    ours = np.asarray(booster.predict(d, "margin"), np.float32)
    data = booster.save(fmt)
    theirs = peer_margins(data, fmt, x, types)
    bit_equal = assert_same_margins(ours, theirs)
    # The document also reads back here to the same margins (bit for bit but
    # for the shrunk model, whose rounds the document holds pre-scaled).
    back = np.asarray(Booster.load(data, fmt).predict(d, "margin"), np.float32)
    if name == "shrink":
        assert_same_margins(ours, back)
    else:
        np.testing.assert_array_equal(back, ours)
    if name == "categorical":
        split_types = [t["split_type"] for t in json.loads(booster.save("xgboost-json"))["learner"]
                       ["gradient_booster"]["model"]["trees"]]
        assert any(1 in s for s in split_types)
    print(f"{name} {fmt}: {bit_equal} of {ours.size} margins bit-equal")


def test_dart_weights_reach_xgboost():
    # The dropped rounds leave weights below 1 on the trees; xgboost must see
    # them (a gbtree document carries no weights, so they sit in the leaves).
    booster, d, x, types = trained("dart", rounds=12)
    weights = json.loads(booster.save("json"))["tree_weights"]
    assert min(weights) < 1.0
    ours = np.asarray(booster.predict(d, "margin"), np.float32)
    for fmt in FORMATS:
        assert_same_margins(ours, peer_margins(booster.save(fmt), fmt, x, types))
    assert b"weight_drop" not in bytes(booster.save("xgboost-json"))


def test_early_stopped_model_is_cut_at_its_best_iteration():
    x, info, _ = case_data("squared")
    d = DMatrix.dense(x, NAN, info)
    xv = features(200, 5, seed=99)
    valid = DMatrix.dense(xv, NAN, {"label": regression_label(xv, seed=7) + 3.0})
    booster, _ = train({"params": Params({"eta": 0.5, "max_depth": 4}), "dtrain": d, "num_boost_round": 60,
                        "evals": [(valid, "valid")], "early_stopping_rounds": 3})
    assert booster.best_iteration is not None and booster.best_iteration + 1 < booster.num_boosted_rounds
    peer = xgboost.Booster(model_file=bytearray(booster.save("xgboost-json")))
    assert peer.num_boosted_rounds() == booster.best_iteration + 1
    ours = np.asarray(booster.predict(d, "margin"), np.float32)
    assert_same_margins(ours, peer.predict(xgboost.DMatrix(x, missing=np.nan), output_margin=True))


def test_xgboost_config_of_the_exported_objective():
    booster, _, _, _ = trained("quantiles", rounds=2)
    peer = xgboost.Booster(model_file=bytearray(booster.save("xgboost-json")))
    config = json.loads(peer.save_config())
    learner = config["learner"]
    assert learner["objective"]["name"] == "reg:quantileerror"
    assert learner["learner_model_param"]["num_target"] == "2"


@pytest.mark.parametrize("fmt", FORMATS)
def test_gblinear_is_refused(fmt):
    x, info, _ = case_data("squared")
    booster, _ = train({"params": Params({"booster": "gblinear"}), "dtrain": DMatrix.dense(x, NAN, info),
                        "num_boost_round": 3})
    with pytest.raises(ModelFormatError) as e:
        booster.save(fmt)
    assert str(e.value) == "model format error: XGBoost model export does not support gblinear models"


# ---- categorical trees renumbered for xgboost ----
#
# A categorical split sends its listed categories right in the document, so
# its children trade places there; xgboost walks a split's right child as its
# left child + 1, and the writer renumbers such trees breadth-first.

CATEGORICAL_GROWTH = {
    "depthwise": {"max_depth": 4},
    "lossguide": {"grow_policy": "lossguide", "max_leaves": 12, "max_depth": 0},
}
CATEGORICAL_OBJECTIVES = {
    "reg:squarederror": {},
    "binary:logistic": {},
    "multi:softprob": {"num_class": 3},
}
CAT_TYPES = ["q", "c", "q", "q"]


def categorical_rows(n, n_categories, missing, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4)).astype(np.float32)
    x[:, 1] = rng.integers(0, n_categories, size=n)
    if missing:
        x[rng.random(size=x.shape) < 0.08] = np.nan
    return x


def categorical_label(x, objective):
    effect = np.array([1.5, -2.0, 0.5, 2.5, -1.0, 0.0, 3.0, -3.0], np.float32)
    cat = np.nan_to_num(x[:, 1], nan=7.0).astype(int)
    score = effect[cat] + np.nan_to_num(x[:, 0]) - 0.5 * np.nan_to_num(x[:, 2])
    if objective == "binary:logistic":
        return (score > 0.3).astype(np.float32)
    if objective == "multi:softprob":
        return np.digitize(score, [-0.8, 0.8]).astype(np.float32)
    return score.astype(np.float32)


def assert_close(ours, theirs, label):
    assert ours.shape == theirs.shape, label
    scale = max(1.0, float(np.abs(theirs).max()))
    np.testing.assert_allclose(ours, theirs, rtol=1e-5, atol=1e-5 * scale, err_msg=label)


@pytest.mark.parametrize("missing", [False, True], ids=["complete", "missing"])
@pytest.mark.parametrize("growth", list(CATEGORICAL_GROWTH))
@pytest.mark.parametrize("objective", list(CATEGORICAL_OBJECTIVES))
def test_categorical_trees_walk_the_same_in_xgboost(objective, growth, missing):
    x = categorical_rows(500, 6, missing, seed=11)
    params = {"objective": objective, "eta": 0.3, **CATEGORICAL_GROWTH[growth], **CATEGORICAL_OBJECTIVES[objective]}
    d = DMatrix.dense(x, NAN, {"label": categorical_label(x, objective), "categorical": [1]})
    booster, _ = train({"params": Params(params), "dtrain": d, "num_boost_round": 8})
    # Test rows hold two categories training never saw.
    xt = categorical_rows(400, 8, missing, seed=12)
    assert set(np.unique(xt[:, 1][~np.isnan(xt[:, 1])])) >= {6.0, 7.0}
    dt = DMatrix.dense(xt, NAN, {})
    peer_rows = xgboost.DMatrix(xt, missing=np.nan, feature_types=CAT_TYPES, enable_categorical=True)
    ours = np.asarray(booster.predict(dt, "margin"), np.float32)
    contribs = booster.predict(dt, "contribs")
    interactions = booster.predict(dt, "interactions")
    own_leaves = booster.predict_leaf(dt)

    for fmt in FORMATS:
        data = booster.save(fmt)
        back = Booster.load(data, fmt)
        peer = xgboost.Booster(model_file=bytearray(data))
        theirs = np.asarray(peer.predict(peer_rows, output_margin=True), np.float32).reshape(ours.shape)
        np.testing.assert_array_equal(theirs.view(np.int32), ours.view(np.int32), err_msg=fmt)
        assert_close(contribs, peer.predict(peer_rows, pred_contribs=True), f"{fmt} contribs")
        assert_close(interactions, peer.predict(peer_rows, pred_interactions=True), f"{fmt} interactions")
        leaves = back.predict_leaf(dt)
        np.testing.assert_array_equal(peer.predict(peer_rows, pred_leaf=True).astype(np.int32), leaves,
                                      err_msg=fmt)
        # The case under test is really there: categorical splits whose
        # children the document trades, so their trees were renumbered and
        # leaf ids moved.
        assert not np.array_equal(leaves, own_leaves)

    trees = json.loads(booster.save("xgboost-json"))["learner"]["gradient_booster"]["model"]["trees"]
    categorical_splits = 0
    for t in trees:
        for node, kind in enumerate(t["split_type"]):
            if t["left_children"][node] >= 0:
                assert t["right_children"][node] == t["left_children"][node] + 1
                categorical_splits += kind
    assert categorical_splits > 0

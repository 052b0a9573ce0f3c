"""Vector-leaf trees (`multi_strategy="multi_output_tree"`) end to end: a
3-target regression and a 4-class softprob model train the same at 1 and 8
threads, round-trip through every format that carries vector leaves, load in
the real xgboost with the margins we predict, and fit about as well as
xgboost's own multi-output trees on the same data."""

import json

import numpy as np
import pytest
import xgboost  # the peer: a missing xgboost fails this module, never skips it

from tarnvelde import Booster, DMatrix, Params, TarnveldeError, train

NAN = float("nan")
FORMATS = ["binary", "json", "xgboost-json", "xgboost-ubjson"]
XGB_FORMATS = ["xgboost-json", "xgboost-ubjson"]


def features(n, seed, cols=6):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, cols)).astype(np.float32)
    x[rng.random(size=x.shape) < 0.05] = np.nan
    return x


def three_targets(x, seed):
    rng = np.random.default_rng(seed)
    z = np.nan_to_num(x)
    y = np.stack([2.0 * z[:, 0] - z[:, 1],
                  z[:, 0] * z[:, 2] + (z[:, 3] > 0.3),
                  np.sin(2.0 * z[:, 1]) - 0.5 * z[:, 4]], axis=1)
    return (y + 0.1 * rng.normal(size=y.shape)).astype(np.float32)


def four_classes(x, seed):
    rng = np.random.default_rng(seed)
    z = np.nan_to_num(x)
    score = np.stack([z[:, 0], z[:, 1] - z[:, 2], 0.5 * z[:, 3] * z[:, 0], np.zeros(len(z))], axis=1)
    return np.argmax(score + 0.3 * rng.normal(size=score.shape), axis=1).astype(np.float32)


# Below every per-row parallel threshold, so that 1 and 8 threads must give
# the same model bit for bit.
N = 3000
CASES = {
    "regression": ({"objective": "reg:squarederror"}, three_targets),
    "softprob": ({"objective": "multi:softprob", "num_class": 4}, four_classes),
}
BASE = {"multi_strategy": "multi_output_tree", "tree_method": "hist", "max_depth": 4, "eta": 0.3,
        "seed": 3}


def make_set(name, n, seed):
    x = features(n, seed)
    y = CASES[name][1](x, seed + 100)
    return x, y


def fit(name, rounds=12, extra=None, n=N):
    x, y = make_set(name, n, seed=1)
    params = dict(BASE, **CASES[name][0], **(extra or {}))
    d = DMatrix.dense(x, NAN, {"label": y})
    booster, _ = train({"params": Params(params), "dtrain": d, "num_boost_round": rounds})
    return booster, d, x


@pytest.fixture(scope="module", params=list(CASES))
def trained(request):
    booster, d, x = fit(request.param)
    return request.param, booster, d, x


def test_vector_leaf_model_shape(trained):
    name, booster, d, _ = trained
    width = 3 if name == "regression" else 4
    assert booster.vector_leaves is True
    assert (booster.num_trees, booster.num_boosted_rounds, booster.num_outputs) == (12, 12, width)
    margins = booster.predict(d, "margin")
    assert margins.shape == (N, width) and margins.dtype == np.float32
    doc = json.loads(booster.save("json"))
    assert all(t["size_leaf_vector"] == width for t in doc["trees"])
    assert any(len(t["nodes"]) > 1 for t in doc["trees"])


@pytest.mark.parametrize("name", list(CASES))
def test_same_model_at_one_and_eight_threads(name):
    one, _, _ = fit(name, extra={"nthread": 1, "subsample": 0.8, "colsample_bynode": 0.7})
    eight, _, _ = fit(name, extra={"nthread": 8, "subsample": 0.8, "colsample_bynode": 0.7})
    assert bytes(one.save("binary")) == bytes(eight.save("binary"))
    assert bytes(one.save("json")) == bytes(eight.save("json"))


@pytest.mark.parametrize("fmt", FORMATS)
def test_round_trip_predicts_the_same(trained, fmt):
    _, booster, d, _ = trained
    back = Booster.load(booster.save(fmt), fmt)
    assert back.vector_leaves and back.num_trees == booster.num_trees
    np.testing.assert_array_equal(back.predict(d, "margin"), booster.predict(d, "margin"))
    np.testing.assert_array_equal(back.predict(d, "value"), booster.predict(d, "value"))
    np.testing.assert_array_equal(Booster.load(booster.save(fmt), "auto").predict(d, "margin"),
                                  booster.predict(d, "margin"))


@pytest.mark.parametrize("fmt", XGB_FORMATS)
def test_xgboost_loads_the_model_and_predicts_our_margins(trained, fmt):
    _, booster, d, x = trained
    ours = booster.predict(d, "margin")
    peer = xgboost.Booster(model_file=bytearray(booster.save(fmt)))
    theirs = peer.predict(xgboost.DMatrix(x, missing=np.nan), output_margin=True)
    theirs = np.asarray(theirs, np.float32).reshape(ours.shape)
    scale = max(1.0, float(np.max(np.abs(ours))))
    np.testing.assert_allclose(theirs, ours, rtol=1e-6, atol=1e-6 * scale)


def held_out_error(name, predict_ours, predict_peer, x, y):
    if name == "regression":
        return [float(np.sqrt(np.mean((p - y) ** 2))) for p in (predict_ours, predict_peer)]
    out = []
    for p in (predict_ours, predict_peer):
        p = np.clip(np.asarray(p, np.float64).reshape(len(y), 4), 1e-7, 1.0)
        out.append(float(-np.mean(np.log(p[np.arange(len(y)), y.astype(int)]))))
    return out


@pytest.mark.parametrize("name", list(CASES))
def test_fits_about_as_well_as_xgboost(name):
    x, y = make_set(name, 6000, seed=5)
    xt, yt = make_set(name, 2000, seed=6)
    params = dict(BASE, **CASES[name][0], max_depth=5, eta=0.2)
    ours, _ = train({"params": Params(params), "dtrain": DMatrix.dense(x, NAN, {"label": y}),
                     "num_boost_round": 40})
    peer_params = dict(params, max_bin=256)
    peer = xgboost.train(peer_params, xgboost.DMatrix(x, label=y, missing=np.nan), num_boost_round=40)
    ours_err, peer_err = held_out_error(name, ours.predict(DMatrix.dense(xt, NAN, {}), "value"),
                                        peer.predict(xgboost.DMatrix(xt, missing=np.nan)), xt, yt)
    print(f"{name}: held-out error ours {ours_err:.4f}, xgboost {peer_err:.4f}")
    assert ours_err <= 1.05 * peer_err


@pytest.mark.parametrize("extra", [
    {"grow_policy": "lossguide", "max_leaves": 8, "max_depth": 0},
    {"num_parallel_tree": 2, "subsample": 0.7},
    {"sampling_method": "gradient_based", "subsample": 0.5},
    {"booster": "dart", "rate_drop": 0.5, "one_drop": True},
    {"langevin": True},
    {"reg_alpha": 0.5, "max_delta_step": 0.4, "min_child_weight": 3.0},
], ids=["lossguide", "parallel", "goss", "dart", "langevin", "regularised"])
def test_driver_options_keep_margins_and_predictions_in_step(extra):
    # The loop keeps its own training margins; evaluation reads them, so the
    # last round's training score must be the score of the model's own
    # prediction, and the model must beat its intercept.
    x, y = make_set("regression", 1500, seed=8)
    d = DMatrix.dense(x, NAN, {"label": y})
    seen = []
    params = dict(BASE, objective="reg:squarederror", eval_metric="rmse", **extra)
    booster, _ = train({"params": Params(params), "dtrain": d, "num_boost_round": 8, "evals": [(d, "train")],
                        "on_round": lambda i, r: seen.append(r[0][2])})
    pred = booster.predict(d, "value").astype(np.float64)
    expected = float(np.sqrt(np.mean((pred - y) ** 2)))
    assert seen[-1] == pytest.approx(expected, rel=1e-5)
    assert expected < float(np.sqrt(np.mean((y - y.mean(axis=0)) ** 2)))
    assert booster.num_trees == 8 * params.get("num_parallel_tree", 1) and booster.vector_leaves


def test_continued_training_keeps_vector_leaves():
    first, d, _ = fit("regression", rounds=5)
    x, y = make_set("regression", N, seed=1)
    params = dict(BASE, objective="reg:squarederror")
    more, _ = train({"params": Params(params), "dtrain": d, "num_boost_round": 7, "init_model": first})
    whole, _, _ = fit("regression", rounds=12)
    assert more.num_trees == 12 and more.vector_leaves
    np.testing.assert_array_equal(more.predict(d, "margin"), whole.predict(d, "margin"))
    with pytest.raises(TarnveldeError, match="can only be trained further with `multi_strategy=multi_output_tree`"):
        train({"params": Params({"objective": "reg:squarederror"}), "dtrain": d, "num_boost_round": 1,
               "init_model": first})


def test_distributional_split_gradient_trees():
    # dist:normal under multi_output_tree searches splits on one of its two
    # parameters' gradients each round and fills both leaf values.
    rng = np.random.default_rng(4)
    x = rng.normal(size=(1200, 4)).astype(np.float32)
    y = (x[:, 0] + np.exp(0.5 * x[:, 1]) * rng.normal(size=1200)).astype(np.float32)
    d = DMatrix.dense(x, NAN, {"label": y})
    params = dict(BASE, objective="dist:normal")
    booster, _ = train({"params": Params(params), "dtrain": d, "num_boost_round": 10})
    assert booster.vector_leaves and booster.num_outputs == 2
    for fmt in ["binary", "json"]:  # XGBoost documents cannot carry dist:* objectives
        back = Booster.load(booster.save(fmt), fmt)
        np.testing.assert_array_equal(back.predict(d, "margin"), booster.predict(d, "margin"))
    # Under gradient sampling the leaves take the sampled rows' exact pairs,
    # rescaled; the loop's margins stay those of the model (a continued run
    # rebuilds them by walking the saved trees).
    sampled = dict(params, sampling_method="gradient_based", subsample=0.5)
    whole, _ = train({"params": Params(sampled), "dtrain": d, "num_boost_round": 4})
    half, _ = train({"params": Params(sampled), "dtrain": d, "num_boost_round": 2})
    more, _ = train({"params": Params(sampled), "dtrain": d, "num_boost_round": 2, "init_model": half})
    np.testing.assert_array_equal(more.predict(d, "margin"), whole.predict(d, "margin"))
    assert bytes(more.save("json")) == bytes(whole.save("json"))
    with pytest.raises(TarnveldeError,
                       match="invalid parameter `monotone_constraints`: monotone constraints are not supported "
                             "with reduced split gradients"):
        train({"params": Params(dict(params, monotone_constraints=[1, 0, 0, 0])), "dtrain": d,
               "num_boost_round": 2})


def test_process_type_update_refuses_vector_leaf_models():
    first, d, _ = fit("regression", rounds=3)
    with pytest.raises(TarnveldeError, match="cannot refresh vector-leaf trees"):
        train({"params": Params({"process_type": "update", "objective": "reg:squarederror",
                                 "multi_strategy": "multi_output_tree"}),
               "dtrain": d, "num_boost_round": 3, "init_model": first})


@pytest.mark.parametrize("fmt,raw", [("xgboost-json", "json"), ("xgboost-ubjson", "ubj")])
@pytest.mark.parametrize("name", list(CASES))
def test_xgboost_multi_output_model_loads_here(name, fmt, raw):
    x, y = make_set(name, 1500, seed=9)
    params = dict(CASES[name][0], multi_strategy="multi_output_tree", tree_method="hist", max_depth=4)
    peer = xgboost.train(params, xgboost.DMatrix(x, label=y, missing=np.nan), num_boost_round=6)
    ours = Booster.load(bytes(peer.save_raw(raw)), fmt)
    assert ours.vector_leaves and ours.num_trees == 6
    margins = ours.predict(DMatrix.dense(x, NAN, {}), "margin")
    theirs = np.asarray(peer.predict(xgboost.DMatrix(x, missing=np.nan), output_margin=True), np.float32)
    np.testing.assert_allclose(margins, theirs.reshape(margins.shape), rtol=1e-6, atol=1e-6)

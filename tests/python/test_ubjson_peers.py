"""UBJSON documents that the real xgboost writes (`save_raw("ubj")`) load here
and predict xgboost's margins, decode to the same model as xgboost's JSON
text of that booster, and cut or damaged documents fail with the reader's
byte position."""

import numpy as np
import pytest
import xgboost  # the peer: a missing xgboost fails this module, never skips it

from tarnvelde import Booster, DMatrix, ModelFormatError

NAN = float("nan")


def features(n, n_cols, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, n_cols)).astype(np.float32)
    x[rng.random(size=x.shape) < 0.05] = np.nan
    return x


def peer_case(name):
    """(xgboost booster, features, feature types) trained by xgboost itself."""
    x = features(400, 6, seed=3)
    x0, x1 = np.nan_to_num(x[:, 0]), np.nan_to_num(x[:, 1])
    y = (1.5 * x0 - x1 + 0.5 * x0 * x1).astype(np.float32)
    types = None
    params = {"max_depth": 4, "eta": 0.3, "nthread": 1, "seed": 0}
    if name == "squared":
        params["objective"] = "reg:squarederror"
    elif name == "binary":
        params["objective"] = "binary:logistic"
        y = (y > 0).astype(np.float32)
    elif name == "multiclass":
        params.update(objective="multi:softprob", num_class=3)
        y = np.digitize(y, [-1.0, 1.0]).astype(np.float32)
    elif name == "categorical":
        rng = np.random.default_rng(5)
        cat = rng.integers(0, 12, size=len(x))
        x[:, 2] = cat.astype(np.float32)
        effect = rng.normal(size=12).astype(np.float32) * 2
        y = (y + effect[cat]).astype(np.float32)
        types = ["q", "q", "c", "q", "q", "q"]
        params.update(objective="reg:squarederror", max_cat_to_onehot=1)
    elif name == "vector_leaf":
        params.update(objective="reg:squarederror", tree_method="hist", multi_strategy="multi_output_tree")
        y = np.stack([y, -0.5 * y + 1.0], axis=1).astype(np.float32)
    elif name == "parallel":
        params.update(objective="reg:squarederror", num_parallel_tree=3, subsample=0.7)
    dm = xgboost.DMatrix(x, label=y, missing=np.nan, feature_types=types, enable_categorical=types is not None)
    booster = xgboost.train(params, dm, num_boost_round=6)
    return booster, x, types, y


def our_matrix(x, y, types):
    info = {"label": y}
    if types is not None:
        info["categorical"] = [i for i, t in enumerate(types) if t == "c"]
    return DMatrix.dense(x, NAN, info)


CASES = ["squared", "binary", "multiclass", "categorical", "vector_leaf", "parallel"]


@pytest.mark.parametrize("name", CASES)
def test_xgboost_ubjson_loads_and_predicts_its_margins(name):
    peer, x, types, y = peer_case(name)
    ubj = bytes(peer.save_raw("ubj"))
    assert ubj[:1] == b"{"
    theirs = peer.predict(xgboost.DMatrix(x, missing=np.nan, feature_types=types,
                                          enable_categorical=types is not None), output_margin=True)
    d = our_matrix(x, y, types)
    for how in ("xgboost-ubjson", "auto"):
        ours = np.asarray(Booster.load(ubj, how).predict(d, "margin"), np.float32)
        theirs32 = np.asarray(theirs, np.float32).reshape(ours.shape)
        scale = max(1.0, float(np.max(np.abs(ours))))
        np.testing.assert_allclose(ours, theirs32, rtol=1e-6, atol=1e-6 * scale)


@pytest.mark.parametrize("name", CASES)
def test_ubjson_and_json_of_one_booster_decode_to_the_same_model(name):
    peer, _, _, _ = peer_case(name)
    from_ubj = Booster.load(bytes(peer.save_raw("ubj")), "xgboost-ubjson")
    from_json = Booster.load(bytes(peer.save_raw("json")), "xgboost-json")
    assert from_ubj.save("xgboost-json") == from_json.save("xgboost-json")
    assert from_ubj.save("json") == from_json.save("json")


def test_our_ubjson_round_trips_through_xgboost():
    peer, x, types, y = peer_case("squared")
    ours = Booster.load(bytes(peer.save_raw("ubj")), "xgboost-ubjson")
    blob = ours.save("xgboost-ubjson")
    again = xgboost.Booster(model_file=bytearray(blob))
    back = Booster.load(bytes(again.save_raw("ubj")), "xgboost-ubjson")
    assert back.save("xgboost-ubjson") == blob


def test_damaged_xgboost_ubjson_names_the_byte():
    peer, _, _, _ = peer_case("squared")
    ubj = bytes(peer.save_raw("ubj"))
    cut = ubj[: len(ubj) // 2]
    with pytest.raises(ModelFormatError, match=r"^model format error: UBJSON at byte \d+: "):
        Booster.load(cut, "xgboost-ubjson")
    with pytest.raises(ModelFormatError) as e:
        Booster.load(ubj + b"Z", "xgboost-ubjson")
    assert str(e.value) == f"model format error: UBJSON at byte {len(ubj)}: trailing bytes after the top-level value"
    # No-op markers around the document are allowed.
    Booster.load(b"NN" + ubj + b"N", "xgboost-ubjson")

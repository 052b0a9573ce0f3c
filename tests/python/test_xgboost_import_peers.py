"""Models trained and saved by the installed xgboost load here and predict the
same margins.

Every fixture model is trained by xgboost inside the test and saved by it as
JSON and as UBJSON; we load the bytes with the named format and with "auto",
and compare our margins with xgboost's `output_margin=True` over all trees:
the largest difference must stay within 1e-6 relative (to max(1, |margin|)).
Sums of f32 leaf values in tree order usually agree bit for bit; the bit-equal
share is printed with `-s`.

Where xgboost and our reader disagree, the test says so and checks our
behaviour:
- only the gbtree booster is read: gblinear and DART documents are refused;
- `learner.attributes` is not read, so an early-stopped model loads with all
  of its trees (we compare with xgboost over every round, not its best);
- a bare-number `base_score` (older xgboost writes one) is refused; current
  xgboost brackets it, so the case is made by editing a document;
- categorical splits: xgboost writes a filler value (not a threshold) as the
  split condition of a categorical node; it is carried but never used.
"""

import json

import numpy as np
import pytest

import tarnvelde
from tarnvelde import Booster, DMatrix

import xgboost  # a missing peer fails the module: this comparison never skips

RTOL = 1e-6
NAN = float("nan")
FORMATS = [("json", "xgboost-json"), ("ubj", "xgboost-ubjson")]


def rows(seed, n=300, f=6):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, f)).astype(np.float32)
    x[rng.random(size=x.shape) < 0.05] = NAN  # some missing values
    return x


def our_margins(raw, fmt, x):
    model = Booster.load(bytes(raw), fmt)
    return np.asarray(model.predict(DMatrix.dense(x, NAN, {}), "margin"))


def compare(booster, x, dm=None, label=""):
    """Loads both encodings (named and "auto") and compares margins."""
    dm = dm if dm is not None else xgboost.DMatrix(x, missing=NAN)
    want = booster.predict(dm, output_margin=True, iteration_range=(0, booster.num_boosted_rounds()))
    for raw_format, fmt in FORMATS:
        raw = booster.save_raw(raw_format)
        for name in (fmt, "auto"):
            got = our_margins(raw, name, x)
            assert got.shape == want.shape, (label, name)
            diff = np.abs(got.astype(np.float64) - want.astype(np.float64))
            bound = RTOL * np.maximum(1.0, np.abs(want.astype(np.float64)))
            assert np.all(diff <= bound), (label, name, float(diff.max()))
        equal = int(np.sum(got.view(np.uint32) == want.astype(np.float32).view(np.uint32)))
        print(f"{label} {fmt}: {equal}/{want.size} margins bit-equal, largest difference {diff.max():.3g}")


def train(params, dtrain, rounds=8, **kw):
    params = {"tree_method": "hist", "max_depth": 4, "eta": 0.3, "seed": 1, "nthread": 1, **params}
    return xgboost.train(params, dtrain, rounds, **kw)


CASES = {
    "binary:logistic": lambda x: ({"objective": "binary:logistic"}, (x[:, 0] > 0).astype(np.float32)),
    "reg:squarederror": lambda x: ({"objective": "reg:squarederror"}, np.nan_to_num(x[:, 0] * 2 + x[:, 1])),
    "multi:softprob": lambda x: (
        {"objective": "multi:softprob", "num_class": 3},
        (np.nan_to_num(x[:, 0]) > 0).astype(np.float32) + (np.nan_to_num(x[:, 1]) > 0.5),
    ),
    "count:poisson": lambda x: ({"objective": "count:poisson"}, np.floor(np.abs(np.nan_to_num(x[:, 0])) * 3)),
    "reg:quantileerror": lambda x: (
        {"objective": "reg:quantileerror", "quantile_alpha": np.array([0.2, 0.8])},
        np.nan_to_num(x[:, 0] + x[:, 2]),
    ),
    "depthwise": lambda x: (
        {"objective": "reg:squarederror", "grow_policy": "depthwise", "max_depth": 6},
        np.nan_to_num(x[:, 0] * x[:, 1]),
    ),
    "lossguide": lambda x: (
        {"objective": "reg:squarederror", "grow_policy": "lossguide", "max_leaves": 11, "max_depth": 0},
        np.nan_to_num(x[:, 0] * x[:, 1]),
    ),
    "random forest": lambda x: (
        {"objective": "multi:softprob", "num_class": 3, "num_parallel_tree": 3, "subsample": 0.8,
         "colsample_bynode": 0.8},
        (np.nan_to_num(x[:, 0]) > 0).astype(np.float32) + (np.nan_to_num(x[:, 1]) > 0.5),
    ),
}


@pytest.mark.parametrize("name", list(CASES))
def test_trained_models_predict_the_same(name):
    x = rows(7)
    params, y = CASES[name](x)
    booster = train(params, xgboost.DMatrix(x, y.astype(np.float32), missing=NAN))
    compare(booster, rows(8), label=name)


def test_ranking_model():
    x = rows(3)
    rel = np.clip(np.round(np.nan_to_num(x[:, 0]) + 1), 0, 3).astype(np.float32)
    d = xgboost.DMatrix(x, rel, missing=NAN)
    d.set_group([30] * 10)
    compare(train({"objective": "rank:ndcg"}, d), rows(4), label="rank:ndcg")


def test_categorical_model():
    rng = np.random.default_rng(5)
    x = rows(5)
    x[:, 3] = rng.integers(0, 8, size=x.shape[0])
    x[rng.random(size=x.shape[0]) < 0.05, 3] = NAN
    y = ((x[:, 3] % 3 == 0) + np.nan_to_num(x[:, 0]) > 0.5).astype(np.float32)
    types = ["q", "q", "q", "c", "q", "q"]
    d = xgboost.DMatrix(x, y, missing=NAN, feature_types=types, enable_categorical=True)
    booster = train({"objective": "binary:logistic", "max_cat_to_onehot": 1}, d)
    doc = json.loads(booster.save_raw("json"))
    trees = doc["learner"]["gradient_booster"]["model"]["trees"]
    assert any(any(t["split_type"]) for t in trees), "the fixture must hold categorical splits"
    xt = x.copy()
    compare(booster, xt, xgboost.DMatrix(xt, missing=NAN, feature_types=types, enable_categorical=True),
            label="categorical")


def test_early_stopped_model_loads_every_tree():
    x, xv = rows(11), rows(12)
    y, yv = np.nan_to_num(x[:, 0]), np.nan_to_num(xv[:, 0])
    booster = train({"objective": "reg:squarederror", "eta": 0.9}, xgboost.DMatrix(x, y, missing=NAN), 200,
                    evals=[(xgboost.DMatrix(xv, yv, missing=NAN), "valid")], early_stopping_rounds=3,
                    verbose_eval=False)
    assert booster.best_iteration < booster.num_boosted_rounds() - 1
    for raw_format, fmt in FORMATS:
        model = Booster.load(bytes(booster.save_raw(raw_format)), fmt)
        assert model.num_trees == booster.num_boosted_rounds()
    compare(booster, xv, label="early stopping")


def test_byte_order_mark_is_refused_as_xgboost_refuses_it():
    # JSON text starts at its first character: a UTF-8 byte-order mark in
    # front is neither whitespace nor `{`, so "auto" recognises no format
    # and the JSON readers stop at it, as xgboost's own loader does. Without
    # the mark the same document loads and predicts as xgboost does.
    x = rows(13)
    booster = train({"objective": "binary:logistic"}, xgboost.DMatrix(x, (np.nan_to_num(x[:, 0]) > 0), missing=NAN))
    marked = b"\xef\xbb\xbf" + bytes(booster.save_raw("json"))
    with pytest.raises(xgboost.core.XGBoostError):
        xgboost.Booster().load_model(bytearray(marked))
    with pytest.raises(tarnvelde.ModelFormatError) as e:
        Booster.load(marked, "auto")
    assert str(e.value).startswith("unrecognized model format: ")
    for fmt in ("xgboost-json", "json"):
        with pytest.raises(tarnvelde.ModelFormatError) as e:
            Booster.load(marked, fmt)
        assert str(e.value) == "expected value at line 1 column 1"
    want = booster.predict(xgboost.DMatrix(x, missing=NAN), output_margin=True)
    got = our_margins(marked.removeprefix(b"\xef\xbb\xbf"), "auto", x)
    np.testing.assert_allclose(got, want, rtol=RTOL, atol=RTOL)


@pytest.mark.parametrize("booster_name", ["gblinear", "dart"])
def test_other_boosters_are_refused(booster_name):
    x = rows(9)
    d = xgboost.DMatrix(x, np.nan_to_num(x[:, 0]), missing=NAN)
    booster = train({"objective": "reg:squarederror", "booster": booster_name, "rate_drop": 0.3}, d, 4)
    for raw_format, fmt in FORMATS:
        with pytest.raises(tarnvelde.ModelFormatError) as e:
            Booster.load(bytes(booster.save_raw(raw_format)), fmt)
        assert str(e.value) == (f"model format error: unsupported gradient_booster `{booster_name}`: "
                                "only `gbtree` is supported")


def test_bare_number_base_score_is_refused():
    x = rows(2)
    booster = train({"objective": "reg:squarederror"}, xgboost.DMatrix(x, np.nan_to_num(x[:, 0]), missing=NAN), 2)
    doc = json.loads(booster.save_raw("json"))
    param = doc["learner"]["learner_model_param"]
    assert param["base_score"].startswith("[")  # what current xgboost writes
    value = param["base_score"].strip("[]")
    param["base_score"] = value  # the form of older xgboost files
    with pytest.raises(tarnvelde.ModelFormatError) as e:
        Booster.load(json.dumps(doc).encode(), "xgboost-json")
    assert str(e.value) == f"model format error: invalid `base_score` `{value}`"


def test_format_errors_from_edited_documents():
    x = rows(2)
    booster = train({"objective": "multi:softprob", "num_class": 3},
                    xgboost.DMatrix(x, (np.nan_to_num(x[:, 0]) > 0).astype(np.float32), missing=NAN), 2)
    base = json.loads(booster.save_raw("json"))

    def refused(edit):
        doc = json.loads(json.dumps(base))
        edit(doc)
        with pytest.raises(tarnvelde.ModelFormatError) as e:
            Booster.load(json.dumps(doc).encode(), "xgboost-json")
        return str(e.value)

    model = lambda d: d["learner"]["gradient_booster"]["model"]  # noqa: E731
    assert refused(lambda d: model(d)["trees"][1].pop("left_children")) == (
        "model format error: tree 1: model format error: missing `left_children`")
    assert refused(lambda d: model(d).update(tree_info=model(d)["tree_info"][:-1])) == (
        f"model format error: `tree_info` has {len(model(base)['tree_info']) - 1} entries for "
        f"{len(model(base)['trees'])} trees")
    # A crafted num_parallel_tree is refused, never fatal.
    assert refused(lambda d: model(d)["gbtree_model_param"].update(num_parallel_tree="1e300")) == (
        "model format error: invalid `num_parallel_tree`")

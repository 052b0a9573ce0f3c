"""`CompactModel` and the Booster's compact conversions: predictions equal the
Booster's bit for bit, the shape and argument rules, byte round trips, and the
size report."""

import numpy as np
import pytest

from tarnvelde import Booster, CompactModel, DMatrix, ModelFormatError, Params, TarnveldeError, train

NAN = float("nan")

SIZE_KEYS = ["native_bytes", "compact_bytes", "trees", "splits", "leaves", "used_features", "thresholds",
             "leaf_values"]


def matrix(n=400, cols=6, seed=0, label=None):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, cols)).astype(np.float32)
    x[rng.random(size=x.shape) < 0.1] = NAN
    if label is None:
        label = (np.nan_to_num(x[:, 0]) > 0).astype(np.float32)
    return DMatrix.dense(x, NAN, {"label": label})


def fit(params, d, rounds=8):
    booster, _ = train({"params": Params(params), "dtrain": d, "num_boost_round": rounds})
    return booster


@pytest.fixture(scope="module")
def regression():
    return fit({"objective": "reg:squarederror", "max_depth": 4}, matrix())


# Bit-for-bit equality with the Booster: DART models (tree weights) of one
# output, softprob and softmax, at 511 and 512 rows (one piece or two), in
# processes whose pool has 1 and 8 threads.
BIT_FOR_BIT = """
import numpy as np
from tarnvelde import DMatrix, Params, train
rng = np.random.default_rng(5)
x = rng.normal(size=(512, 7)).astype(np.float32)
x[rng.random(size=x.shape) < 0.1] = np.nan
y3 = (np.nan_to_num(x[:, 0]) > 0).astype(np.float32) + (np.nan_to_num(x[:, 1]) > 0.5)
models = {
    "logistic": {"objective": "binary:logistic"},
    "softprob": {"objective": "multi:softprob", "num_class": 3},
    "softmax": {"objective": "multi:softmax", "num_class": 3},
}
for name, p in models.items():
    label = (y3 > 0).astype(np.float32) if name == "logistic" else y3
    d = DMatrix.dense(x, np.nan, {"label": label})
    p = dict(p, booster="dart", rate_drop=0.3, max_depth=4, seed=1)
    booster, _ = train({"params": Params(p), "dtrain": d, "num_boost_round": 12})
    compact = booster.to_compact()
    weighted = len(set(booster.model_info()["tree_weights"])) > 1
    for rows in (511, 512):
        dm = DMatrix.dense(np.ascontiguousarray(x[:rows]), np.nan, {})
        same = []
        for margin, kind in ((False, "value"), (True, "margin")):
            a = compact.predict(dm, margin)
            b = booster.predict(dm, kind)
            same.append(a.dtype == np.float32 and a.shape == b.shape and
                        np.array_equal(a.view(np.uint32), b.view(np.uint32)))
        print(name, rows, weighted, all(same))
"""


@pytest.mark.parametrize("threads", ["1", "8"])
def test_predictions_equal_the_boosters_bit_for_bit(py, threads):
    r = py(BIT_FOR_BIT, env={"TARNVELDE_NUM_THREADS": threads})
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")[:-1]
    assert len(lines) == 6
    for line in lines:
        name, rows, weighted, same = line.split()
        assert weighted == "True", line
        assert same == "True", line


def test_prediction_shapes():
    x_rng = np.random.default_rng(1)
    d = matrix(label=x_rng.integers(0, 3, size=400).astype(np.float32))
    softmax = fit({"objective": "multi:softmax", "num_class": 3, "max_depth": 3}, d, rounds=3).to_compact()
    single = fit({"objective": "reg:squarederror", "max_depth": 3}, d, rounds=3).to_compact()
    assert single.predict(d, True).shape == (400,)
    assert single.predict(d, False).shape == (400,)
    assert softmax.predict(d, True).shape == (400, 3)
    assert softmax.predict(d, False).shape == (400,)
    assert softmax.num_outputs == 3 and softmax.objective == "multi:softmax"


def test_argument_and_matrix_errors(regression):
    compact = regression.to_compact()
    d = matrix()
    with pytest.raises(TypeError):
        compact.predict(np.zeros((2, 6), np.float32), False)
    with pytest.raises(TypeError):
        compact.predict(d, "yes")
    with pytest.raises(TypeError):
        compact.predict(d)
    wide = DMatrix.dense(np.zeros((3, 8), np.float32), NAN, {})
    with pytest.raises(TarnveldeError) as e:
        compact.predict(wide, False)
    assert str(e.value) == "dimension mismatch: prediction feature count (expected 6, got 8)"
    with pytest.raises(TypeError):
        CompactModel()


def test_bytes_round_trip_and_load_rules(regression):
    compact = regression.to_compact()
    blob = compact.save()
    assert isinstance(blob, bytes) and blob[:4] == b"TVTD"
    assert compact.size_bytes == len(blob)
    back = CompactModel.load(blob)
    assert back.save() == blob
    d = matrix()
    np.testing.assert_array_equal(back.predict(d, False), compact.predict(d, False))

    class Blob(bytes):
        pass

    assert CompactModel.load(Blob(blob)).save() == blob
    with pytest.raises(TypeError):
        CompactModel.load(bytearray(blob))
    with pytest.raises(TypeError):
        CompactModel.load(memoryview(blob))
    with pytest.raises(ModelFormatError) as e:
        CompactModel.load(b"TVTX" + blob[4:])
    assert str(e.value) == "model format error: compact model: invalid header"


def test_getters_describe_the_compact_model():
    # Every split tests column 4 of 10.
    rng = np.random.default_rng(2)
    x = rng.normal(size=(300, 10)).astype(np.float32)
    y = (x[:, 4] > 0.3).astype(np.float32)
    booster = fit({"objective": "reg:squarederror", "max_depth": 2, "colsample_bytree": 1.0},
                  DMatrix.dense(x, NAN, {"label": y}), rounds=3)
    compact = booster.to_compact()
    assert compact.used_features == [4]
    assert compact.num_features == 10
    assert compact.num_trees == booster.num_trees == 3
    report = booster.size_report()
    assert compact.num_thresholds == report["thresholds"]
    assert compact.num_leaf_values == report["leaf_values"]
    assert compact.size_bytes == report["compact_bytes"]


def test_size_report_keys_and_native_bytes(regression):
    report = regression.size_report()
    assert list(report) == SIZE_KEYS
    assert all(type(v) is int for v in report.values())
    assert report["native_bytes"] == len(regression.save("binary"))
    assert report["trees"] == regression.num_trees
    assert report["splits"] + report["leaves"] == sum(len(t["left"]) for t in regression.model_info()["trees"])
    assert report["compact_bytes"] < report["native_bytes"]


def test_best_iteration_cuts_the_compact_trees():
    d = matrix(seed=3)
    noise = matrix(seed=4, label=np.random.default_rng(9).integers(0, 2, 400).astype(np.float32))
    booster, _ = train({"params": Params({"objective": "binary:logistic", "max_depth": 3, "eta": 1.0}),
                        "dtrain": d, "num_boost_round": 30, "evals": [(noise, "noise")],
                        "early_stopping_rounds": 2})
    kept = booster.best_iteration + 1
    assert kept < booster.num_trees
    compact = booster.to_compact()
    assert compact.num_trees == kept
    np.testing.assert_array_equal(compact.predict(d, True), booster.predict(d, "margin"))
    assert booster.size_report()["trees"] == kept


def test_models_without_a_compact_encoding_are_refused():
    gblinear = fit({"booster": "gblinear", "objective": "reg:squarederror"}, matrix(), rounds=2)
    expected = ("model format error: compact model: gblinear models have no trees to store; "
                "use the native format")
    for call in (gblinear.to_compact, gblinear.size_report):
        with pytest.raises(ModelFormatError) as e:
            call()
        assert str(e.value) == expected
    with pytest.raises(TypeError):
        gblinear.to_compact(1)


def test_docstrings_and_signatures():
    assert CompactModel.__doc__ == "A tree ensemble in the bit-packed compact layout."
    assert CompactModel.load.__text_signature__ == "(data)"
    assert CompactModel.save.__doc__ == "The serialized model, copied out without the GIL."
    assert CompactModel.predict.__doc__ == "Predictions (`margin`: raw margins), `(rows,)` or `(rows, width)`."
    assert Booster.to_compact.__doc__ == ("This model in the bit-packed compact layout (the trees prediction\n"
                                          "uses by default).")
    assert Booster.size_report.__doc__ == "Native versus compact size and the compact dictionary statistics."
    assert Booster.size_report.__text_signature__ == "($self)"


def test_shrunk_model_predicts_like_the_booster():
    d = matrix(seed=6)
    booster = fit({"objective": "binary:logistic", "max_depth": 3, "model_shrink_rate": 0.5}, d, rounds=6)
    compact = booster.to_compact()
    for margin, kind in ((True, "margin"), (False, "value")):
        a, b = compact.predict(d, margin), booster.predict(d, kind)
        assert np.array_equal(a.view(np.uint32), b.view(np.uint32))
    assert CompactModel.load(compact.save()).save() == compact.save()

"""LightGBM text models written by the installed `lightgbm` load as Boosters
and predict what LightGBM predicts on the same rows."""

import struct

import lightgbm as lgb
import numpy as np
import pytest

import tarnvelde
from tarnvelde import DMatrix, ModelFormatError

NAN = float("nan")

# Trees keep LightGBM's leaf values and thresholds as f32 and add them in
# f32, where LightGBM adds f64 leaves in f64; rows are f32 values, so every
# row takes LightGBM's branches and only the sums differ by rounding.
RTOL = 1e-6


def rows(n=400, d=5, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, d)).astype(np.float32)
    y = x[:, 0] + 0.5 * x[:, 1] ** 2 + rng.normal(scale=0.1, size=n).astype(np.float32)
    return x, y.astype(np.float64)


def train(params, x, y, rounds=5, **dataset):
    p = dict(verbose=-1, num_leaves=8, min_data_in_leaf=5, num_threads=1, deterministic=True, seed=0)
    p.update(params)
    return lgb.train(p, lgb.Dataset(x, y, **dataset), rounds)


def load(text, fmt="lightgbm"):
    return tarnvelde.Booster.load(text.encode(), fmt)


def assert_close(ours, ref, what):
    ours = np.asarray(ours, dtype=np.float64).reshape(ref.shape)
    scale = max(1.0, float(np.max(np.abs(ref))))
    worst = float(np.max(np.abs(ours - ref)))
    assert worst <= RTOL * scale, f"{what}: largest difference {worst} at scale {scale}"


def check_predictions(booster, x, objective, n_outputs, values=True):
    """Loads the model as "lightgbm" and "auto"; margins against raw scores,
    values against LightGBM's transformed predictions."""
    text = booster.model_to_string()
    x = np.ascontiguousarray(x, dtype=np.float32)
    raw = booster.predict(x.astype(np.float64), raw_score=True)
    for fmt in ("lightgbm", "auto"):
        ours = load(text, fmt)
        assert ours.objective == objective
        assert ours.num_outputs == n_outputs
        assert ours.num_features == x.shape[1]
        assert ours.num_trees == booster.num_trees()
        data = DMatrix.dense(x, NAN, {})
        assert_close(ours.predict(data, "margin"), raw, f"{fmt} margins")
        if values:
            assert_close(ours.predict(data, "value"), booster.predict(x.astype(np.float64)), f"{fmt} values")
    return text


X, Y = rows()
YB = (Y > 0.3).astype(np.float64)
Y3 = np.digitize(Y, [-0.5, 0.5]).astype(np.float64)
YPOS = np.abs(Y) + 0.1
GROUPS = np.full(40, 10)
YRANK = np.clip(np.round(Y), 0, 3)

CASES = [
    # (id, params, label, dataset keywords, our objective, outputs)
    ("regression", {"objective": "regression"}, Y, {}, "reg:squarederror", 1),
    ("regression_l1", {"objective": "regression_l1"}, Y, {}, "reg:absoluteerror", 1),
    ("mape", {"objective": "mape"}, Y, {}, "reg:absoluteerror", 1),
    ("fair", {"objective": "fair"}, Y, {}, "reg:squarederror", 1),
    ("huber", {"objective": "huber", "alpha": 1.5}, Y, {}, "reg:pseudohubererror", 1),
    ("quantile", {"objective": "quantile", "alpha": 0.3}, Y, {}, "reg:quantileerror", 1),
    ("poisson", {"objective": "poisson"}, YPOS, {}, "count:poisson", 1),
    ("gamma", {"objective": "gamma"}, YPOS, {}, "reg:gamma", 1),
    ("tweedie", {"objective": "tweedie", "tweedie_variance_power": 1.3}, YPOS, {}, "reg:tweedie", 1),
    ("binary", {"objective": "binary"}, YB, {}, "binary:logistic", 1),
    ("cross_entropy", {"objective": "cross_entropy"}, YB, {}, "reg:logistic", 1),
    ("multiclass", {"objective": "multiclass", "num_class": 3}, Y3, {}, "multi:softprob", 3),
    ("multiclassova", {"objective": "multiclassova", "num_class": 3}, Y3, {}, "binary:logistic", 3),
    ("lambdarank", {"objective": "lambdarank"}, YRANK, {"group": GROUPS}, "rank:ndcg", 1),
    ("rank_xendcg", {"objective": "rank_xendcg"}, YRANK, {"group": GROUPS}, "rank:ndcg", 1),
]


@pytest.mark.parametrize("params,label,dataset,objective,n_outputs",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_objectives_predict_like_lightgbm(params, label, dataset, objective, n_outputs):
    booster = train(params, X, label, **dataset)
    check_predictions(booster, X, objective, n_outputs)


def test_model_parameters_are_carried():
    text = train({"objective": "huber", "alpha": 1.5}, X, Y).model_to_string()
    assert "[alpha: 1.5]" in text
    # The same text without its parameters section falls back to LightGBM's
    # default alpha; both load.
    cut = text[: text.index("parameters:")]
    assert load(text).objective == load(cut).objective == "reg:pseudohubererror"


def test_missing_values_take_lightgbm_branches():
    rng = np.random.default_rng(3)
    x = X.copy()
    x[rng.random(size=x.shape) < 0.25] = NAN
    booster = train({"objective": "binary"}, x, YB)
    text = check_predictions(booster, x, "binary:logistic", 1)
    assert "decision_type=10" in text or "decision_type=8" in text  # NaN missing type was used


def test_categorical_feature():
    rng = np.random.default_rng(4)
    x = X.copy()
    x[:, 2] = rng.integers(0, 60, size=len(x))
    y = np.isin(x[:, 2], [3, 7, 11, 40, 45, 59]) * 2.0 + x[:, 0]
    booster = train({"objective": "regression", "max_cat_to_onehot": 2, "min_data_per_group": 3,
                     "cat_smooth": 1, "cat_l2": 1}, x, y, categorical_feature=[2])
    text = check_predictions(booster, x, "reg:squarederror", 1)
    assert any(line.startswith("num_cat=") and line != "num_cat=0" for line in text.splitlines())
    # Categories the training data never held.
    unseen = x[:50].copy()
    unseen[:, 2] = np.arange(60, 110)
    check_predictions(booster, unseen, "reg:squarederror", 1)


def test_linear_tree():
    booster = train({"objective": "regression", "linear_tree": True}, X, Y)
    text = check_predictions(booster, X, "reg:squarederror", 1)
    assert "is_linear=1" in text and "leaf_coeff=" in text
    # A missing term feature falls back to the plain leaf value.
    x = X[:40].copy()
    x[::2, :] = NAN
    check_predictions(booster, x, "reg:squarederror", 1)


def test_one_leaf_tree():
    booster = train({"objective": "regression"}, X, np.full(len(X), 2.5), rounds=3)
    text = booster.model_to_string()
    # LightGBM writes the checked-only arrays of a leaf-only tree empty.
    assert "num_leaves=1\n" in text and "leaf_weight=\n" in text
    check_predictions(booster, X, "reg:squarederror", 1)
    ours = load(text)
    assert np.all(ours.predict(DMatrix.dense(X, NAN, {}), "margin") == np.float32(2.5))


def test_255_leaves():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(6000, 6)).astype(np.float32)
    y = np.sin(3 * x[:, 0]) + x[:, 1] * x[:, 2] + rng.normal(scale=0.05, size=len(x))
    booster = train({"objective": "regression", "num_leaves": 255, "min_data_in_leaf": 2}, x, y, rounds=3)
    text = check_predictions(booster, x, "reg:squarederror", 1)
    assert "num_leaves=255\n" in text


F32 = struct.Struct("<f")


def f32(v):
    return F32.unpack(F32.pack(v))[0]


def zero_split_refusal(text):
    """The refusal our reader must give for the first zero_as_missing split
    whose rule no threshold expresses, or None."""
    z = struct.unpack("<f", struct.pack("<I", 0x0554AD2E))[0]
    z_above = struct.unpack("<f", struct.pack("<I", 0x0554AD2F))[0]
    tree = None
    fields = {}
    blocks = []
    for line in text.splitlines():
        if line.startswith("Tree="):
            tree = int(line[5:])
            fields = {}
            blocks.append((tree, fields))
        elif tree is not None and "=" in line:
            k, v = line.split("=", 1)
            fields[k] = v
        if line == "end of trees":
            break
    for t, f in blocks:
        if f["num_leaves"] == "1":
            continue
        for i, (thr, d) in enumerate(zip(f["threshold"].split(), f["decision_type"].split())):
            d = int(d)
            if d & 1 or (d >> 2) & 3 != 1:
                continue
            t64 = float(thr)
            c = f32(t64) if abs(t64) < 3.4e38 else float("inf")
            if not c > t64:
                c = np.nextafter(np.float32(c), np.float32(np.inf))
            left = bool(d & 2)
            if (left and c < -z) or (not left and c > z_above):
                return t, i, t64, "left" if left else "right"
    return None


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_zero_as_missing(seed):
    rng = np.random.default_rng(10 + seed)
    if seed == 0:
        # Positive features whose zeros behave like their smallest values:
        # LightGBM sends them left of positive thresholds.
        x = rng.uniform(0.5, 2.0, size=(500, 3)).astype(np.float32)
        x[rng.random(size=x.shape) < 0.3] = 0.0
        y = x.sum(axis=1)
    else:
        x = rng.normal(size=(500, 3)).astype(np.float32)
        x[rng.random(size=x.shape) < 0.3] = 0.0
        y = x[:, 0] - x[:, 1] + rng.normal(scale=0.1, size=500)
    booster = train({"objective": "regression", "zero_as_missing": True}, x, y)
    text = booster.model_to_string()
    expected = zero_split_refusal(text)
    if expected is None:
        # Splits of missing type zero, sending zeros left (6) or right (4).
        assert any(int(d) >> 2 & 3 == 1 for line in text.splitlines() if line.startswith("decision_type=")
                   for d in line[len("decision_type="):].split())
        probe = np.array([[0.0, 0.0, 0.0], [f32(1e-35), -f32(1e-35), NAN], [-f32(1e-35), NAN, 1.0]],
                         dtype=np.float32)
        check_predictions(booster, np.vstack([x, probe]), "reg:squarederror", 1)
        return
    t, i, threshold, side = expected
    with pytest.raises(ModelFormatError) as e:
        load(text)
    message = str(e.value)
    prefix = f"model format error: LightGBM model: tree {t}: node {i}: zero_as_missing split at "
    suffix = (f" sends zeros {side} while values on both sides of zero go the other way, "
              "which a threshold cannot express")
    assert message.startswith(prefix) and message.endswith(suffix), message
    assert float(message[len(prefix):-len(suffix)]) == threshold


REFUSED = [
    ("cross_entropy_lambda", {"objective": "cross_entropy_lambda"}, YB,
     "objective `cross_entropy_lambda` predicts `log(1 + exp(x))`, a transform no tarnvelde objective applies"),
    ("reg_sqrt", {"objective": "regression", "reg_sqrt": True}, Y,
     "objective `regression sqrt` uses `reg_sqrt`, whose transform `sign(x) * x^2` no tarnvelde objective applies"),
    ("random_forest", {"objective": "regression", "boosting": "rf", "bagging_fraction": 0.5, "bagging_freq": 1}, Y,
     "`average_output` (random forest, `boosting=rf`) models are not supported: LightGBM averages their trees in "
     "predictions but sums them in raw scores and SHAP values, which no single margin can express"),
]


@pytest.mark.parametrize("params,label,message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_models(params, label, message):
    text = train(params, X, label).model_to_string()
    for fmt in ("lightgbm", "auto"):
        with pytest.raises(ModelFormatError) as e:
            load(text, fmt)
        assert str(e.value) == "model format error: LightGBM model: " + message


def test_custom_objective_is_refused():
    def l2(preds, data):
        return preds - data.get_label(), np.ones_like(preds)

    booster = train({"objective": l2}, X, Y)
    with pytest.raises(ModelFormatError) as e:
        load(booster.model_to_string())
    assert str(e.value) == ("model format error: LightGBM model: the model has no objective (trained with a custom "
                            "objective); tarnvelde cannot tell its prediction transform")


def test_crlf_copy_names_the_line_ends():
    text = train({"objective": "regression"}, X, Y).model_to_string()
    with pytest.raises(ModelFormatError) as e:
        load(text.replace("\n", "\r\n"))
    assert str(e.value).endswith(" (the file has CRLF line ends; LightGBM writes LF)")

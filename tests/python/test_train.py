"""`train(request)` and the `Booster` it returns: fitting, the Python
callbacks (round hook, custom metric, custom objective), early stopping,
value and margin predictions, the request's errors, Ctrl-C during training,
and a comparison with xgboost trained the same way."""

import _thread
import math
import os

import numpy as np
import pytest

import tarnvelde
from tarnvelde import Booster, DMatrix, Params, TarnveldeError, train

try:
    import xgboost
except ImportError:  # checked by the `xgb` fixture: the comparison never skips
    xgboost = None

NAN = float("nan")


def regression(n=400, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5)).astype(np.float32)
    y = (2.0 * x[:, 0] - x[:, 1] + 0.5 * x[:, 2] * x[:, 3] + 0.1 * rng.normal(size=n)).astype(np.float32)
    return x, y


def binary(n=400, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4)).astype(np.float32)
    y = (x[:, 0] + 0.5 * x[:, 1] > 0.2).astype(np.float32)
    return x, y


def dmatrix(x, y):
    return DMatrix.dense(x, NAN, {"label": y})


# The regression set most tests train on (module level, so that tables of
# cases can hold it).
REG_X, REG_Y = regression()
REG = dmatrix(REG_X, REG_Y)


@pytest.fixture(scope="module")
def reg():
    return REG, REG_Y


@pytest.fixture(scope="module")
def xgb():
    if xgboost is None:
        pytest.fail("xgboost is not installed in this environment; the peer comparison needs it")
    return xgboost


def rmse(a, b):
    return float(np.sqrt(np.mean((np.asarray(a, np.float64) - b) ** 2)))


def logloss(p, y):
    p = np.clip(np.asarray(p, np.float64), 1e-7, 1 - 1e-7)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


def test_regression_fit_getters_and_predictions(reg):
    d, y = reg
    booster, best = train({"params": Params({"max_depth": 3, "eta": 0.3}), "dtrain": d, "num_boost_round": 20})
    assert isinstance(booster, Booster) and best is None
    assert (booster.num_trees, booster.num_boosted_rounds, booster.num_outputs) == (20, 20, 1)
    assert (booster.num_features, booster.num_targets, booster.num_parallel_tree) == (5, 1, 1)
    assert booster.objective == "reg:squarederror"
    assert booster.best_iteration is None and booster.vector_leaves is False
    assert booster.prediction_width == 1
    [intercept] = booster.base_margins
    assert isinstance(intercept, float)

    pred = booster.predict(d, "value")
    assert pred.dtype == np.float32 and pred.shape == (400,) and pred.flags["C_CONTIGUOUS"]
    assert pred.flags["WRITEABLE"] and not pred.flags["OWNDATA"]  # the core's buffer, not a copy
    assert rmse(pred, y) < 0.5 * rmse(np.full_like(y, intercept), y)
    # squared error has no transform: values are margins
    np.testing.assert_array_equal(pred, booster.predict(d, "margin"))


def test_binary_value_is_sigmoid_of_margin_and_iteration_range():
    x, y = binary()
    d = dmatrix(x, y)
    params = Params({"objective": "binary:logistic", "max_depth": 3, "eta": 0.3})
    booster, _ = train({"params": params, "dtrain": d, "num_boost_round": 10})
    margin = booster.predict(d, "margin")
    value = booster.predict(data=d, kind="value")
    np.testing.assert_allclose(value, 1.0 / (1.0 + np.exp(-margin.astype(np.float64))), rtol=1e-5, atol=1e-6)
    [intercept] = booster.base_margins
    base_p = 1.0 / (1.0 + math.exp(-intercept))
    assert logloss(value, y) < 0.6 * logloss(np.full_like(y, base_p), y)

    # Rounds 0..5 of the model are the model trained for 5 rounds; (0, 0)
    # means every round, like no range when there is no best iteration.
    five, _ = train({"params": params, "dtrain": d, "num_boost_round": 5})
    np.testing.assert_array_equal(booster.predict(d, "margin", (0, 5)), five.predict(d, "margin"))
    np.testing.assert_array_equal(booster.predict(d, "margin", iteration_range=(0, 0)), margin)
    later = booster.predict(d, "margin", (5, 10))
    np.testing.assert_allclose(later + five.predict(d, "margin") - intercept, margin, rtol=1e-5, atol=1e-5)
    with pytest.raises(TarnveldeError):
        booster.predict(d, "margin", (0, 11))


def test_on_round_arguments_and_truthy_stop(reg):
    d, _ = reg
    x2, y2 = regression(100, seed=5)
    valid = dmatrix(x2, y2)
    seen = []

    def on_round(iteration, results):
        seen.append((iteration, results))
        return [1] if iteration == 4 else None  # any truthy value stops

    params = Params({"max_depth": 3, "eval_metric": ["rmse", "mae"]})
    booster, _ = train(
        {"params": params, "dtrain": d, "num_boost_round": 50,
         "evals": [(d, "train"), (valid, "valid")], "on_round": on_round}
    )
    assert [i for i, _ in seen] == [0, 1, 2, 3, 4] and booster.num_boosted_rounds == 5
    names = [(s, m) for s, m, _ in seen[0][1]]
    assert names == [("train", "rmse"), ("train", "mae"), ("valid", "rmse"), ("valid", "mae")]
    assert all(isinstance(v, float) for _, _, v in seen[0][1])
    assert seen[4][1][0][2] < seen[0][1][0][2]  # training rmse goes down

    # Without evaluation sets every round gets an empty list.
    seen.clear()
    train({"params": params, "dtrain": d, "num_boost_round": 3, "on_round": on_round})
    assert seen == [(0, []), (1, []), (2, [])]


def test_early_stopping_sets_best_iteration_and_score():
    x, y = regression(300, seed=2)
    xv, yv = regression(150, seed=3)
    d, valid = dmatrix(x, y), dmatrix(xv, yv)
    scores = []
    booster, best = train(
        {"params": Params({"max_depth": 6, "eta": 0.5}), "dtrain": d, "num_boost_round": 500,
         "evals": [(valid, "valid")], "early_stopping_rounds": 5,
         "on_round": lambda i, r: scores.append(r[0][2])}
    )
    assert isinstance(best, float) and len(scores) < 500
    assert booster.best_iteration == int(np.argmin(scores))
    assert best == min(scores)
    # The default range stops at the best iteration.
    assert rmse(booster.predict(valid, "value"), yv) == pytest.approx(best, rel=1e-5)


def test_custom_metric_and_objective(reg):
    d, y = reg
    calls = []

    def mae(preds, labels, weights):
        calls.append((preds.shape, labels.shape, weights))
        return float(np.mean(np.abs(preds - labels)))

    def squared(preds):
        return (preds - y).astype(np.float32), np.ones_like(preds)

    params = Params({"max_depth": 3})
    seen = []
    booster, best = train(
        {"params": params, "dtrain": d, "num_boost_round": 8, "evals": [(d, "train")], "obj": squared,
         "custom_metric": {"function": mae, "name": "my_mae", "maximize": np.bool_(False)},
         "early_stopping_rounds": 20, "on_round": lambda i, r: seen.append(r)}
    )
    assert booster.objective == "custom" and params.to_dict()["objective"] == "reg:squarederror"
    assert [m for _, m, _ in seen[0]] == ["rmse", "my_mae"]  # rmse: a custom objective's default
    assert calls[0] == ((400,), (400,), None) and len(calls) == 8
    assert best == seen[-1][1][2] == min(r[1][2] for r in seen)
    assert rmse(booster.predict(d, "value"), y) < 0.5 * float(np.std(y))


@pytest.mark.parametrize("workers", [1, 2, 8])
def test_custom_objective_sees_the_margins_of_the_trees_so_far(workers):
    # The training margins a round starts from (updated from the trees'
    # leaf rows, two final leaves at a time through their split) are bit for
    # bit what predicting with the trees so far gives: missing values on
    # both default sides, a categorical feature, every tree at full depth.
    rng = np.random.default_rng(7)
    n = 6000
    x = rng.integers(0, 60, size=(n, 5)).astype(np.float32)
    x[:, 1] = rng.integers(0, 9, size=n)
    x[rng.random((n, 5)) < 0.15] = NAN
    y = (np.nan_to_num(x[:, 0]) * 0.05 - np.isnan(x[:, 2]) + (x[:, 1] % 3 == 0) + rng.normal(size=n)).astype(np.float32)
    d = DMatrix.dense(x, NAN, {"label": y, "categorical": [1]})
    seen = []

    def squared(preds):
        seen.append(np.array(preds, dtype=np.float32, copy=True))
        return (preds - y).astype(np.float32), np.ones_like(preds)

    params = Params({"tree_method": "hist", "max_depth": 6, "eta": 0.5, "nthread": workers})
    booster, _ = train({"params": params, "dtrain": d, "num_boost_round": 6, "obj": squared})
    assert len(seen) == 6
    for t in range(1, 6):
        assert booster.predict(d, "margin", (0, t)).astype(np.float32).tobytes() == seen[t].tobytes(), t
    # The trees hold what the case is about.
    trees = booster.model_info()["trees"]
    splits = [(c, dl) for t in trees for left, c, dl in zip(t["left"], t["categorical"], t["default_left"])
              if left != -1]
    assert sum(len(t["left"]) for t in trees) > 6 * 100
    assert any(c for c, _ in splits) and {bool(dl) for _, dl in splits} == {False, True}


def raising(exc):
    def f(*args):
        raise exc
    return f


@pytest.mark.parametrize(
    "key, value, exc, match",
    [
        ("on_round", raising(ValueError("from on_round")), ValueError, "from on_round"),
        ("on_round", lambda i, r: (_ for _ in ()).throw(LookupError("late")) if i == 2 else None,
         LookupError, "late"),
        ("custom_metric", {"function": raising(ZeroDivisionError("from metric")), "name": "m", "maximize": True},
         ZeroDivisionError, "from metric"),
        ("custom_metric", {"function": lambda p, l, w: "not a float", "name": "m", "maximize": True},
         TypeError, None),
        ("obj", raising(RuntimeError("from obj")), RuntimeError, "from obj"),
        ("obj", lambda p: (np.zeros(399, np.float32), np.ones(400, np.float32)), TarnveldeError,
         "the custom objective returned 399 gradients and 400 hessians for 400 predictions"),
        ("obj", lambda p: (np.zeros(400), np.ones(400)), TypeError, None),
        ("obj", lambda p: (np.zeros(800, np.float32)[::2], np.ones(400, np.float32)), TypeError,
         "grad must be a C-contiguous array"),
    ],
)
def test_callback_exception_is_raised_after_training(reg, key, value, exc, match):
    d, _ = reg
    rounds = []
    request = {"params": Params({"max_depth": 2}), "dtrain": d, "num_boost_round": 30, "evals": [(d, "train")],
               "on_round": lambda i, r: rounds.append(i)}
    request[key] = value
    with pytest.raises(exc, match=match):
        train(request)
    if key != "on_round":
        # The held exception stops the first round's hook before Python.
        assert rounds == []


@pytest.mark.parametrize(
    "params, outputs, which, index, value, text",
    [
        ({}, None, "grad", 0, NAN, "invalid gradients: the custom objective returned NaN as the gradient of row 0"),
        ({}, None, "hess", 399, NAN, "invalid hessians: the custom objective returned NaN as the hessian of row 399"),
        ({}, None, "grad", 17, -np.inf,
         "invalid gradients: the custom objective returned -inf as the gradient of row 17"),
        ({}, 2, "hess", 7, np.inf,
         "invalid hessians: the custom objective returned inf as the hessian of row 3, output 1"),
        ({"booster": "ebm", "ebm_interactions": 2, "max_depth": 2}, None, "grad", 5, NAN,
         "invalid gradients: the custom objective returned NaN as the gradient of row 5"),
        ({"booster": "gblinear"}, None, "hess", 9, np.inf,
         "invalid hessians: the custom objective returned inf as the hessian of row 9"),
    ],
)
def test_non_finite_objective_values_are_refused(reg, params, outputs, which, index, value, text):
    # A non-finite value would give a model of zero leaves (gradient) or an
    # invalid model (hessian); the first one is named, the rest ignored.
    d, y = reg
    calls = []

    def obj(preds):
        calls.append(preds.shape)
        g = (preds.reshape(-1) - np.repeat(y, preds.size // y.size)).astype(np.float32)
        h = np.ones_like(g)
        if len(calls) == 3:
            (g if which == "grad" else h)[index] = value
            (g if which == "grad" else h)[index + 1:] = NAN
        return g, h

    request = {"params": Params(params or {"max_depth": 2}), "dtrain": d, "num_boost_round": 30, "obj": obj}
    if outputs is not None:
        request["outputs"] = outputs
    with pytest.raises(tarnvelde.InvalidDataError) as info:
        train(request)
    assert str(info.value) == text + "; gradients and hessians must be finite"
    assert len(calls) == 3  # training stopped at the refused round


def field_error(info, request, key):
    assert info.type is TypeError and str(info.value) == f"failed to extract field {request}.{key}"
    assert "while processing 'request'" in getattr(info.value, "__notes__", [])
    return info.value.__cause__


@pytest.mark.parametrize(
    "change, key, cause_type, cause_text",
    [
        ({"params": 3}, "params", TypeError, "'int' object is not an instance of 'Params'"),
        ({"params": None}, "params", TypeError, "'None' is not an instance of 'Params'"),
        ({"dtrain": "x"}, "dtrain", TypeError, "'str' object is not an instance of 'DMatrix'"),
        ({"num_boost_round": -1}, "num_boost_round", OverflowError, None),
        ({"num_boost_round": 10.0}, "num_boost_round", TypeError, None),
        ({"num_boost_round": 2**64}, "num_boost_round", OverflowError, None),
        ({"evals": None}, "evals", TypeError, "'None' is not an instance of 'Sequence'"),
        ({"evals": "abc"}, "evals", TypeError, "Can't extract `str` to `Vec`"),
        ({"evals": [[None, "a"]]}, "evals", TypeError, "'list' object is not an instance of 'tuple'"),
        ({"evals": [(None, "a", "b")]}, "evals", ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ({"evals": [(1, "a")]}, "evals", TypeError, "'int' object is not an instance of 'DMatrix'"),
        ({"evals": [(REG, 7)]}, "evals", TypeError, "'int' object is not an instance of 'str'"),
        ({"early_stopping_rounds": -2}, "early_stopping_rounds", OverflowError, None),
        ({"init_model": 1}, "init_model", TypeError, "'int' object is not an instance of 'Booster'"),
        ({"outputs": -1}, "outputs", OverflowError, None),
        ({"custom_metric": {"function": len, "name": "m"}}, "custom_metric", KeyError, "'maximize'"),
        ({"custom_metric": 5}, "custom_metric", TypeError, None),
    ],
)
def test_request_field_errors(reg, change, key, cause_type, cause_text):
    d, _ = reg
    request = {"params": Params({}), "dtrain": d, "num_boost_round": 2}
    request.update(change)
    with pytest.raises(TypeError) as info:
        train(request)
    cause = field_error(info, "TrainRequest", key)
    assert type(cause) is cause_type
    if cause_text is not None:
        assert str(cause) == cause_text


def test_request_other_errors(reg):
    d, _ = reg
    # A missing required key is the lookup's own error; keys after the first
    # failure are not looked at.
    with pytest.raises(KeyError) as info:
        train({"params": Params({}), "num_boost_round": 1})
    assert info.value.args == ("dtrain",) and "while processing 'request'" in info.value.__notes__
    with pytest.raises(TypeError, match="TrainRequest.params"):
        train({"params": 1})
    # A nested MetricRequest error is the cause of the TrainRequest one.
    with pytest.raises(TypeError) as info:
        train({"params": Params({}), "dtrain": d, "num_boost_round": 1,
               "custom_metric": {"function": len, "name": "m", "maximize": 1}})
    inner = field_error(info, "TrainRequest", "custom_metric")
    assert str(inner) == "failed to extract field MetricRequest.maximize"
    assert str(inner.__cause__) == "'int' object is not an instance of 'bool'"
    with pytest.raises(TarnveldeError) as info:
        train({"params": Params({}), "dtrain": d, "num_boost_round": 1, "early_stopping_rounds": 0})
    assert str(info.value) == "invalid parameter `early_stopping_rounds`: must be greater than zero"
    # A NumPy integer is an index; None for an optional key is its absence.
    booster, best = train({"params": Params({}), "dtrain": d, "num_boost_round": np.int64(2),
                           "early_stopping_rounds": None, "outputs": 4, "on_round": None})
    assert booster.num_trees == 2 and best is None
    # The core's own refusal comes through with its text.
    with pytest.raises(TarnveldeError, match="early_stopping_rounds"):
        train({"params": Params({}), "dtrain": d, "num_boost_round": 2, "early_stopping_rounds": 2})


def test_predict_argument_errors(reg):
    d, _ = reg
    booster, _ = train({"params": Params({}), "dtrain": d, "num_boost_round": 2})
    with pytest.raises(ValueError) as info:
        booster.predict(d, "Value\n\"x\"")
    assert str(info.value) == 'unknown prediction kind "Value\\n\\"x\\""'
    with pytest.raises(TypeError, match="not an instance of 'DMatrix'"):
        booster.predict("x", "value")
    with pytest.raises(ValueError, match="expected tuple of length 2"):
        booster.predict(d, "value", (0, 1, 2))
    with pytest.raises(OverflowError):
        booster.predict(d, "value", (-1, 2))
    x, _ = regression(10)
    narrow = DMatrix.dense(x[:, :3].copy(), NAN, {})
    with pytest.raises(TarnveldeError, match="prediction feature count"):
        booster.predict(narrow, "value")
    with pytest.raises(TypeError):
        Booster()


def test_init_model_continues_training(reg):
    d, y = reg
    params = Params({"max_depth": 3})
    first, _ = train({"params": params, "dtrain": d, "num_boost_round": 4})
    more, _ = train({"params": params, "dtrain": d, "num_boost_round": 6, "init_model": first})
    assert (first.num_trees, more.num_trees) == (4, 10)
    np.testing.assert_array_equal(more.predict(d, "margin", (0, 4)), first.predict(d, "margin"))
    assert rmse(more.predict(d, "value"), y) < rmse(first.predict(d, "value"), y)


def test_keyboard_interrupt_stops_at_round_boundary(reg, ctrl_c):
    d, _ = reg
    rounds = []

    def on_round(iteration, results):
        rounds.append(iteration)
        if iteration == 2:
            _thread.interrupt_main()  # Ctrl-C for the thread polling in `train`

    with pytest.raises(KeyboardInterrupt):
        train({"params": Params({"max_depth": 2}), "dtrain": d, "num_boost_round": 100000, "on_round": on_round})
    assert 3 <= len(rounds) < 100000 and rounds == list(range(len(rounds)))


def test_train_from_inside_a_callback_runs_inline(reg):
    d, _ = reg
    inner = []

    def on_round(iteration, results):
        if iteration == 0:
            b, _ = train({"params": Params({}), "dtrain": d, "num_boost_round": 2})
            inner.append(b.num_trees)
        return iteration == 1

    booster, _ = train({"params": Params({}), "dtrain": d, "num_boost_round": 10, "on_round": on_round})
    assert inner == [2] and booster.num_trees == 2


def test_held_out_rmse_in_xgboost_range(xgb):
    x, y = regression(2000, seed=7)
    xt, yt = regression(1000, seed=8)
    settings = {"max_depth": 4, "eta": 0.1, "lambda": 1.0, "min_child_weight": 1.0, "objective": "reg:squarederror"}
    ours, _ = train({"params": Params(settings), "dtrain": dmatrix(x, y), "num_boost_round": 150})
    ours_rmse = rmse(ours.predict(dmatrix(xt, yt), "value"), yt)
    peer = xgb.train(dict(settings, tree_method="hist", nthread=1), xgb.DMatrix(x, label=y), num_boost_round=150)
    peer_rmse = rmse(peer.predict(xgb.DMatrix(xt)), yt)
    baseline = float(np.std(yt))
    assert ours_rmse < 0.3 * baseline and peer_rmse < 0.3 * baseline
    assert 0.75 < ours_rmse / peer_rmse < 1.33, (ours_rmse, peer_rmse)


def test_feature_importance_relations():
    x, y = regression(300, seed=4)
    x = np.hstack([x, np.ones((300, 1), np.float32)])  # a constant column is never split on
    booster, _ = train({"params": Params({"max_depth": 1}), "dtrain": dmatrix(x, y), "num_boost_round": 10})
    scores = {t: booster.feature_importance(t) for t in ("weight", "gain", "total_gain", "cover", "total_cover")}
    used = list(scores["weight"])
    assert used == sorted(used) and 0 in used and 5 not in used
    assert all(list(s) == used for s in scores.values())
    assert sum(scores["weight"].values()) == 10  # one split per stump
    for f in used:
        n = scores["weight"][f]
        assert scores["gain"][f] == pytest.approx(scores["total_gain"][f] / n)
        assert scores["cover"][f] == pytest.approx(scores["total_cover"][f] / n)
    with pytest.raises(ValueError) as info:
        booster.feature_importance(importance_type="Gain")
    assert str(info.value) == (
        'unknown importance_type "Gain"; expected "weight", "gain", "total_gain", "cover" or "total_cover"'
    )


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_training_in_a_forked_child_gives_the_parents_model():
    # The child builds a fresh pool after the fork and must finish with the
    # model the parent trained.
    rng = np.random.default_rng(0)
    x = rng.standard_normal((2000, 5)).astype(np.float32)
    y = (x[:, 0] + x[:, 1] ** 2).astype(np.float32)
    d = DMatrix.dense(x, NAN, {"label": y})
    params = Params({"max_depth": 4})
    parent, _ = train({"params": params, "dtrain": d, "num_boost_round": 10})
    expected = parent.predict(d, "value")
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            child, _ = train({"params": params, "dtrain": d, "num_boost_round": 10})
            code = 0 if np.array_equal(child.predict(d, "value"), expected) else 4
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


class _FailingRequest(dict):
    """A request whose lookup of one optional key raises instead of KeyError."""

    def __init__(self, base, key, error):
        super().__init__(base)
        self._key, self._error = key, error

    def __getitem__(self, key):
        if key == self._key:
            raise self._error
        return super().__getitem__(key)


@pytest.mark.parametrize("key", ["evals", "early_stopping_rounds", "init_model", "obj", "custom_metric", "on_round"])
@pytest.mark.parametrize("error", [RuntimeError("lookup broke"), KeyboardInterrupt()])
def test_optional_key_lookups_only_treat_a_missing_key_as_absent(key, error):
    x = np.arange(40, dtype=np.float32).reshape(20, 2)
    d = DMatrix.dense(x, NAN, {"label": x[:, 0].copy()})
    request = _FailingRequest({"params": Params({}), "dtrain": d, "num_boost_round": 1}, key, error)
    with pytest.raises(type(error)):
        train(request)


def test_prediction_shapes_by_objective_and_custom_outputs():
    rng = np.random.default_rng(3)
    x = rng.standard_normal((60, 3)).astype(np.float32)
    classes = rng.integers(0, 3, 60).astype(np.float32)
    d = DMatrix.dense(x, NAN, {"label": classes})
    cases = [
        ({"objective": "reg:squarederror"}, (60,), (60,)),
        ({"objective": "multi:softprob", "num_class": 3}, (60, 3), (60, 3)),
        ({"objective": "multi:softmax", "num_class": 3}, (60,), (60, 3)),
    ]
    for params, value_shape, margin_shape in cases:
        booster, _ = train({"params": Params(params), "dtrain": d, "num_boost_round": 3})
        assert booster.predict(d, "value").shape == value_shape, params
        assert booster.predict(d, "margin").shape == margin_shape, params
    softmax, _ = train({"params": Params(cases[2][0]), "dtrain": d, "num_boost_round": 3})
    assert set(np.unique(softmax.predict(d, "value"))) <= {0.0, 1.0, 2.0}

    # A custom objective with three outputs per row.
    def three(preds):
        assert preds.shape == (60, 3)
        return np.ascontiguousarray(preds, np.float32).ravel(), np.ones(180, np.float32)

    booster, _ = train({"params": Params({}), "dtrain": d, "num_boost_round": 2, "obj": three, "outputs": 3})
    assert booster.predict(d, "margin").shape == (60, 3)


def test_a_custom_metric_score_is_recorded_as_returned():
    x = np.arange(40, dtype=np.float32).reshape(20, 2)
    d = DMatrix.dense(x, NAN, {"label": x[:, 0].copy()})
    seen = []
    _, best = train({"params": Params({}), "dtrain": d, "num_boost_round": 3, "evals": [(d, "train")],
                     "custom_metric": {"function": lambda p, l, w: -1.0, "name": "neg", "maximize": False},
                     "early_stopping_rounds": 5, "on_round": lambda i, r: seen.append(r)})
    assert all(r[-1] == ("train", "neg", -1.0) for r in seen)
    assert best == -1.0


@pytest.mark.parametrize("env, expected", [({}, 2 << 20), ({"TARNVELDE_MIN_STACK": "8388608"}, 8 << 20),
                                           ({"TARNVELDE_MIN_STACK": "+8388608"}, 8 << 20),
                                           ({"TARNVELDE_MIN_STACK": "8 MiB"}, 2 << 20)])
def test_training_thread_stack_size(py, env, expected):
    out = py("""
        import numpy as np, tarnvelde
        from tarnvelde import _tarnvelde as m
        x = np.arange(40, dtype=np.float32).reshape(20, 2)
        d = tarnvelde.DMatrix.dense(x, float("nan"), {"label": x[:, 0].copy()})
        assert m._test_training_stack() == 0
        tarnvelde.train({"params": tarnvelde.Params({}), "dtrain": d, "num_boost_round": 1})
        print(m._test_training_stack())
    """, env=env)
    assert out.returncode == 0, out.stderr
    assert int(out.stdout) == expected

"""Argument refusals keep the conversion's own exception class and message,
and name the argument through the exception's note "while processing
'{name}'": every argument of the data, parameter and training entries, the
online classes and `train_with_budget`, the model classes, and the inference,
EBM, encoder and generative classes. No class of the module accepts
subclasses."""

import types

import numpy as np
import pytest

import tarnvelde._tarnvelde as m
from tarnvelde import DMatrix, Params, TarnveldeError

NAN = float("nan")


@pytest.fixture(scope="module")
def f():
    """One small instance of every class whose methods the tables call."""
    rng = np.random.default_rng(0)
    x = rng.normal(size=(200, 3)).astype(np.float32)
    y = (x[:, 0] > 0).astype(np.float32)
    d = DMatrix.dense(x, NAN, {"label": y})
    p = Params({"max_depth": 2})
    ns = types.SimpleNamespace(x=x, d=d, p=p, rows=DMatrix.dense(x[:2], NAN, {}), exact=m.OnlineParams.exact())
    ns.csr = (np.array([0, 1], np.int64), np.array([0], np.int64), np.array([1.0], np.float32))

    def fit(params):
        return m.train({"params": Params(dict(max_depth=2, **params)), "dtrain": d, "num_boost_round": 3})[0]

    ns.b = fit({"objective": "binary:logistic"})
    ns.dist = fit({"objective": "dist:normal"})
    ns.ebm = fit({"booster": "ebm", "ebm_boulevard": True, "eta": 0.5})
    ns.boulevard = fit({"booster": "boulevard", "eta": 0.8, "subsample": 0.8})
    ns.compact = ns.b.to_compact()
    ns.gpu = ns.b.to_gpu(None)
    ns.dists = ns.dist.predict_distribution(d)
    ns.split = m.SplitConformal.calibrate(ns.b, d, 0.1)
    ns.cqr = m.ConformalizedQuantile.calibrate((ns.b, ns.b), d, 0.1)
    ns.online = m.OnlineModel.train(p, d, 2, ns.exact)
    ns.bi = m.BoulevardInference.fit(ns.boulevard, d, None, None, None, 0)
    ns.ei = m.EbmInference.fit(ns.ebm, d, None, None, 50, 0)
    ns.shape = m.shape_functions(ns.ebm)[1][0]
    ns.forest_request = {"method": '"flow"', "n_t": 3, "duplicate_k": 2, "column_kinds": None, "training": p,
                         "num_boost_round": 2, "seed": 1}
    ns.fp = m.ForestParams(ns.forest_request)
    table = DMatrix.dense(x[:30], NAN, {})
    ns.forest = m.ForestModel.fit(ns.fp, table)
    ns.forest_diffusion = m.ForestModel.fit(
        m.ForestParams(dict(ns.forest_request, method='{"diffusion": {"beta_min": 0.1, "beta_max": 8}}')), table)
    r = m.DiffusionParams.preset("treeffuser")
    r.update(training=p, n_repeats=2, num_boost_round=2, n_steps=2, early_stopping=None)
    ns.diffusion_request = r
    ns.dp = m.DiffusionParams(r)
    ns.dm = m.DiffusionModel.fit(ns.dp, DMatrix.dense(x[:60], NAN, {"label": x[:60, :1].copy()}))
    ns.encoder = m.OrderedTargetEncoder(prior_weight=1.0, prior=None, permutations=1, seed=0, target="regression")
    ns.dc = DMatrix.dense(np.floor(np.abs(x) * 2), NAN, {"label": y, "categorical": [0]})
    ns.fitted = ns.encoder.fit_transform(ns.dc, [0], None)[1]
    ns.samples = np.zeros((4, 3, 1), np.float32)
    ns.train_request = {"params": p, "dtrain": d, "num_boost_round": 1}
    ns.cv_request = {"params": p, "dtrain": d, "num_boost_round": 1, "folds": m.k_fold(200, 2, 0)}
    return ns


# CPython's own conversion texts, which pass unchanged.
NEGATIVE = "can't convert negative int to unsigned"
TOO_BIG = "int too big to convert"
TUPLE_OF_3 = "expected tuple of length 2, but got tuple of length 3"
FLOAT64 = "expected an array of float32, got an array of float64"
INT64_GOT_FLOAT64 = "expected an array of int64, got an array of float64"
NO_STR = "Can't extract `str` to `Vec`"


def wrong_type_text(kind, value):
    """The message a conversion of `kind` raises for `value`."""
    tp = type(value).__name__
    return {
        "int": f"'{tp}' object cannot be interpreted as an integer",
        "float": f"must be real number, not {tp}",
        "mapping": f"'{tp}' object is not subscriptable",
        "iterable": f"'{tp}' object is not iterable",
        "params-mapping": f"params must be a mapping, got {tp}",
        "y-array": "y must convert to a one-dimensional float64 array",
    }.get(kind, f"'{tp}' object is not an instance of '{kind}'")


# (callable, its parameters in order as name:kind, the callable and good
# arguments for every one of them). Each argument in turn is replaced by a
# value no conversion accepts; the kind gives the conversion's text.
CALLS = [
    ("DMatrix.dense", "data:ndarray missing:float info:mapping", lambda f: (DMatrix.dense, f.x, NAN, {})),
    ("DMatrix.csr", "csr:tuple n_cols:int info:mapping", lambda f: (DMatrix.csr, f.csr, 3, {})),
    ("DMatrix.with_info", "info:mapping", lambda f: (f.d.with_info, {})),
    ("DMatrix.select_rows", "rows:ndarray", lambda f: (f.d.select_rows, np.array([0]))),
    ("Params", "params:params-mapping", lambda f: (Params, {})),
    ("train", "request:mapping", lambda f: (m.train, f.train_request)),
    ("cv", "request:mapping", lambda f: (m.cv, f.cv_request)),
    ("cv_refit", "request:mapping", lambda f: (m.cv_refit, f.cv_request)),
    ("OnlineParams.approximate", "tolerance:float", lambda f: (m.OnlineParams.approximate, 0.1)),
    ("OnlineModel.train", "params:Params dtrain:DMatrix num_boost_round:int mode:OnlineParams",
     lambda f: (m.OnlineModel.train, f.p, f.d, 2, f.exact)),
    ("OnlineModel.from_model", "booster:Booster params:Params dtrain:DMatrix mode:OnlineParams",
     lambda f: (m.OnlineModel.from_model, f.b, f.p, f.d, f.exact)),
    ("OnlineModel.update", "additions:DMatrix deletions:ndarray",
     lambda f: (f.online.update, f.d, np.array([0]), None)),
    ("train_with_budget", "params:Params dtrain:DMatrix budget:float iteration_limit:int stopping_rounds:int",
     lambda f: (m.train_with_budget, f.p, f.d, 1.0, 1, 1)),
    ("k_fold", "n_rows:int nfold:int seed:int", lambda f: (m.k_fold, 10, 2, 0)),
    ("forward_chaining", "n_rows:int n_splits:int gap:int", lambda f: (m.forward_chaining, 10, 2, 0)),
    ("purged_forward", "decision_at:ndarray label_end:ndarray validation_fraction:float blocks:int min_train:int",
     lambda f: (m.purged_forward, np.arange(10), np.arange(10), 0.2, 2, 1)),
    ("Booster.predict", "data:DMatrix kind:str iteration_range:tuple",
     lambda f: (f.b.predict, f.d, "value", (0, 1))),
    ("Booster.predict_leaf", "data:DMatrix iteration_range:tuple", lambda f: (f.b.predict_leaf, f.d, (0, 1))),
    ("Booster.predict_rows", "rows:ndarray margin:bool iteration_range:tuple",
     lambda f: (f.b.predict_rows, f.x, False, (0, 1))),
    ("Booster.predict_distribution", "data:DMatrix iteration_range:tuple",
     lambda f: (f.dist.predict_distribution, f.d, (0, 1))),
    ("Booster.predict_uncertainty", "data:DMatrix count:int", lambda f: (f.b.predict_uncertainty, f.d, 2)),
    ("Booster.predict_virtual_ensembles", "data:DMatrix count:int output_margin:bool",
     lambda f: (f.b.predict_virtual_ensembles, f.d, 2, False)),
    ("Booster.predict_row_into", "row:ndarray margin:bool out:ndarray iteration_range:tuple",
     lambda f: (f.b.predict_row_into, f.x[0], False, np.zeros(1, np.float32), (0, 1))),
    ("Booster.transform_margin", "margin:float", lambda f: (f.b.transform_margin, 0.5)),
    ("Booster.transform_margins_into", "margins:ndarray out:ndarray",
     lambda f: (f.b.transform_margins_into, np.zeros(3, np.float32), np.zeros(3, np.float32))),
    ("Booster.feature_importance", "importance_type:str", lambda f: (f.b.feature_importance, "gain")),
    ("Booster.load", "data:PyBytes format:str", lambda f: (m.Booster.load, f.b.save("json"), "json")),
    ("Booster.save", "format:str", lambda f: (f.b.save, "json")),
    ("Booster.slice", "begin:int end:int step:int", lambda f: (f.b.slice, 0, 1, 1)),
    ("Booster.to_gpu", "device:str", lambda f: (f.b.to_gpu, None)),
    ("CompactModel.load", "data:PyBytes", lambda f: (m.CompactModel.load, f.compact.save())),
    ("CompactModel.predict", "data:DMatrix margin:bool", lambda f: (f.compact.predict, f.d, False)),
    ("GpuModel.available", "device:str", lambda f: (m.GpuModel.available, "gpu")),
    ("GpuModel.device_name", "device:str", lambda f: (m.GpuModel.device_name, "gpu")),
    ("GpuModel.predict", "data:DMatrix kind:str iteration_range:tuple",
     lambda f: (f.gpu.predict, f.d, "value", (0, 1))),
    ("Distributions.quantile", "q:float", lambda f: (f.dists.quantile, 0.5)),
    ("Distributions.interval", "coverage:float", lambda f: (f.dists.interval, 0.5)),
    ("Distributions.cdf", "y:y-array", lambda f: (f.dists.cdf, np.zeros(200))),
    ("Distributions.log_prob", "y:y-array", lambda f: (f.dists.log_prob, np.zeros(200))),
    ("Distributions.crps", "y:y-array", lambda f: (f.dists.crps, np.zeros(200))),
    ("SplitConformal.calibrate", "booster:Booster calibration:DMatrix alpha:float",
     lambda f: (m.SplitConformal.calibrate, f.b, f.d, 0.1)),
    ("SplitConformal.predict_interval", "data:DMatrix", lambda f: (f.split.predict_interval, f.d)),
    ("ConformalizedQuantile.calibrate", "models:tuple calibration:DMatrix alpha:float",
     lambda f: (m.ConformalizedQuantile.calibrate, (f.b, f.b), f.d, 0.1)),
    ("ConformalizedQuantile.calibrate_outputs", "booster:Booster outputs:tuple calibration:DMatrix alpha:float",
     lambda f: (m.ConformalizedQuantile.calibrate_outputs, f.b, (0, 1), f.d, 0.1)),
    ("ConformalizedQuantile.calibrate_distribution", "booster:Booster calibration:DMatrix alpha:float",
     lambda f: (m.ConformalizedQuantile.calibrate_distribution, f.dist, f.d, 0.1)),
    ("ConformalizedQuantile.predict_interval", "data:DMatrix", lambda f: (f.cqr.predict_interval, f.d)),
    ("BoulevardInference.fit",
     "booster:Booster train:DMatrix holdout:DMatrix noise_variance:float landmarks:int seed:int",
     lambda f: (m.BoulevardInference.fit, f.boulevard, f.d, f.d, 1.0, 10, 0)),
    ("BoulevardInference.standard_errors", "data:DMatrix", lambda f: (f.bi.standard_errors, f.d)),
    ("BoulevardInference.confidence_intervals", "data:DMatrix alpha:float",
     lambda f: (f.bi.confidence_intervals, f.d, 0.1)),
    ("BoulevardInference.prediction_intervals", "data:DMatrix alpha:float",
     lambda f: (f.bi.prediction_intervals, f.d, 0.1)),
    ("BoulevardInference.reproduction_intervals", "data:DMatrix alpha:float",
     lambda f: (f.bi.reproduction_intervals, f.d, 0.1)),
    ("BoulevardInference.calibrated_prediction_intervals", "data:DMatrix alpha:float",
     lambda f: (f.bi.calibrated_prediction_intervals, f.d, 0.1)),
    ("honest_refit", "booster:Booster values:DMatrix", lambda f: (m.honest_refit, f.boulevard, f.d)),
    ("TermShape.cell", "x:Sequence", lambda f: (f.shape.cell, [0.5])),
    ("TermShape.value", "x:Sequence", lambda f: (f.shape.value, [0.5])),
    ("EbmInference.fit", "booster:Booster train:DMatrix holdout:DMatrix noise_variance:float landmarks:int seed:int",
     lambda f: (m.EbmInference.fit, f.ebm, f.d, f.d, 1.0, 10, 0)),
    ("EbmInference.term_bands", "term:int alpha:float", lambda f: (f.ei.term_bands, 0, 0.1)),
    ("EbmInference.term_standard_errors", "term:int data:DMatrix", lambda f: (f.ei.term_standard_errors, 0, f.d)),
    ("EbmInference.standard_errors", "data:DMatrix", lambda f: (f.ei.standard_errors, f.d)),
    ("EbmInference.confidence_intervals", "data:DMatrix alpha:float",
     lambda f: (f.ei.confidence_intervals, f.d, 0.1)),
    ("EbmInference.prediction_intervals", "data:DMatrix alpha:float",
     lambda f: (f.ei.prediction_intervals, f.d, 0.1)),
    ("shape_functions", "booster:Booster", lambda f: (m.shape_functions, f.ebm)),
    ("ForestParams", "request:mapping", lambda f: (m.ForestParams, f.forest_request)),
    ("ForestParams.preset", "name:str", lambda f: (m.ForestParams.preset, "forest_flow")),
    ("ForestModel.fit", "params:ForestParams data:DMatrix", lambda f: (m.ForestModel.fit, f.fp, f.d)),
    ("ForestModel.decode", "data:PyBytes format:str",
     lambda f: (m.ForestModel.decode, f.forest.encode("json"), "json")),
    ("ForestModel.encode", "format:str", lambda f: (f.forest.encode, "json")),
    ("ForestModel.impute", "data:DMatrix n_imputations:int repaint:tuple seed:int",
     lambda f: (f.forest_diffusion.impute, f.rows, 1, (1, 0.1), 0)),
    ("ForestModel.sample", "n_rows:int seed:int", lambda f: (f.forest.sample, 2, 0)),
    ("ForestModel.sample_for_labels", "labels:ndarray seed:int",
     lambda f: (f.forest.sample_for_labels, np.zeros(2, np.float32), 0)),
    ("DiffusionParams", "request:mapping", lambda f: (m.DiffusionParams, f.diffusion_request)),
    ("DiffusionParams.preset", "name:str", lambda f: (m.DiffusionParams.preset, "default")),
    ("DiffusionModel.fit", "params:DiffusionParams data:DMatrix", lambda f: (m.DiffusionModel.fit, f.dp, f.d)),
    ("DiffusionModel.decode", "data:PyBytes format:str",
     lambda f: (m.DiffusionModel.decode, f.dm.encode("json"), "json")),
    ("DiffusionModel.encode", "format:str", lambda f: (f.dm.encode, "json")),
    ("DiffusionModel.sample", "data:DMatrix n_samples:int seed:int n_steps:int",
     lambda f: (f.dm.sample, f.rows, 1, 0, 2)),
    ("OrderedTargetEncoder.fit_transform", "data:DMatrix columns:Sequence label:ndarray",
     lambda f: (f.encoder.fit_transform, f.dc, [0], np.zeros(200, np.float32))),
    ("FittedTargetEncoder.transform", "data:DMatrix", lambda f: (f.fitted.transform, f.dc)),
    ("FittedTargetEncoder.encoding", "column:int code:int", lambda f: (f.fitted.encoding, 0, 1)),
    ("FittedTargetEncoder.decode", "data:PyBytes", lambda f: (m.FittedTargetEncoder.decode, f.fitted.encode())),
    ("samples_mean", "samples:ndarray", lambda f: (m.samples_mean, f.samples)),
    ("samples_quantiles", "samples:ndarray levels:iterable", lambda f: (m.samples_quantiles, f.samples, [0.5])),
    ("samples_crps", "samples:ndarray labels:ndarray", lambda f: (m.samples_crps, f.samples, np.zeros((4, 1)))),
]

WRONG_TYPE = [(call, i, *param.split(":")) for call, params, _ in CALLS for i, param in enumerate(params.split())]


def raised(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


def note_of(name):
    return [f"while processing '{name}'"]


@pytest.mark.parametrize("call, position, name, kind", WRONG_TYPE, ids=[f"{c}-{n}" for c, _, n, _ in WRONG_TYPE])
def test_a_value_of_the_wrong_type_keeps_the_conversion_text(f, call, position, name, kind):
    fn, *args = dict((c, g) for c, _, g in CALLS)[call](f)
    args[position] = wrong = object()
    e = raised(lambda: fn(*args))
    assert type(e) is TypeError, e
    assert str(e) == wrong_type_text(kind, wrong)
    assert e.__notes__ == note_of(name)


# (case, the call, the exception, its exact message, the argument its note
# names or None for no note, the cause as (class, message) or None): values
# of the right kind but the wrong shape, length, sign or element type,
# fields of request mappings, and hooks that cannot be called.
CASES = [
    ("csr of two", lambda f: DMatrix.csr(f.csr[:2], 3, {}), ValueError,
     "expected tuple of length 3, but got tuple of length 2", "csr", None),
    ("info label float64", lambda f: DMatrix.dense(f.x, NAN, {"label": np.zeros(200)}), TypeError,
     "failed to extract field Info.label", "info", (TypeError, FLOAT64)),
    ("info label_bounds of three", lambda f: DMatrix.dense(f.x, NAN, {"label_bounds": (1, 2, 3)}), TypeError,
     "failed to extract field Info.label_bounds", "info", (ValueError, TUPLE_OF_3)),
    ("params list", lambda f: Params([("max_depth", 2)]), TypeError, "params must be a mapping, got list", "params",
     None),
    ("tolerance str", lambda f: m.OnlineParams.approximate("x"), TypeError, "must be real number, not str",
     "tolerance", None),
    ("params None", lambda f: m.OnlineModel.train(None, f.d, 5, f.exact), TypeError,
     "'None' is not an instance of 'Params'", "params", None),
    ("mode str", lambda f: m.OnlineModel.train(f.p, f.d, 5, "x"), TypeError,
     "'str' object is not an instance of 'OnlineParams'", "mode", None),
    ("num_boost_round negative", lambda f: m.OnlineModel.train(f.p, f.d, -1, f.exact), OverflowError, NEGATIVE,
     "num_boost_round", None),
    ("deletions float64", lambda f: f.online.update(f.d, np.array([0.0]), None), TypeError, INT64_GOT_FLOAT64,
     "deletions", None),
    ("deletions 2-D", lambda f: f.online.update(f.d, np.zeros((1, 1), np.int64), None), TypeError,
     "expected a 1-D array, got a 2-D array", "deletions", None),
    ("on_round not callable", lambda f: f.online.update(f.d, np.array([0]), "x"), TypeError,
     "on_round must be callable, got str", None, None),
    ("budget str", lambda f: m.train_with_budget(f.p, f.d, "1.0"), TypeError, "must be real number, not str",
     "budget", None),
    ("iteration_limit negative", lambda f: m.train_with_budget(f.p, f.d, 1.0, -1), OverflowError, NEGATIVE,
     "iteration_limit", None),
    ("stopping_rounds 2**64", lambda f: m.train_with_budget(f.p, f.d, 1.0, None, 2**64), OverflowError, TOO_BIG,
     "stopping_rounds", None),
    ("nfold float", lambda f: m.k_fold(10, 2.0, 0), TypeError, "'float' object cannot be interpreted as an integer",
     "nfold", None),
    ("decision_at float64", lambda f: m.purged_forward(np.zeros(10), np.arange(10), 0.2, 2, 1), TypeError,
     INT64_GOT_FLOAT64, "decision_at", None),
    ("train params", lambda f: m.train(dict(f.train_request, params=3)), TypeError,
     "failed to extract field TrainRequest.params", "request", (TypeError, "'int' object is not an instance of 'Params'")),
    ("train dtrain None", lambda f: m.train(dict(f.train_request, dtrain=None)), TypeError,
     "failed to extract field TrainRequest.dtrain", "request", (TypeError, "'None' is not an instance of 'DMatrix'")),
    ("train evals list item", lambda f: m.train(dict(f.train_request, evals=[[f.d, "a"]])), TypeError,
     "failed to extract field TrainRequest.evals", "request", (TypeError, "'list' object is not an instance of 'tuple'")),
    ("train evals str", lambda f: m.train(dict(f.train_request, evals="a")), TypeError,
     "failed to extract field TrainRequest.evals", "request", (TypeError, NO_STR)),
    ("train on_round not callable", lambda f: m.train(dict(f.train_request, on_round="x")), TypeError,
     "on_round must be callable, got str", None, None),
    ("train obj not callable", lambda f: m.train(dict(f.train_request, obj=3)), TypeError,
     "obj must be callable, got int", None, None),
    ("train metric function not callable",
     lambda f: m.train(dict(f.train_request, evals=[(f.d, "a")],
                            custom_metric={"function": 3, "name": "m", "maximize": False})),
     TypeError, "custom_metric's function must be callable, got int", None, None),
    ("cv folds of lists", lambda f: m.cv(dict(f.cv_request, folds=[[[0], [1]]])), TypeError,
     "failed to extract field CvRequest.folds", "request", (TypeError, "'list' object is not an instance of 'tuple'")),
    ("iteration_range 3-tuple", lambda f: f.b.predict(f.d, "value", (0, 1, 2)), ValueError, TUPLE_OF_3,
     "iteration_range", None),
    ("iteration_range negative", lambda f: f.b.predict(f.d, "value", (-1, 1)), OverflowError, NEGATIVE,
     "iteration_range", None),
    ("predict_rows float64", lambda f: f.b.predict_rows(f.x.astype(np.float64), False), TypeError, FLOAT64, "rows",
     None),
    ("predict_uncertainty count negative", lambda f: f.b.predict_uncertainty(f.d, -1), OverflowError, NEGATIVE,
     "count", None),
    ("Booster.load str", lambda f: m.Booster.load("x", "json"), TypeError,
     "'str' object is not an instance of 'PyBytes'", "data", None),
    ("slice negative", lambda f: f.b.slice(-1, 1, 1), OverflowError, NEGATIVE, "begin", None),
    ("GpuModel.predict 3-tuple", lambda f: f.gpu.predict(f.d, "value", (0, 1, 2)), ValueError, TUPLE_OF_3,
     "iteration_range", None),
    ("cdf 2-D", lambda f: f.dists.cdf(np.zeros((200, 1))), TypeError, "expected a 1-D array, got a 2-D array", "y",
     None),
    ("models list", lambda f: m.ConformalizedQuantile.calibrate([f.b, f.b], f.d, 0.1), TypeError,
     "'list' object is not an instance of 'tuple'", "models", None),
    ("models of three", lambda f: m.ConformalizedQuantile.calibrate((f.b,) * 3, f.d, 0.1), ValueError, TUPLE_OF_3,
     "models", None),
    ("models item", lambda f: m.ConformalizedQuantile.calibrate((f.b, 3), f.d, 0.1), TypeError,
     "'int' object is not an instance of 'Booster'", "models", None),
    ("outputs list", lambda f: m.ConformalizedQuantile.calibrate_outputs(f.b, [0, 1], f.d, 0.1), TypeError,
     "'list' object is not an instance of 'tuple'", "outputs", None),
    ("outputs negative", lambda f: m.ConformalizedQuantile.calibrate_outputs(f.b, (-1, 1), f.d, 0.1),
     OverflowError, NEGATIVE, "outputs", None),
    ("landmarks negative", lambda f: m.BoulevardInference.fit(f.boulevard, f.d, None, None, -1, 0), OverflowError,
     NEGATIVE, "landmarks", None),
    ("honest_refit values array", lambda f: m.honest_refit(f.boulevard, np.zeros(200)), TypeError,
     "'ndarray' object is not an instance of 'DMatrix'", "values", None),
    ("cell str", lambda f: f.shape.cell("0.5"), TypeError, NO_STR, "x", None),
    ("value item", lambda f: f.shape.value(["a"]), TypeError, "must be real number, not str", "x", None),
    ("term negative", lambda f: f.ei.term_bands(-1, 0.1), OverflowError, NEGATIVE, "term", None),
    ("forest n_t float", lambda f: m.ForestParams(dict(f.forest_request, n_t=2.0)), TypeError,
     "failed to extract field ForestRequest.n_t", "request",
     (TypeError, "'float' object cannot be interpreted as an integer")),
    ("forest n_t negative", lambda f: m.ForestParams(dict(f.forest_request, n_t=-1)), TypeError,
     "failed to extract field ForestRequest.n_t", "request", (OverflowError, NEGATIVE)),
    ("forest column_kinds str", lambda f: m.ForestParams(dict(f.forest_request, column_kinds="continuous")),
     TypeError, "failed to extract field ForestRequest.column_kinds", "request", (TypeError, NO_STR)),
    ("repaint 3-tuple", lambda f: f.forest_diffusion.impute(f.rows, 1, (1, 0.1, 2), 0), ValueError, TUPLE_OF_3,
     "repaint", None),
    ("repaint item", lambda f: f.forest_diffusion.impute(f.rows, 1, (1, "x"), 0), TypeError,
     "must be real number, not str", "repaint", None),
    ("sample n_rows negative", lambda f: f.forest.sample(-1, 0), OverflowError, NEGATIVE, "n_rows", None),
    ("sample_for_labels list", lambda f: f.forest.sample_for_labels([0.0], 0), TypeError,
     "'list' object is not an instance of 'ndarray'", "labels", None),
    ("diffusion early_stopping list",
     lambda f: m.DiffusionParams(dict(f.diffusion_request, early_stopping=[3, 0.2])), TypeError,
     "failed to extract field ParamsRequest.early_stopping", "request",
     (TypeError, "'list' object is not an instance of 'tuple'")),
    ("diffusion sample n_steps negative", lambda f: f.dm.sample(f.rows, 1, 0, -1), OverflowError, NEGATIVE,
     "n_steps", None),
    ("columns str", lambda f: f.encoder.fit_transform(f.dc, "0", None), TypeError, NO_STR, "columns", None),
    ("columns negative", lambda f: f.encoder.fit_transform(f.dc, [-1], None), OverflowError, NEGATIVE, "columns",
     None),
    ("encoder permutations negative",
     lambda f: m.OrderedTargetEncoder(prior_weight=1.0, prior=None, permutations=-1, seed=0, target="regression"),
     OverflowError, NEGATIVE, "permutations", None),
    ("encoding code float", lambda f: f.fitted.encoding(0, 1.5), TypeError,
     "'float' object cannot be interpreted as an integer", "code", None),
    ("FittedTargetEncoder.decode str", lambda f: m.FittedTargetEncoder.decode("x"), TypeError,
     "'str' object is not an instance of 'PyBytes'", "data", None),
    ("levels str", lambda f: m.samples_quantiles(f.samples, "0.5"), TypeError, NO_STR, "levels", None),
    ("levels item", lambda f: m.samples_quantiles(f.samples, ["a"]), TypeError, "must be real number, not str",
     "levels", None),
    ("samples not contiguous", lambda f: m.samples_mean(np.zeros((8, 3, 1), np.float32)[::2]), TypeError,
     "samples must be a C-contiguous array", None, None),
    ("samples 2-D", lambda f: m.samples_mean(np.zeros((4, 3), np.float32)), TarnveldeError,
     "samples must be a (rows, samples, outputs) array, got shape [4, 3]", None, None),
]


@pytest.mark.parametrize("call, exc, text, name, cause", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_refusals_keep_their_message_and_note_the_argument(f, call, exc, text, name, cause):
    e = raised(lambda: call(f))
    assert type(e) is exc, e
    assert str(e) == text
    assert getattr(e, "__notes__", None) == (note_of(name) if name else None)
    if cause:
        assert (type(e.__cause__), str(e.__cause__)) == cause


CLASSES = [name for name in m.__all__ if isinstance(getattr(m, name), type)]


@pytest.mark.parametrize("name", CLASSES)
def test_no_class_accepts_subclasses(name):
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (getattr(m, name),), {})

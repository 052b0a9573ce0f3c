"""Every argument refusal names the argument in the exception's message
itself (not only in a note): the online classes and `train_with_budget`, the
model classes, and the inference, EBM, encoder and generative classes. No
class of the module accepts subclasses."""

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


# (callable, its parameter names in order, the callable and good arguments
# for every one of them). Each argument in turn is replaced by a value no
# conversion accepts.
CALLS = [
    ("OnlineParams.approximate", "tolerance", lambda f: (m.OnlineParams.approximate, 0.1)),
    ("OnlineModel.train", "params dtrain num_boost_round mode", lambda f: (m.OnlineModel.train, f.p, f.d, 2, f.exact)),
    ("OnlineModel.from_model", "booster params dtrain mode",
     lambda f: (m.OnlineModel.from_model, f.b, f.p, f.d, f.exact)),
    ("OnlineModel.update", "additions deletions", lambda f: (f.online.update, f.d, np.array([0]), None)),
    ("train_with_budget", "params dtrain budget iteration_limit stopping_rounds",
     lambda f: (m.train_with_budget, f.p, f.d, 1.0, 1, 1)),
    ("k_fold", "n_rows nfold seed", lambda f: (m.k_fold, 10, 2, 0)),
    ("forward_chaining", "n_rows n_splits gap", lambda f: (m.forward_chaining, 10, 2, 0)),
    ("purged_forward", "decision_at label_end validation_fraction blocks min_train",
     lambda f: (m.purged_forward, np.arange(10), np.arange(10), 0.2, 2, 1)),
    ("Booster.predict", "data kind iteration_range", lambda f: (f.b.predict, f.d, "value", (0, 1))),
    ("Booster.predict_leaf", "data iteration_range", lambda f: (f.b.predict_leaf, f.d, (0, 1))),
    ("Booster.predict_rows", "rows margin iteration_range", lambda f: (f.b.predict_rows, f.x, False, (0, 1))),
    ("Booster.predict_distribution", "data iteration_range", lambda f: (f.dist.predict_distribution, f.d, (0, 1))),
    ("Booster.predict_uncertainty", "data count", lambda f: (f.b.predict_uncertainty, f.d, 2)),
    ("Booster.predict_virtual_ensembles", "data count output_margin",
     lambda f: (f.b.predict_virtual_ensembles, f.d, 2, False)),
    ("Booster.predict_row_into", "row margin out iteration_range",
     lambda f: (f.b.predict_row_into, f.x[0], False, np.zeros(1, np.float32), (0, 1))),
    ("Booster.transform_margin", "margin", lambda f: (f.b.transform_margin, 0.5)),
    ("Booster.transform_margins_into", "margins out",
     lambda f: (f.b.transform_margins_into, np.zeros(3, np.float32), np.zeros(3, np.float32))),
    ("Booster.feature_importance", "importance_type", lambda f: (f.b.feature_importance, "gain")),
    ("Booster.load", "data format", lambda f: (m.Booster.load, f.b.save("json"), "json")),
    ("Booster.save", "format", lambda f: (f.b.save, "json")),
    ("Booster.slice", "begin end step", lambda f: (f.b.slice, 0, 1, 1)),
    ("Booster.to_gpu", "device", lambda f: (f.b.to_gpu, None)),
    ("CompactModel.load", "data", lambda f: (m.CompactModel.load, f.compact.save())),
    ("CompactModel.predict", "data margin", lambda f: (f.compact.predict, f.d, False)),
    ("GpuModel.available", "device", lambda f: (m.GpuModel.available, "gpu")),
    ("GpuModel.device_name", "device", lambda f: (m.GpuModel.device_name, "gpu")),
    ("GpuModel.predict", "data kind iteration_range", lambda f: (f.gpu.predict, f.d, "value", (0, 1))),
    ("Distributions.quantile", "q", lambda f: (f.dists.quantile, 0.5)),
    ("Distributions.interval", "coverage", lambda f: (f.dists.interval, 0.5)),
    ("Distributions.cdf", "y", lambda f: (f.dists.cdf, np.zeros(200))),
    ("Distributions.log_prob", "y", lambda f: (f.dists.log_prob, np.zeros(200))),
    ("Distributions.crps", "y", lambda f: (f.dists.crps, np.zeros(200))),
    ("SplitConformal.calibrate", "booster calibration alpha", lambda f: (m.SplitConformal.calibrate, f.b, f.d, 0.1)),
    ("SplitConformal.predict_interval", "data", lambda f: (f.split.predict_interval, f.d)),
    ("ConformalizedQuantile.calibrate", "models calibration alpha",
     lambda f: (m.ConformalizedQuantile.calibrate, (f.b, f.b), f.d, 0.1)),
    ("ConformalizedQuantile.calibrate_outputs", "booster outputs calibration alpha",
     lambda f: (m.ConformalizedQuantile.calibrate_outputs, f.b, (0, 1), f.d, 0.1)),
    ("ConformalizedQuantile.calibrate_distribution", "booster calibration alpha",
     lambda f: (m.ConformalizedQuantile.calibrate_distribution, f.dist, f.d, 0.1)),
    ("ConformalizedQuantile.predict_interval", "data", lambda f: (f.cqr.predict_interval, f.d)),
    ("BoulevardInference.fit", "booster train holdout noise_variance landmarks seed",
     lambda f: (m.BoulevardInference.fit, f.boulevard, f.d, f.d, 1.0, 10, 0)),
    ("BoulevardInference.standard_errors", "data", lambda f: (f.bi.standard_errors, f.d)),
    ("BoulevardInference.confidence_intervals", "data alpha", lambda f: (f.bi.confidence_intervals, f.d, 0.1)),
    ("BoulevardInference.prediction_intervals", "data alpha", lambda f: (f.bi.prediction_intervals, f.d, 0.1)),
    ("BoulevardInference.reproduction_intervals", "data alpha",
     lambda f: (f.bi.reproduction_intervals, f.d, 0.1)),
    ("BoulevardInference.calibrated_prediction_intervals", "data alpha",
     lambda f: (f.bi.calibrated_prediction_intervals, f.d, 0.1)),
    ("honest_refit", "booster values", lambda f: (m.honest_refit, f.boulevard, np.zeros(200, np.float32))),
    ("TermShape.cell", "x", lambda f: (f.shape.cell, [0.5])),
    ("TermShape.value", "x", lambda f: (f.shape.value, [0.5])),
    ("EbmInference.fit", "booster train holdout noise_variance landmarks seed",
     lambda f: (m.EbmInference.fit, f.ebm, f.d, f.d, 1.0, 10, 0)),
    ("EbmInference.term_bands", "term alpha", lambda f: (f.ei.term_bands, 0, 0.1)),
    ("EbmInference.term_standard_errors", "term data", lambda f: (f.ei.term_standard_errors, 0, f.d)),
    ("EbmInference.standard_errors", "data", lambda f: (f.ei.standard_errors, f.d)),
    ("EbmInference.confidence_intervals", "data alpha", lambda f: (f.ei.confidence_intervals, f.d, 0.1)),
    ("EbmInference.prediction_intervals", "data alpha", lambda f: (f.ei.prediction_intervals, f.d, 0.1)),
    ("shape_functions", "booster", lambda f: (m.shape_functions, f.ebm)),
    ("ForestParams", "request", lambda f: (m.ForestParams, f.forest_request)),
    ("ForestParams.preset", "name", lambda f: (m.ForestParams.preset, "forest_flow")),
    ("ForestModel.fit", "params data", lambda f: (m.ForestModel.fit, f.fp, f.d)),
    ("ForestModel.decode", "data format", lambda f: (m.ForestModel.decode, f.forest.encode("json"), "json")),
    ("ForestModel.encode", "format", lambda f: (f.forest.encode, "json")),
    ("ForestModel.impute", "data n_imputations repaint seed",
     lambda f: (f.forest_diffusion.impute, f.rows, 1, (1, 0.1), 0)),
    ("ForestModel.sample", "n_rows seed", lambda f: (f.forest.sample, 2, 0)),
    ("ForestModel.sample_for_labels", "labels seed",
     lambda f: (f.forest.sample_for_labels, np.zeros(2, np.float32), 0)),
    ("DiffusionParams", "request", lambda f: (m.DiffusionParams, f.diffusion_request)),
    ("DiffusionParams.preset", "name", lambda f: (m.DiffusionParams.preset, "default")),
    ("DiffusionModel.fit", "params data", lambda f: (m.DiffusionModel.fit, f.dp, f.d)),
    ("DiffusionModel.decode", "data format", lambda f: (m.DiffusionModel.decode, f.dm.encode("json"), "json")),
    ("DiffusionModel.encode", "format", lambda f: (f.dm.encode, "json")),
    ("DiffusionModel.sample", "data n_samples seed n_steps", lambda f: (f.dm.sample, f.rows, 1, 0, 2)),
    ("OrderedTargetEncoder.fit_transform", "data columns label",
     lambda f: (f.encoder.fit_transform, f.dc, [0], np.zeros(200, np.float32))),
    ("FittedTargetEncoder.transform", "data", lambda f: (f.fitted.transform, f.dc)),
    ("FittedTargetEncoder.encoding", "column code", lambda f: (f.fitted.encoding, 0, 1)),
    ("FittedTargetEncoder.decode", "data", lambda f: (m.FittedTargetEncoder.decode, f.fitted.encode())),
    ("samples_mean", "samples", lambda f: (m.samples_mean, f.samples)),
    ("samples_quantiles", "samples levels", lambda f: (m.samples_quantiles, f.samples, [0.5])),
    ("samples_crps", "samples labels", lambda f: (m.samples_crps, f.samples, np.zeros((4, 1)))),
]

WRONG_TYPE = [(call, i, name) for call, names, _ in CALLS for i, name in enumerate(names.split())]


def names_argument(message, name):
    return message.startswith(f"argument '{name}': ") or message.startswith(f"{name} ")


def raised(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


@pytest.mark.parametrize("call, position, name", WRONG_TYPE, ids=[f"{c}-{n}" for c, _, n in WRONG_TYPE])
def test_a_value_of_the_wrong_type_is_refused_by_name(f, call, position, name):
    fn, *args = dict((c, g) for c, _, g in CALLS)[call](f)
    args[position] = object()
    e = raised(lambda: fn(*args))
    assert type(e) is TypeError, e
    assert names_argument(str(e), name), str(e)
    assert f"while processing '{name}'" in getattr(e, "__notes__", [])


# (case, the call, the exception, the argument its message names): values
# of the right kind but the wrong shape, length, sign or element type, and
# fields of request mappings.
CASES = [
    ("tolerance str", lambda f: m.OnlineParams.approximate("x"), TypeError, "tolerance"),
    ("mode str", lambda f: m.OnlineModel.train(f.p, f.d, 5, "x"), TypeError, "mode"),
    ("num_boost_round negative", lambda f: m.OnlineModel.train(f.p, f.d, -1, f.exact), OverflowError,
     "num_boost_round"),
    ("deletions float64", lambda f: f.online.update(f.d, np.array([0.0]), None), TypeError, "deletions"),
    ("deletions 2-D", lambda f: f.online.update(f.d, np.zeros((1, 1), np.int64), None), TypeError, "deletions"),
    ("on_round not callable", lambda f: f.online.update(f.d, np.array([0]), "x"), TypeError, "on_round"),
    ("budget str", lambda f: m.train_with_budget(f.p, f.d, "1.0"), TypeError, "budget"),
    ("iteration_limit negative", lambda f: m.train_with_budget(f.p, f.d, 1.0, -1), OverflowError, "iteration_limit"),
    ("stopping_rounds 2**64", lambda f: m.train_with_budget(f.p, f.d, 1.0, None, 2**64), OverflowError,
     "stopping_rounds"),
    ("nfold float", lambda f: m.k_fold(10, 2.0, 0), TypeError, "nfold"),
    ("decision_at float64", lambda f: m.purged_forward(np.zeros(10), np.arange(10), 0.2, 2, 1), TypeError,
     "decision_at"),
    ("train params", lambda f: m.train(dict(f.train_request, params=3)), TypeError, "request"),
    ("train evals list item", lambda f: m.train(dict(f.train_request, evals=[[f.d, "a"]])), TypeError, "request"),
    ("train on_round not callable", lambda f: m.train(dict(f.train_request, on_round="x")), TypeError, "on_round"),
    ("train obj not callable", lambda f: m.train(dict(f.train_request, obj=3)), TypeError, "obj"),
    ("train metric function not callable",
     lambda f: m.train(dict(f.train_request, evals=[(f.d, "a")],
                            custom_metric={"function": 3, "name": "m", "maximize": False})),
     TypeError, "custom_metric's function"),
    ("cv folds of lists", lambda f: m.cv(dict(f.cv_request, folds=[[[0], [1]]])), TypeError, "request"),
    ("iteration_range 3-tuple", lambda f: f.b.predict(f.d, "value", (0, 1, 2)), ValueError, "iteration_range"),
    ("iteration_range negative", lambda f: f.b.predict(f.d, "value", (-1, 1)), OverflowError, "iteration_range"),
    ("predict_rows float64", lambda f: f.b.predict_rows(f.x.astype(np.float64), False), TypeError, "rows"),
    ("predict_uncertainty count negative", lambda f: f.b.predict_uncertainty(f.d, -1), OverflowError, "count"),
    ("Booster.load str", lambda f: m.Booster.load("x", "json"), TypeError, "data"),
    ("slice negative", lambda f: f.b.slice(-1, 1, 1), OverflowError, "begin"),
    ("GpuModel.predict 3-tuple", lambda f: f.gpu.predict(f.d, "value", (0, 1, 2)), ValueError, "iteration_range"),
    ("cdf 2-D", lambda f: f.dists.cdf(np.zeros((200, 1))), TypeError, "y"),
    ("models list", lambda f: m.ConformalizedQuantile.calibrate([f.b, f.b], f.d, 0.1), TypeError, "models"),
    ("models of three", lambda f: m.ConformalizedQuantile.calibrate((f.b,) * 3, f.d, 0.1), ValueError, "models"),
    ("models item", lambda f: m.ConformalizedQuantile.calibrate((f.b, 3), f.d, 0.1), TypeError, "models"),
    ("outputs list", lambda f: m.ConformalizedQuantile.calibrate_outputs(f.b, [0, 1], f.d, 0.1), TypeError,
     "outputs"),
    ("outputs negative", lambda f: m.ConformalizedQuantile.calibrate_outputs(f.b, (-1, 1), f.d, 0.1),
     OverflowError, "outputs"),
    ("landmarks negative", lambda f: m.BoulevardInference.fit(f.boulevard, f.d, None, None, -1, 0), OverflowError,
     "landmarks"),
    ("honest_refit float64", lambda f: m.honest_refit(f.boulevard, np.zeros(200)), TypeError, "values"),
    ("cell str", lambda f: f.shape.cell("0.5"), TypeError, "x"),
    ("cell item", lambda f: f.shape.value(["a"]), TypeError, "x"),
    ("term negative", lambda f: f.ei.term_bands(-1, 0.1), OverflowError, "term"),
    ("forest n_t float", lambda f: m.ForestParams(dict(f.forest_request, n_t=2.0)), TypeError, "request"),
    ("forest n_t negative", lambda f: m.ForestParams(dict(f.forest_request, n_t=-1)), TypeError, "request"),
    ("repaint 3-tuple", lambda f: f.forest_diffusion.impute(f.rows, 1, (1, 0.1, 2), 0), ValueError, "repaint"),
    ("repaint item", lambda f: f.forest_diffusion.impute(f.rows, 1, (1, "x"), 0), TypeError, "repaint"),
    ("sample n_rows negative", lambda f: f.forest.sample(-1, 0), OverflowError, "n_rows"),
    ("sample_for_labels list", lambda f: f.forest.sample_for_labels([0.0], 0), TypeError, "labels"),
    ("diffusion early_stopping list",
     lambda f: m.DiffusionParams(dict(f.diffusion_request, early_stopping=[3, 0.2])), TypeError, "request"),
    ("diffusion sample n_steps negative", lambda f: f.dm.sample(f.rows, 1, 0, -1), OverflowError, "n_steps"),
    ("columns str", lambda f: f.encoder.fit_transform(f.dc, "0", None), TypeError, "columns"),
    ("columns negative", lambda f: f.encoder.fit_transform(f.dc, [-1], None), OverflowError, "columns"),
    ("encoder permutations negative",
     lambda f: m.OrderedTargetEncoder(prior_weight=1.0, prior=None, permutations=-1, seed=0, target="regression"),
     OverflowError, "permutations"),
    ("encoding code float", lambda f: f.fitted.encoding(0, 1.5), TypeError, "code"),
    ("FittedTargetEncoder.decode str", lambda f: m.FittedTargetEncoder.decode("x"), TypeError, "data"),
    ("levels str", lambda f: m.samples_quantiles(f.samples, "0.5"), TypeError, "levels"),
    ("levels item", lambda f: m.samples_quantiles(f.samples, ["a"]), TypeError, "levels"),
    ("samples 2-D", lambda f: m.samples_mean(np.zeros((4, 3), np.float32)), TarnveldeError, "samples"),
]


@pytest.mark.parametrize("call, exc, name", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_refusals_name_the_argument(f, call, exc, name):
    e = raised(lambda: call(f))
    assert type(e) is exc, e
    assert names_argument(str(e), name), str(e)


def test_the_message_keeps_the_conversion_text_and_the_note():
    e = raised(lambda: m.ConformalizedQuantile.calibrate([1, 2], None, 0.1))
    assert str(e) == "argument 'models': 'list' object is not an instance of 'tuple'"
    assert e.__notes__ == ["while processing 'models'"]
    e = raised(lambda: m.OnlineParams.approximate("x"))
    assert str(e) == "argument 'tolerance': must be real number, not str"
    # A message that names the argument already is left as it is.
    e = raised(lambda: m.samples_mean(np.zeros((8, 3, 1), np.float32)[::2]))
    assert str(e) == "samples must be a C-contiguous array"


CLASSES = [name for name in m.__all__ if isinstance(getattr(m, name), type)]


@pytest.mark.parametrize("name", CLASSES)
def test_no_class_accepts_subclasses(name):
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (getattr(m, name),), {})

"""ForestParams and ForestModel: the request and its errors, presets, and the
fit / sample / impute / encode / decode surface."""

import numpy as np
import pytest

from tarnvelde import (
    DMatrix,
    ForestModel,
    ForestParams,
    IncompatibleModelError,
    ModelFormatError,
    Params,
    TarnveldeError,
)

NAN = float("nan")


def raised(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


def request(**over):
    r = {
        "method": '"flow"',
        "n_t": 3,
        "duplicate_k": 2,
        "column_kinds": ["continuous", "integer", "categorical"],
        "training": Params({"max_depth": 2, "tree_method": "hist", "max_bin": 16}),
        "num_boost_round": 3,
        "seed": 1,
    }
    r.update(over)
    return r


def table(missing=False):
    rng = np.random.default_rng(0)
    x = np.empty((30, 3), np.float32)
    x[:, 0] = rng.normal(size=30)
    x[:, 1] = rng.integers(0, 5, size=30)
    x[:, 2] = rng.choice([10.0, 20.0, 30.0], size=30)
    if missing:
        x[3, 0] = NAN
    return x


def dmatrix(x, label=None):
    return DMatrix.dense(x, NAN, {} if label is None else {"label": np.asarray(label, np.float32)})


@pytest.fixture(scope="module")
def flow():
    return ForestModel.fit(ForestParams(request()), dmatrix(table()))


@pytest.fixture(scope="module")
def diffusion():
    labels = np.array([1.0, 2.0] * 15, np.float32)
    return ForestModel.fit(ForestParams(request(method='{"diffusion": {"beta_min": 0.1, "beta_max": 8}}')),
                           dmatrix(table(True), labels))


def test_presets():
    for name, method in [("forest_flow", '"flow"'),
                         ("forest_diffusion", '{"diffusion":{"beta_min":0.1,"beta_max":8.0}}')]:
        p = ForestParams.preset(name)
        assert list(p) == ["method", "n_t", "duplicate_k", "column_kinds", "training", "num_boost_round", "seed"]
        assert p["method"] == method
        assert (p["n_t"], p["duplicate_k"], p["column_kinds"], p["num_boost_round"], p["seed"]) == (50, 100, None, 100, 0)
        t = p["training"]
        assert (t["max_depth"], t["lambda"], t["tree_method"], t["eta"], t["objective"]) == (7, 0.0, "hist", 0.3,
                                                                                           "reg:squarederror")
        assert t == Params({"max_depth": 7, "lambda": 0, "tree_method": "hist"}).to_dict()
        assert ForestParams.preset(name=name) is not p
        # Passed unchanged, the training dict is refused; with a Params it builds.
        e = raised(lambda: ForestParams(p))
        assert type(e) is TypeError and str(e) == "failed to extract field ForestRequest.training"
        p["training"] = Params(p["training"])
        ForestParams(p)
    e = raised(lambda: ForestParams.preset("x"))
    assert type(e) is ValueError
    assert str(e) == 'unknown forest preset "x"; expected "forest_flow" or "forest_diffusion"'
    e = raised(lambda: ForestParams.preset(3))
    assert type(e) is TypeError and e.__notes__ == ["while processing 'name'"]


def test_request_errors():
    missing = request()
    del missing["seed"]
    cases = [
        (missing, KeyError, "'seed'", None),
        (request(n_t="3", seed=None), TypeError, "failed to extract field ForestRequest.n_t", TypeError),
        (request(n_t=-1), TypeError, "failed to extract field ForestRequest.n_t", OverflowError),
        (request(n_t=2.0), TypeError, "failed to extract field ForestRequest.n_t", TypeError),
        (request(column_kinds="continuous"), TypeError, "failed to extract field ForestRequest.column_kinds",
         TypeError),
        (request(column_kinds=[1]), TypeError, "failed to extract field ForestRequest.column_kinds", TypeError),
        (request(training={}), TypeError, "failed to extract field ForestRequest.training", TypeError),
        (request(method=None), TypeError, "failed to extract field ForestRequest.method", TypeError),
    ]
    for req, cls, text, cause in cases:
        e = raised(lambda: ForestParams(req))
        assert type(e) is cls, (req, e)
        assert str(e) == text
        assert e.__notes__ == ["while processing 'request'"]
        if cause:
            assert type(e.__cause__) is cause
    assert str(raised(lambda: ForestParams(request(column_kinds="continuous"))).__cause__) == \
        "Can't extract `str` to `Vec`"

    checks = [
        (request(method="flow"), "invalid forest method flow: "),
        (request(n_t=1), "invalid parameter `n_t`: needs at least 2 noise levels, got 1"),
        (request(duplicate_k=0, column_kinds=["float"]), "duplicate_k must be at least 1, got 0"),
        (request(column_kinds=["float"]),
         'invalid column kind "float"; expected "continuous", "integer" or "categorical"'),
        (request(num_boost_round=0), "num_boost_round must be at least 1, got 0"),
        (request(method='{"diffusion": {"beta_min": 2, "beta_max": 1}}'),
         "invalid parameter `method`: the minimum (2) must be below the maximum (1)"),
        (request(training=Params({"objective": "reg:logistic"})), "invalid parameter `training`: the diffusion targets"),
    ]
    for req, text in checks:
        e = raised(lambda: ForestParams(req))
        assert type(e) is TarnveldeError, (req, e)
        assert str(e).startswith(text), str(e)
    # Accepted forms: any sequence of kinds, an empty list, n_t 2, keywords.
    ForestParams(request=request(column_kinds=("continuous", "integer", "categorical"), n_t=2))
    ForestParams(request(column_kinds=[]))
    ForestParams(request(column_kinds=None, n_t=True + 1))


def test_fit_and_sample_shapes(flow, diffusion):
    assert flow.method == '"flow"' and flow.n_t == 3 and flow.n_columns == 3
    assert flow.classes.dtype == np.float64 and flow.classes.shape == (0,)
    rows, labels = flow.sample(7, 2)
    assert rows.dtype == np.float32 and rows.shape == (7, 3) and labels is None
    assert set(np.unique(rows[:, 2])) <= {10.0, 20.0, 30.0}
    assert np.array_equal(rows[:4], flow.sample(n_rows=4, seed=2)[0])

    assert diffusion.method == '{"diffusion":{"beta_min":0.1,"beta_max":8.0}}'
    classes = diffusion.classes
    assert classes.tolist() == [1.0, 2.0]
    classes[0] = 5
    assert diffusion.classes.tolist() == [1.0, 2.0]
    rows, labels = diffusion.sample(9, 1)
    assert rows.shape == (9, 3) and labels.dtype == np.float32 and labels.shape == (9,)
    rows, labels = diffusion.sample_for_labels(np.array([2, 1, 2], np.float32), 3)
    assert rows.shape == (3, 3) and labels.tolist() == [2.0, 1.0, 2.0]

    e = raised(lambda: diffusion.sample_for_labels(np.array([1.0]), 3))
    assert type(e) is TypeError and e.__notes__ == ["while processing 'labels'"]
    e = raised(lambda: diffusion.sample_for_labels(np.array([1, 2, 1, 2], np.float32)[::2], 3))
    assert type(e) is TypeError and str(e) == "labels must be a C-contiguous array"
    e = raised(lambda: diffusion.sample_for_labels(np.array([1.5], np.float32), 3))
    assert str(e) == "invalid labels: label 1.5 was not a training class"
    e = raised(lambda: flow.sample_for_labels(np.array([1.0], np.float32), 3))
    assert type(e) is IncompatibleModelError
    assert type(raised(lambda: flow.sample(0, 1))) is TarnveldeError
    assert type(raised(lambda: flow.sample(-1, 1))) is OverflowError


def test_integer_columns_give_whole_numbers_inside_fractional_ranges():
    # Continuous data under the integer kind: the range ends are fractions,
    # the cells are whole numbers between them.
    rng = np.random.default_rng(3)
    x = rng.normal(size=(200, 3)).astype(np.float32) * np.float32(2.5)
    x[:, 2] = rng.uniform(0.2, 0.7, 200)  # no whole number in range: 0 or 1
    lo, hi = np.ceil(x.min(0)), np.floor(x.max(0))
    req = request(method='{"diffusion": {"beta_min": 0.1, "beta_max": 8}}', column_kinds=["integer"] * 3)
    model = ForestModel.fit(ForestParams(req), dmatrix(x))
    rows, _ = model.sample(2000, 0)
    missing = x.copy()
    missing[::2] = NAN
    imputed = model.impute(dmatrix(missing), 1, None, 0)[0][::2]
    for cells in (rows, imputed):
        assert np.array_equal(cells, np.round(cells))
        assert (cells[:, :2] >= lo[:2]).all() and (cells[:, :2] <= hi[:2]).all()
        assert set(np.unique(cells[:, 2])) <= {0.0, 1.0}


def test_fit_errors(flow):
    e = raised(lambda: ForestModel.fit(request(), dmatrix(table())))
    assert type(e) is TypeError and e.__notes__ == ["while processing 'params'"]
    e = raised(lambda: ForestModel.fit(ForestParams(request(column_kinds=["continuous"])), dmatrix(table())))
    assert str(e) == "dimension mismatch: column_kinds (expected 3, got 1)"


def test_impute(flow, diffusion):
    x = table()
    x[::3, 0] = NAN
    labels = np.array([1.0, 2.0] * 15, np.float32)
    d = dmatrix(x, labels)
    out = diffusion.impute(d, 2, (2, 0.5), 4)
    assert out.dtype == np.float32 and out.shape == (2, 30, 3)
    observed = ~np.isnan(x)
    assert np.array_equal(out[0][observed], x[observed]) and np.array_equal(out[1][observed], x[observed])
    assert np.isfinite(out).all()
    assert np.array_equal(diffusion.impute(d, 1, (2, 0.5), 4)[0], out[0])
    assert diffusion.impute(data=d, n_imputations=1, repaint=None, seed=4).shape == (1, 30, 3)

    e = raised(lambda: flow.impute(dmatrix(x), 0, None, 1))
    assert type(e) is IncompatibleModelError and "ForestMethod::Diffusion" in str(e)
    e = raised(lambda: diffusion.impute(d, 1, (0, 0.5), 1))
    assert type(e) is TarnveldeError and str(e) == "repaint.resample must be at least 1, got 0"
    e = raised(lambda: diffusion.impute(d, 1, (1, 0.5, 3), 1))
    assert type(e) is ValueError and str(e) == "expected tuple of length 2, but got tuple of length 3"
    assert e.__notes__ == ["while processing 'repaint'"]
    e = raised(lambda: diffusion.impute(d, 1, (1, 1.5), 1))
    assert str(e) == "invalid parameter `repaint.jump`: must be in (0, 1], got 1.5"
    e = raised(lambda: diffusion.impute(dmatrix(x), 1, None, 1))
    assert str(e).startswith("invalid labels: a class-conditional model imputes rows of known class")


def test_encode_decode(flow, diffusion):
    for m in (flow, diffusion):
        for fmt in ("binary", "json"):
            b = m.encode(fmt)
            assert type(b) is bytes
            for how in (fmt, "auto"):
                back = ForestModel.decode(b, how)
                assert (back.method, back.n_t, back.n_columns, back.classes.tolist()) == \
                    (m.method, m.n_t, m.n_columns, m.classes.tolist())
                assert back.encode(fmt) == b
                assert np.array_equal(back.sample(5, 9)[0], m.sample(5, 9)[0])
    assert flow.encode("json").startswith(b'{\n  "method": "flow",')
    for fmt in ("auto", "JSON"):
        e = raised(lambda: flow.encode(fmt))
        assert type(e) is ValueError
    assert str(raised(lambda: flow.encode("auto"))) == 'unknown model format "auto"; expected "binary" or "json"'
    assert type(raised(lambda: ForestModel.decode(flow.encode("json"), "JSON"))) is ValueError
    e = raised(lambda: ForestModel.decode(bytearray(b"{}"), "nonsense"))
    assert type(e) is TypeError and e.__notes__ == ["while processing 'data'"]
    e = raised(lambda: ForestModel.decode(b"plain text", "auto"))
    assert type(e) is ModelFormatError and str(e).startswith("unrecognized model format: the bytes match none of")
    e = raised(lambda: ForestModel.decode(b'{"n_t": 1}', "auto"))
    assert type(e) is ModelFormatError
    assert str(e) == "invalid parameter `n_t`: needs at least 2 noise levels, got 1 at line 1 column 9"
    assert type(raised(lambda: ForestModel.decode(b"TVFF", "binary"))) is ModelFormatError

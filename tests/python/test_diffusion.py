"""`DiffusionParams`, `DiffusionModel` and the sample summaries: presets and
the request rules, fit/sample/encode/decode, and the summaries' shapes,
errors and values."""

import numpy as np
import pytest

from tarnvelde import (DiffusionModel, DiffusionParams, DMatrix, InvalidDataError, ModelFormatError, Params,
                       TarnveldeError, samples_crps, samples_mean, samples_quantiles)

NAN = float("nan")
PRESET_KEYS = ["method", "n_repeats", "n_steps", "training", "num_boost_round", "early_stopping", "residualizer",
               "seed"]


def request(name="treeffuser", **changes):
    r = DiffusionParams.preset(name)
    r["training"] = Params(r["training"])
    if r["residualizer"] is not None:
        folds, training, rounds = r["residualizer"]
        r["residualizer"] = (folds, Params(training), rounds)
    r.update(changes)
    return r


def small(name, **changes):
    base = dict(n_repeats=3, num_boost_round=10, n_steps=4, early_stopping=(3, 0.2))
    base.update(changes)
    r = request(name, **base)
    r["training"] = Params({"max_leaves": 7, "min_child_weight": 2, "grow_policy": "lossguide", "tree_method": "hist",
                            "max_depth": 0})
    if r["residualizer"] is not None:
        r["residualizer"] = (5, r["residualizer"][1], 4)
    return DiffusionParams(r)


def data(n=120, outputs=2, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3)).astype(np.float32)
    y = np.stack([x[:, 0] + rng.normal(size=n), x[:, 1] * 0.5][:outputs], axis=1).astype(np.float32)
    return DMatrix.dense(x, NAN, {"label": y})


def test_presets():
    dicts = {name: DiffusionParams.preset(name) for name in ("default", "treeffuser", "flow_matching")}
    for d in dicts.values():
        assert list(d) == PRESET_KEYS
        assert d["n_repeats"] == 30 and d["num_boost_round"] == 3000 and d["seed"] == 0
        assert d["early_stopping"] == (50, 0.1)
        t = d["training"]
        assert (t["eta"], t["max_depth"], t["max_leaves"], t["min_child_weight"], t["lambda"], t["max_bin"],
                t["grow_policy"], t["tree_method"]) == (0.1, 0, 31, 20.0, 0.0, 255, "lossguide", "hist")
    assert dicts["default"]["method"] == (
        '{"score":{"sde":{"variance_exploding":{"sigma_min":0.01,"sigma_max":20.0}},"parameterization":'
        '{"edm":{"sigma_data":1.0}},"noise_level_feature":true,"time_sampling":{"log_noise_normal":'
        '{"mean":-1.2,"std":1.2}}}}')
    assert [d["n_steps"] for d in dicts.values()] == [50, 50, 5]
    assert dicts["treeffuser"]["residualizer"] is None
    folds, training, rounds = dicts["default"]["residualizer"]
    assert (folds, rounds, training["eta"], training["max_depth"]) == (5, 100, 0.05, 6)
    for key in PRESET_KEYS:
        if key not in ("method", "n_steps", "residualizer"):
            assert dicts["default"][key] == dicts["flow_matching"][key] == dicts["treeffuser"][key]
    with pytest.raises(ValueError, match='^unknown diffusion preset "x"; expected "default", "treeffuser" or '
                                         '"flow_matching"$'):
        DiffusionParams.preset("x")
    with pytest.raises(TypeError) as e:
        DiffusionParams(DiffusionParams.preset("default"))
    assert str(e.value) == "failed to extract field ParamsRequest.training"
    for name in ("default", "treeffuser", "flow_matching"):
        DiffusionParams(request(name))


@pytest.mark.parametrize("field, value, exc, cause, text", [
    ("early_stopping", [50, 0.1], TypeError, TypeError, None),
    ("residualizer", "pair", TypeError, TypeError, None),
    ("early_stopping", (50,), TypeError, ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ("n_steps", 1.5, TypeError, TypeError, None),
    ("seed", -1, TypeError, OverflowError, None),
    ("method", 3, TypeError, TypeError, None),
])
def test_request_conversion_errors(field, value, exc, cause, text):
    with pytest.raises(exc) as e:
        DiffusionParams(request(**{field: value}))
    assert str(e.value) == f"failed to extract field ParamsRequest.{field}"
    assert isinstance(e.value.__cause__, cause)
    if text:
        assert str(e.value.__cause__) == text
    assert "while processing 'request'" in getattr(e.value, "__notes__", [])


def test_request_value_errors():
    r = request()
    with pytest.raises(TypeError) as e:
        DiffusionParams(dict(request("default"), residualizer=(5, Params({}))))
    assert str(e.value.__cause__) == "expected tuple of length 3, but got tuple of length 2"
    del r["seed"]
    with pytest.raises(KeyError):
        DiffusionParams(r)
    with pytest.raises(TarnveldeError, match="^n_repeats must be at least 1, got 0$"):
        DiffusionParams(request(n_repeats=0, n_steps=0))
    with pytest.raises(TarnveldeError, match="^early_stopping.rounds must be at least 1, got 0$"):
        DiffusionParams(request(early_stopping=(0, 0.1)))
    with pytest.raises(TarnveldeError, match="^residualizer.num_boost_round must be at least 1, got 0$"):
        DiffusionParams(request(residualizer=(5, Params({}), 0)))
    with pytest.raises(TarnveldeError, match="residualizer.folds`: must be at least 2, got 1$"):
        DiffusionParams(request(residualizer=(1, Params({}), 100)))
    with pytest.raises(TarnveldeError, match='^invalid diffusion method "score": invalid type: unit variant'):
        DiffusionParams(request(method='"score"'))
    with pytest.raises(TarnveldeError, match="early_stopping.eval_fraction`: must be in \\(0, 1\\), got 1$"):
        DiffusionParams(request(early_stopping=(5, 1)))
    DiffusionParams(request(early_stopping=None))


@pytest.fixture(scope="module")
def models():
    d = data()
    return d, {name: DiffusionModel.fit(small(name), d) for name in ("default", "treeffuser", "flow_matching")}


def test_fit_sample_and_getters(models):
    d, fitted = models
    m = fitted["default"]
    assert (m.n_steps, m.n_features, m.n_outputs, m.is_residualized) == (4, 3, 2, True)
    assert fitted["treeffuser"].is_residualized is False
    assert list(__import__("json").loads(fitted["flow_matching"].method)) == ["flow_matching"]
    s = m.sample(d, 4, 7)
    assert s.dtype == np.float32 and s.shape == (120, 4, 2)
    np.testing.assert_array_equal(s, m.sample(d, 4, 7, None))
    np.testing.assert_array_equal(s, m.sample(data=d, n_samples=4, seed=7, n_steps=4))
    assert not np.array_equal(s, m.sample(d, 4, 7, 2))
    with pytest.raises(TarnveldeError, match="^n_steps must be at least 1, got 0$"):
        m.sample(d, 4, 7, n_steps=0)
    with pytest.raises(TarnveldeError, match="n_samples`: must be at least 1$"):
        m.sample(d, 0, 7)
    with pytest.raises(OverflowError):
        m.sample(d, 4, -1)
    with pytest.raises(TypeError):
        DiffusionModel.fit(request(), d)
    with pytest.raises(InvalidDataError, match="needs labels"):
        DiffusionModel.fit(small("treeffuser"), DMatrix.dense(np.ones((4, 3), np.float32), NAN, {}))


def test_encode_decode(models):
    d, fitted = models
    for m in fitted.values():
        for fmt in ("binary", "json"):
            b = m.encode(fmt)
            assert type(b) is bytes
            for decode_as in (fmt, "auto"):
                back = DiffusionModel.decode(b, decode_as)
                assert back.encode("json") == m.encode("json")
                np.testing.assert_array_equal(back.sample(d, 2, 1), m.sample(d, 2, 1))
    m = fitted["treeffuser"]
    with pytest.raises(ValueError, match='^unknown model format "auto"; expected "binary" or "json"$'):
        m.encode("auto")
    with pytest.raises(ValueError, match='^unknown model format "Binary"'):
        DiffusionModel.decode(m.encode("binary"), "Binary")
    with pytest.raises(TypeError):
        DiffusionModel.decode(bytearray(m.encode("binary")), "auto")
    with pytest.raises(ModelFormatError, match="^unrecognized model format: the bytes match none of the binary and "
                                               "JSON formats of diffusion and forest models; pass an explicit"):
        DiffusionModel.decode(b"[1, 2]", "auto")
    with pytest.raises(ModelFormatError, match="invalid diffusion model header"):
        DiffusionModel.decode(b"TVFF" + bytes(20), "auto")


def test_sample_summaries():
    s = np.array([[[4, 0], [1, 0], [3, 1], [2, 1]]], dtype=np.float32)  # (1, 4, 2)
    mean = samples_mean(s)
    assert mean.dtype == np.float64 and mean.shape == (1, 2)
    np.testing.assert_array_equal(mean, [[2.5, 0.5]])
    q = samples_quantiles(samples=s, levels=[0.5, 0.0, 1.0])
    assert q.shape == (1, 3, 2)
    np.testing.assert_array_equal(q[0], [[2.5, 0.5], [1, 0], [4, 1]])
    assert samples_quantiles(s, []).shape == (1, 0, 2)
    np.testing.assert_array_equal(samples_quantiles(s, np.array([0.5])), samples_quantiles(s, (0.5,)))
    two = np.array([[[0], [1]]], dtype=np.float32)
    np.testing.assert_array_equal(samples_crps(two, np.zeros(1, np.float32)), [[0.25]])
    rows = np.random.default_rng(0).normal(size=(5, 6, 2)).astype(np.float32)
    labels = np.ones((5, 2), np.float32)
    np.testing.assert_array_equal(samples_crps(rows, labels), samples_crps(rows, labels.ravel()))

    with pytest.raises(TarnveldeError, match=r"^samples must be a \(rows, samples, outputs\) array, got shape \[4, 5\]$"):
        samples_mean(np.zeros((4, 5), np.float32))
    with pytest.raises(TypeError):
        samples_mean(np.zeros((4, 5), np.float64))  # dtype before shape
    with pytest.raises(TypeError, match="^samples must be a C-contiguous array$"):
        samples_mean(np.asfortranarray(np.zeros((2, 3, 2), np.float32)))
    with pytest.raises(InvalidDataError, match="needs at least one sample and one output, got 0 and 2"):
        samples_mean(np.zeros((3, 0, 2), np.float32))
    with pytest.raises(InvalidDataError, match="all draws must be finite"):
        samples_mean(np.full((1, 2, 1), np.inf, np.float32))
    with pytest.raises(TarnveldeError, match=r"levels`: quantile levels must be in \[0, 1\], got 2$"):
        samples_quantiles(s, [0.5, 2.0])
    with pytest.raises(TypeError):
        samples_quantiles(s, "0.5")
    with pytest.raises(TarnveldeError, match=r"crps labels \(expected 10, got 3\)"):
        samples_crps(rows, np.ones(3, np.float32))
    with pytest.raises(TypeError, match="^labels must be a C-contiguous array$"):
        samples_crps(rows, np.asfortranarray(np.ones((5, 2), np.float32)))

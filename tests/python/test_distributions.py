"""`Booster.predict_distribution` and the Distributions it returns: the
summaries' formulas per family, `y` conversion, coverage and the repr."""

import math

import numpy as np
import pytest

from tarnvelde import DMatrix, IncompatibleModelError, Params, TarnveldeError, train

NAN = float("nan")


def fit(objective, y_of, rounds=3, n=20):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(n, 3)).astype(np.float32)
    y = y_of(rng, n).astype(np.float32)
    d = DMatrix.dense(x, NAN, {"label": y})
    booster, _ = train({"params": Params({"objective": objective, "max_depth": 2}), "dtrain": d,
                        "num_boost_round": rounds})
    return booster, d


@pytest.fixture(scope="module")
def normal():
    booster, d = fit("dist:normal", lambda r, n: r.normal(size=n))
    return booster.predict_distribution(d), d


FAMILIES = [
    ("dist:normal", lambda r, n: r.normal(size=n), ["mu", "sigma"]),
    ("dist:lognormal", lambda r, n: np.exp(r.normal(size=n)), ["mu", "sigma"]),
    ("dist:gamma", lambda r, n: r.gamma(2.0, size=n) + 0.1, ["mean", "shape"]),
    ("dist:poisson", lambda r, n: r.poisson(3.0, size=n).astype(float), ["rate"]),
    ("dist:negbinomial", lambda r, n: r.poisson(3.0, size=n).astype(float), ["mean", "size"]),
]


def expected_moments(family, p):
    a = p[:, 0]
    b = p[:, 1] if p.shape[1] > 1 else None
    if family == "dist:normal":
        return a, b * b
    if family == "dist:lognormal":
        return np.exp(a + (b * 0.5) * b), np.expm1(b * b) * np.exp(b * b + a * 2.0)
    if family == "dist:gamma":
        return a, a * a / b
    if family == "dist:poisson":
        return a, a
    return a, a * a / b + a


@pytest.mark.parametrize("family, y_of, names", FAMILIES)
def test_family_summaries(family, y_of, names):
    booster, d = fit(family, y_of)
    dist = booster.predict_distribution(d)
    assert dist.family == family and dist.param_names == names
    p = dist.params
    assert p.shape == (20, len(names)) and p.dtype == np.float64
    mean, var = expected_moments(family, p)
    # NumPy's exp may differ from the C library's in the last bit.
    np.testing.assert_allclose(dist.mean(), mean, rtol=1e-14)
    np.testing.assert_allclose(dist.variance(), var, rtol=1e-14)
    np.testing.assert_array_equal(dist.std(), np.sqrt(dist.variance()))
    med = dist.quantile(0.5)
    assert np.all(dist.cdf(med) >= 0.5 - 1e-12)
    assert np.all(np.isnan(dist.quantile(1.5))) and np.all(np.isnan(dist.quantile(NAN)))
    lo_hi = dist.interval(0.9)
    assert lo_hi.shape == (20, 2)
    assert np.array_equal(lo_hi[:, 0], dist.quantile((1 - 0.9) * 0.5))
    assert np.array_equal(lo_hi[:, 1], dist.quantile((1 + 0.9) * 0.5))
    assert np.all(lo_hi[:, 0] <= lo_hi[:, 1])
    # The margins give the parameters through the family's links.
    margins = booster.predict(d, "margin").reshape(20, -1).astype(np.float64)
    first = margins[:, 0] if family in ("dist:normal", "dist:lognormal") else np.exp(np.clip(margins[:, 0], -30, 30))
    assert np.array_equal(p[:, 0], first)


def test_formula_table_points():
    # Exact parameters through a one-round model whose leaves are the base
    # scores: checked on the formulas themselves.
    for family, params, mean, var in [
        ("dist:lognormal", (0.0, 1.0), math.exp(0.5), (math.e - 1) * math.e),
        ("dist:negbinomial", (2.0, 4.0), 2.0, 3.0),
        ("dist:gamma", (3.0, 2.0), 3.0, 4.5),
    ]:
        p = np.array([params])
        m, v = expected_moments(family, p)
        assert m[0] == pytest.approx(mean) and v[0] == pytest.approx(var)


def test_y_conversion(normal):
    dist, _ = normal
    mu = dist.params[:, 0]
    assert np.array_equal(dist.cdf(list(mu)), dist.cdf(mu))
    assert np.allclose(dist.cdf(mu), 0.5)
    long = np.zeros(40)
    long[::2] = mu
    view = long[::2]
    assert not view.flags.c_contiguous
    assert np.array_equal(dist.log_prob(view), dist.log_prob(mu))  # read in place with its stride
    assert np.array_equal(dist.crps(np.zeros(20, np.int64)), dist.crps(np.zeros(20)))
    with pytest.raises(TypeError):
        dist.cdf(0.5)
    with pytest.raises(TypeError):
        dist.cdf(np.zeros((20, 2)))
    with pytest.raises(TarnveldeError, match="y has 21 values for 20 distributions"):
        dist.cdf(np.zeros(21))


def test_interval_refuses_coverage_outside_unit_interval(normal):
    dist, _ = normal
    for bad in (-0.5, 0.0, 1.0, 1.2, NAN):
        with pytest.raises(TarnveldeError, match=r"invalid parameter `coverage`: must be in \(0, 1\)"):
            dist.interval(bad)
    with pytest.raises(TypeError):
        dist.interval("wide")


def test_repr_and_refusals(normal):
    dist, d = normal
    assert repr(dist) == "Distributions(family='dist:normal', rows=20)"
    reg, dr = fit("reg:squarederror", lambda r, n: r.normal(size=n))
    with pytest.raises(IncompatibleModelError, match="`reg:squarederror` does not predict distributions"):
        reg.predict_distribution(dr)


def test_class_surface(normal):
    dist, _ = normal
    cls = type(dist)
    assert cls.__module__ == "tarnvelde" and cls.__qualname__ == "Distributions"
    assert cls.__flags__ & (1 << 5)  # created as a sequence-kind class
    assert len(dist) == 20
    one, d1 = fit("dist:poisson", lambda r, n: r.poisson(3.0, size=n).astype(float), n=1)
    assert len(one.predict_distribution(d1)) == 1
    with pytest.raises(TypeError):
        cls()


def test_distributional_uncertainty():
    booster, d = fit("dist:normal", lambda r, n: r.normal(size=n), rounds=10)
    mean, knowledge, data_u, total = booster.predict_uncertainty(d, 5)
    assert mean.shape == knowledge.shape == data_u.shape == total.shape == (20,)
    assert np.array_equal(total, knowledge + data_u)

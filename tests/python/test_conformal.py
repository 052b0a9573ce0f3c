"""SplitConformal and ConformalizedQuantile: result arrays, the argument
rules, agreement with MAPIE's split-conformal and conformalized-quantile
regressors on prefit boosters, and the coverage of 90 % intervals over
seeded draws of a known process."""

import numpy as np
import pytest
from mapie.regression import ConformalizedQuantileRegressor, SplitConformalRegressor
from sklearn.base import BaseEstimator, RegressorMixin

import tarnvelde
from tarnvelde import ConformalizedQuantile, DMatrix, IncompatibleModelError, Params, SplitConformal, train

NAN = float("nan")


def process(seed, n, f=4):
    """y = f(x) + N(0, 1)."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-2, 2, size=(n, f)).astype(np.float32)
    y = (np.sin(x[:, 0]) * 2 + x[:, 1] ** 2 - x[:, 2] + rng.normal(size=n)).astype(np.float32)
    return x, y


def dm(x, y=None):
    return DMatrix.dense(x, NAN, {} if y is None else {"label": y})


def fit(x, y, rounds=30, **params):
    booster, _ = train({"params": Params({"max_depth": 3, "eta": 0.2, **params}), "dtrain": dm(x, y),
                        "num_boost_round": rounds})
    return booster


class Prefit(RegressorMixin, BaseEstimator):
    """A trained Booster as a fitted scikit-learn regressor."""

    def __init__(self, booster=None, output=None):
        self.booster = booster
        self.output = output
        self.fitted_ = True

    def fit(self, x, y):
        return self

    def __sklearn_is_fitted__(self):
        return True

    def predict(self, x):
        p = self.booster.predict(dm(np.asarray(x, np.float32)), "value", None).astype(np.float64)
        return p if self.output is None else p[:, self.output]


@pytest.fixture(scope="module")
def data():
    x, y = process(0, 1500)
    return x[:900], y[:900], x[900:1200], y[900:1200], x[1200:], y[1200:]


def test_split_conformal_matches_mapie(data):
    xt, yt, xc, yc, xq, _ = data
    booster = fit(xt, yt)
    ours = SplitConformal.calibrate(booster, dm(xc, yc), 0.1)
    iv = ours.predict_interval(dm(xq))
    assert iv.dtype == np.float32 and iv.shape == (len(xq), 2) and iv.flags.c_contiguous
    assert (ours.alpha, ours.n_calibration) == (0.1, 300)
    peer = SplitConformalRegressor(Prefit(booster), confidence_level=0.9, conformity_score="absolute", prefit=True)
    peer.conformalize(xc, yc.astype(np.float64))
    _, pis = peer.predict_interval(xq)
    lo, hi = pis[:, 0, 0], pis[:, 1, 0]
    # Same rank rule: ceil(301 x 0.9) = the 271st smallest |y - f(x)|.
    scores = np.sort(np.abs(yc.astype(np.float64) - booster.predict(dm(xc), "value", None)))
    assert ours.half_width == scores[270]
    # MAPIE's f64 bounds, rounded outward to f32, are ours bit for bit.
    a, b = outward(lo, hi)
    np.testing.assert_array_equal(iv[:, 0], a)
    np.testing.assert_array_equal(iv[:, 1], b)


def test_conformalized_quantile_matches_mapie(data):
    xt, yt, xc, yc, xq, _ = data
    lo_b = fit(xt, yt, objective="reg:quantileerror", quantile_alpha=0.05)
    hi_b = fit(xt, yt, objective="reg:quantileerror", quantile_alpha=0.95)
    med_b = fit(xt, yt, objective="reg:quantileerror", quantile_alpha=0.5)
    ours = ConformalizedQuantile.calibrate((lo_b, hi_b), dm(xc, yc), 0.1)
    iv = ours.predict_interval(dm(xq))
    assert iv.dtype == np.float32 and iv.shape == (len(xq), 2)
    peer = ConformalizedQuantileRegressor([Prefit(lo_b), Prefit(hi_b), Prefit(med_b)], confidence_level=0.9,
                                          prefit=True)
    peer.conformalize(xc, yc.astype(np.float64))
    _, pis = peer.predict_interval(xq, symmetric_correction=True)
    # MAPIE's symmetric correction is the score max(lo - y, y - hi) at the same
    # rank; its f64 bounds rounded outward to f32 are ours bit for bit.
    a, b = outward(pis[:, 0, 0], pis[:, 1, 0])
    np.testing.assert_array_equal(iv[:, 0], a)
    np.testing.assert_array_equal(iv[:, 1], b)
    # The same band from two outputs of one model.
    two = fit(xt, yt, objective="reg:quantileerror", quantile_alpha=[0.05, 0.95])
    outs = ConformalizedQuantile.calibrate_outputs(two, (0, 1), dm(xc, yc), 0.1)
    assert outs.predict_interval(dm(xq)).shape == (len(xq), 2)


def outward(lo, hi):
    """f64 bounds rounded to f32, a bound that rounding moved inward stepped out."""
    a, b = lo.astype(np.float32), hi.astype(np.float32)
    a = np.where(a.astype(np.float64) > lo, np.nextafter(a, np.float32(-np.inf)), a)
    b = np.where(b.astype(np.float64) < hi, np.nextafter(b, np.float32(np.inf)), b)
    return a, b


def coverage(iv, y):
    return float(np.mean((y >= iv[:, 0]) & (y <= iv[:, 1])))


def test_ninety_percent_intervals_cover_on_average():
    # 20 seeds of 2,000 calibration and 2,000 test rows: the mean coverage has
    # a standard error of about 0.3 / sqrt(2000 x 20) ~ 0.0015 plus the
    # calibration spread; 0.88 .. 0.93 holds it many times over.
    split, cqr = [], []
    for seed in range(20):
        x, y = process(100 + seed, 5000)
        xt, yt, xc, yc, xq, yq = x[:1000], y[:1000], x[1000:3000], y[1000:3000], x[3000:], y[3000:]
        b = fit(xt, yt, rounds=20)
        split.append(coverage(SplitConformal.calibrate(b, dm(xc, yc), 0.1).predict_interval(dm(xq)), yq))
        q = fit(xt, yt, rounds=20, objective="reg:quantileerror", quantile_alpha=[0.05, 0.95])
        cqr.append(coverage(ConformalizedQuantile.calibrate_outputs(q, (0, 1), dm(xc, yc), 0.1)
                            .predict_interval(dm(xq)), yq))
    print(f"split-conformal coverage {np.mean(split):.4f}, conformalized quantile {np.mean(cqr):.4f}")
    assert 0.88 <= np.mean(split) <= 0.93
    assert 0.88 <= np.mean(cqr) <= 0.93


def test_argument_rules(data):
    xt, yt, xc, yc, xq, _ = data
    b = fit(xt, yt, rounds=3)
    with pytest.raises(TypeError):
        ConformalizedQuantile.calibrate([b, b], dm(xc, yc), 0.1)
    with pytest.raises(ValueError, match="expected tuple of length 2, but got tuple of length 3"):
        ConformalizedQuantile.calibrate((b, b, b), dm(xc, yc), 0.1)
    wide = fit(np.hstack([xt, xt[:, :2]]), yt, rounds=2)
    with pytest.raises(tarnvelde.TarnveldeError,
                       match=r"dimension mismatch: upper quantile model feature count \(expected 4, got 6\)"):
        ConformalizedQuantile.calibrate((b, wide), dm(xc, yc), 1.5)
    with pytest.raises(tarnvelde.TarnveldeError, match=r"must be in \(0, 1\), got 0"):
        SplitConformal.calibrate(b, dm(xc, yc), 0)
    with pytest.raises(TypeError):
        ConformalizedQuantile.calibrate_outputs(b, [0, 1], dm(xc, yc), 0.1)
    with pytest.raises(OverflowError):
        ConformalizedQuantile.calibrate_outputs(b, (-1, 1), dm(xc, yc), 0.1)
    two = fit(xt, yt, rounds=2, objective="reg:quantileerror", quantile_alpha=[0.05, 0.95])
    with pytest.raises(IncompatibleModelError, match="output index 5 is out of range for a model with 2 outputs"):
        ConformalizedQuantile.calibrate_outputs(two, (0, 5), dm(xc, yc), 1.5)
    with pytest.raises(tarnvelde.TarnveldeError, match="must differ from lower_output"):
        ConformalizedQuantile.calibrate_outputs(two, (1, 1), dm(xc, yc), 0.1)
    with pytest.raises(TypeError):
        SplitConformal()


def test_distribution_band_and_small_sets(data):
    xt, yt, xc, yc, xq, _ = data
    d = fit(xt, yt, rounds=10, objective="dist:normal")
    q = ConformalizedQuantile.calibrate_distribution(d, dm(xc, yc), 0.1)
    dist = d.predict_distribution(dm(xq), None)
    band = dist.quantile(0.05), dist.quantile(0.95)
    iv = q.predict_interval(dm(xq))
    np.testing.assert_allclose(iv[:, 0], band[0] - q.correction, rtol=0, atol=1e-4)
    np.testing.assert_allclose(iv[:, 1], band[1] + q.correction, rtol=0, atol=1e-4)
    b = fit(xt, yt, rounds=3)
    small = SplitConformal.calibrate(b, dm(xc[:8], yc[:8]), 0.1)
    assert small.half_width == float("inf")
    assert np.all(small.predict_interval(dm(xq))[:, 0] == -np.inf)
    del b  # the calibrated object keeps the model alive
    assert small.predict_interval(dm(xq)).shape == (len(xq), 2)

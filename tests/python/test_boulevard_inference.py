"""BoulevardInference and honest_refit: result arrays, the argument table,
the object's independence from the Booster and holdout it was fitted with,
the refit's new Booster, and the coverage of holdout-calibrated 90 %
prediction intervals over seeded draws of a known process."""

import numpy as np
import pytest

import tarnvelde
from tarnvelde import BoulevardInference, DMatrix, IncompatibleModelError, InvalidDataError, Params, honest_refit, train

NAN = float("nan")


def process(seed, n, f=4):
    """y = f(x) + N(0, 1)."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-2, 2, size=(n, f)).astype(np.float32)
    y = (np.sin(x[:, 0]) * 2 + x[:, 1] ** 2 - x[:, 2] + rng.normal(size=n)).astype(np.float32)
    return x, y


def dm(x, y=None):
    return DMatrix.dense(x, NAN, {} if y is None else {"label": y})


def boulevard(x, y, rounds=20, **params):
    booster, _ = train({"params": Params({"booster": "boulevard", "max_depth": 3, "eta": 0.8, "subsample": 0.8,
                                          "seed": 1, **params}),
                        "dtrain": dm(x, y), "num_boost_round": rounds})
    return booster


@pytest.fixture(scope="module")
def fitted():
    x, y = process(0, 700)
    b = boulevard(x[:400], y[:400])
    return b, x, y


def test_arrays_and_their_centres(fitted):
    b, x, y = fitted
    bi = BoulevardInference.fit(b, dm(x[:400], y[:400]), None, None, None, 0)
    q = dm(x[400:450])
    se = bi.standard_errors(q)
    assert se.dtype == np.float64 and se.shape == (50,) and np.all(se >= 0)
    p = b.predict(q, "value", None).astype(np.float64)
    conf = bi.confidence_intervals(q, 0.1)
    assert conf.dtype == np.float64 and conf.shape == (50, 2) and conf.flags.c_contiguous
    np.testing.assert_allclose(conf.mean(axis=1), p, rtol=0, atol=1e-9)
    np.testing.assert_allclose(conf[:, 1] - p, 1.6448536269514722 * se, rtol=1e-12)
    rep = bi.reproduction_intervals(q, 0.1)
    np.testing.assert_allclose(rep[:, 1] - p, np.sqrt(2) * (conf[:, 1] - p), rtol=1e-12)
    pred = bi.prediction_intervals(q, 0.1)
    assert np.all(pred[:, 1] - p >= 1.6448536269514722 * np.sqrt(bi.noise_variance) * (1 - 1e-12))
    resid = np.mean((y[:400].astype(np.float64) - b.predict(dm(x[:400]), "value", None)) ** 2)
    assert bi.noise_variance == pytest.approx(resid, rel=1e-12)


def test_argument_table(fitted):
    b, x, y = fitted
    train_rows, hold = dm(x[:400], y[:400]), dm(x[400:], y[400:])
    with pytest.raises(tarnvelde.TarnveldeError, match="pass either holdout rows or a known noise_variance, not both"):
        BoulevardInference.fit(b, train_rows, hold, 1.0, 0, 0)
    with pytest.raises(tarnvelde.TarnveldeError, match="landmarks must be at least 1, got 0"):
        BoulevardInference.fit(b, train_rows, None, None, 0, 0)
    with pytest.raises(TypeError):
        BoulevardInference.fit(b, train_rows, None, None, None)
    with pytest.raises(OverflowError):
        BoulevardInference.fit(b, train_rows, None, None, -1, 0)
    with pytest.raises(tarnvelde.TarnveldeError, match=r"the noise variance must be finite and > 0, got 0"):
        BoulevardInference.fit(b, train_rows, None, 0.0, None, 0)
    gb, _ = train({"params": Params({"max_depth": 2}), "dtrain": train_rows, "num_boost_round": 2})
    with pytest.raises(IncompatibleModelError, match="not a Boulevard fit: train it with `booster = boulevard`"):
        BoulevardInference.fit(gb, train_rows, None, None, None, 0)
    with pytest.raises(InvalidDataError, match="of these rows reach it"):
        BoulevardInference.fit(b, dm(x[:100], y[:100]), None, 1.0, None, 0)
    bi = BoulevardInference.fit(b, train_rows, None, 2.0, None, 0)
    assert bi.noise_variance == 2.0
    with pytest.raises(tarnvelde.TarnveldeError, match="calibrated intervals need `NoiseVariance::Holdout` rows"):
        bi.calibrated_prediction_intervals(hold, 1.5)
    with pytest.raises(tarnvelde.TarnveldeError, match=r"must be in \(0, 1\), got 1"):
        bi.confidence_intervals(hold, 1)


def test_the_object_outlives_its_booster_and_holdout():
    x, y = process(1, 500)
    b = boulevard(x[:300], y[:300], rounds=10)
    hold = dm(x[300:], y[300:])
    bi = BoulevardInference.fit(b, dm(x[:300], y[:300]), hold, None, 100, 5)
    before = bi.calibrated_prediction_intervals(dm(x[:20]), 0.2)
    del b, hold
    np.testing.assert_array_equal(bi.calibrated_prediction_intervals(dm(x[:20]), 0.2), before)


def test_honest_refit_returns_a_new_booster(fitted):
    b, x, y = fitted
    q = dm(x[:50])
    before = b.predict(q, "value", None)
    refit = honest_refit(b, dm(x[400:], y[400:]))
    assert isinstance(refit, tarnvelde.Booster) and refit is not b
    np.testing.assert_array_equal(b.predict(q, "value", None), before)
    assert not np.array_equal(refit.predict(q, "value", None), before)
    # The refit's own rows are its leaf kernel's training rows.
    BoulevardInference.fit(refit, dm(x[400:], y[400:]), None, None, None, 0)
    # +3.4e38 on one leaf of the first tree, -3.4e38 elsewhere: residuals of 6.8e38.
    leaf = b.predict_leaf(dm(x[400:]), None)[:, 0]
    huge = np.where(leaf == leaf[0], 3.4e38, -3.4e38).astype(np.float32)
    with pytest.raises(InvalidDataError, match="the refitted leaves overflow f32"):
        honest_refit(b, dm(x[400:], huge))
    with pytest.raises(IncompatibleModelError, match=r"not a Boulevard fit: train it with `booster = boulevard` \(or"):
        honest_refit(train({"params": Params({}), "dtrain": dm(x, y), "num_boost_round": 1})[0], dm(x, y))


def test_calibrated_intervals_cover_nominally_on_average():
    # 20 seeds, 2,000 holdout and 2,000 test rows each: the mean coverage's
    # sampling error is about 0.3 / sqrt(40,000) ~ 0.0015 (plus the holdout
    # quantile's spread), far inside +-0.03.
    cover = []
    for seed in range(20):
        x, y = process(200 + seed, 5000)
        b = boulevard(x[:1000], y[:1000], rounds=20)
        bi = BoulevardInference.fit(b, dm(x[:1000], y[:1000]), dm(x[1000:3000], y[1000:3000]), None, 200, seed)
        iv = bi.calibrated_prediction_intervals(dm(x[3000:]), 0.1)
        cover.append(float(np.mean((y[3000:] >= iv[:, 0]) & (y[3000:] <= iv[:, 1]))))
    print(f"calibrated Boulevard coverage {np.mean(cover):.4f}")
    assert abs(np.mean(cover) - 0.9) <= 0.03

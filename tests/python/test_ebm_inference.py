"""TermShape, shape_functions and EbmInference: cell lookup on numeric and
categorical axes, the layout of the arrays, the argument order of the
checks, and the coverage of bands and intervals on a known additive process."""

import math

import numpy as np
import pytest
from scipy.stats import norm

from tarnvelde import (
    DMatrix,
    EbmInference,
    IncompatibleModelError,
    Params,
    TarnveldeError,
    TermShape,
    shape_functions,
    train,
)

NAN = float("nan")
SETTINGS = {"booster": "ebm", "ebm_boulevard": True, "ebm_interactions": 1, "max_depth": 2, "eta": 0.5,
            "subsample": 0.8, "seed": 1}


def data(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0, 3, size=(n, 3)).astype(np.float32)
    x[:, 2] = rng.choice([2.0, 5.0, 7.0], size=n)
    x[rng.random(n) < 0.05, 0] = NAN
    y = (np.sin(2 * np.nan_to_num(x[:, 0])) + x[:, 1] + (x[:, 2] == 5) + 0.3 * rng.normal(size=n)).astype(np.float32)
    return x, y


def dm(x, y=None):
    return DMatrix.dense(x, NAN, {"categorical": [2], **({} if y is None else {"label": y})})


@pytest.fixture(scope="module")
def fitted():
    x, y = data(300, 0)
    booster, _ = train({"params": Params(SETTINGS), "dtrain": dm(x, y), "num_boost_round": 12})
    return booster, x, y


def test_cells_and_values_of_every_axis_kind(fitted):
    booster, _, _ = fitted
    intercept, shapes = shape_functions(booster)
    assert isinstance(intercept, float) and len(shapes) == 4
    assert all(isinstance(s, TermShape) for s in shapes)
    assert [s.features for s in shapes[:3]] == [[0], [1], [2]]
    kind, edges = shapes[0].axes[0]
    assert kind == "numeric" and edges.dtype == np.float32 and edges.ndim == 1 and len(edges) >= 2
    k = len(edges)
    s = shapes[0]
    for x, cell in [(edges[0] - 1, 0), (edges[0], 1), (edges[-1] + 1, k), (NAN, k + 1)]:
        assert s.cell([x]) == cell
        assert s.value([x]) == s.values[cell]
    kind, codes = shapes[2].axes[0]
    assert kind == "categorical" and isinstance(codes, list) and codes == sorted(codes) and codes
    c = shapes[2]
    kc = len(codes)
    assert c.cell([codes[0]]) == 0 and c.cell([codes[-1] + 0.7]) == kc - 1
    assert c.cell([3.0]) == kc and c.cell([NAN]) == kc + 1
    assert c.cell([-1.0]) == (codes.index(0) if 0 in codes else kc)
    assert c.values.shape == (kc + 2,)
    pair = shapes[3]
    assert len(pair.features) == 2
    dims = pair.values.shape
    assert len(dims) == 2
    assert pair.cell([1e9, NAN]) == (dims[0] - 2) * dims[1] + dims[1] - 1
    assert pair.cell([NAN, NAN]) == dims[0] * dims[1] - 1
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        pair.cell("ab")
    with pytest.raises(TarnveldeError, match="term feature values"):
        pair.cell([1.0])
    a, b = s.values, s.values
    assert a is not b and a.dtype == np.float64 and a.flags.c_contiguous
    np.testing.assert_array_equal(a, b)
    a[0] = 123.0
    assert s.values[0] != 123.0


def test_refusals_and_argument_order(fitted):
    booster, x, y = fitted
    gbtree, _ = train({"params": Params({}), "dtrain": dm(x, y), "num_boost_round": 1})
    with pytest.raises(IncompatibleModelError, match="not an EBM: train it with `booster = ebm`"):
        shape_functions(gbtree)
    classic, _ = train({"params": Params({"booster": "ebm"}), "dtrain": dm(x, y), "num_boost_round": 2})
    assert len(shape_functions(classic)[1]) >= 3
    for b in (gbtree, classic):
        with pytest.raises(IncompatibleModelError, match="not a Boulevard EBM"):
            EbmInference.fit(b, dm(x, y), None, None, None, 0)
    with pytest.raises(TarnveldeError, match="not both"):
        EbmInference.fit(booster, dm(x, y), dm(x, y), 1.0, None, 0)
    with pytest.raises(TarnveldeError, match="landmarks"):
        EbmInference.fit(booster, dm(x, y), None, None, 0, 0)
    ei = EbmInference.fit(booster, dm(x, y), None, 0.09, None, 0)
    assert ei.noise_variance == 0.09
    assert ei.intercept_standard_error == math.sqrt(0.09 / 300)
    with pytest.raises(TarnveldeError, match=r"must be in \(0, 1\), got 1"):
        ei.term_bands(99, 1.0)
    with pytest.raises(IncompatibleModelError, match="the model has 4 terms, got 4"):
        ei.term_bands(4, 0.1)
    with pytest.raises(OverflowError):
        ei.term_bands(-1, 0.1)
    wrong = DMatrix.dense(np.zeros((3, 2), np.float32), NAN, {})
    with pytest.raises(TarnveldeError) as e:
        ei.term_standard_errors(99, wrong)
    assert "terms" not in str(e.value)
    with pytest.raises(IncompatibleModelError, match="the model has 4 terms, got 7"):
        ei.term_standard_errors(7, dm(x[:3]))


def test_arrays_of_the_queries(fitted):
    booster, x, y = fitted
    ei = EbmInference.fit(booster, dm(x, y), None, None, 50, 3)
    q = dm(x[:40])
    se = ei.standard_errors(q)
    assert se.dtype == np.float64 and se.shape == (40,) and np.all(se > 0)
    z = norm.ppf(0.95)
    sigma = math.sqrt(ei.noise_variance)
    conf, pred = ei.confidence_intervals(q, 0.1), ei.prediction_intervals(q, 0.1)
    for iv in (conf, pred):
        assert iv.dtype == np.float64 and iv.shape == (40, 2) and iv.flags.c_contiguous
    np.testing.assert_allclose((conf[:, 1] - conf[:, 0]) / 2, z * se, rtol=1e-9)
    assert np.all((pred[:, 1] - pred[:, 0]) / 2 >= z * sigma * (1 - 1e-12))
    shapes = shape_functions(booster)[1]
    for t in range(4):
        band = ei.term_bands(t, 0.05)
        assert isinstance(band, tuple) and len(band) == 4
        shape, tse, lower, upper = band
        np.testing.assert_array_equal(shape.values, shapes[t].values)
        assert shape.axes[0][0] == shapes[t].axes[0][0]
        for g in (tse, lower, upper):
            assert g.dtype == np.float64 and g.shape == shape.values.shape and g.flags.c_contiguous
        zz = norm.ppf(0.975)
        np.testing.assert_allclose(lower, shape.values - zz * tse, rtol=0, atol=1e-12)
        np.testing.assert_allclose(upper, shape.values + zz * tse, rtol=0, atol=1e-12)
        row_se = ei.term_standard_errors(t, q)
        assert row_se.shape == (40,)
        cells = [shape.cell(list(r[shape.features])) for r in x[:40]]
        np.testing.assert_array_equal(row_se, tse.reshape(-1)[cells])


def test_prediction_intervals_cover_fresh_rows_of_an_additive_process():
    # y = sin(2 x0) + x1^2 / 2 + step(x2) + N(0, 0.25) on 5,000 rows, ten
    # seeds of 2,000 fresh rows: the binomial spread of the mean coverage is
    # about 0.002, so the 0.87-0.93 window leaves room for the model's own
    # spread across seeds.
    def shape(x):
        return np.sin(2 * x[:, 0]) + 0.5 * x[:, 1] ** 2 + np.where(x[:, 2] > 0, 1.0, -0.5)

    covered = []
    for seed in range(10):
        rng = np.random.default_rng(seed)
        x = rng.uniform(-2, 2, size=(5000, 3)).astype(np.float32)
        y = (shape(x.astype(np.float64)) + 0.5 * rng.normal(size=5000)).astype(np.float32)
        d = DMatrix.dense(x, NAN, {"label": y})
        b, _ = train({"params": Params({**SETTINGS, "ebm_interactions": 0, "seed": seed, "nthread": 2}),
                      "dtrain": d, "num_boost_round": 30})
        ei = EbmInference.fit(b, d, None, None, 300, seed)
        xq = rng.uniform(-2, 2, size=(2000, 3)).astype(np.float32)
        yq = shape(xq.astype(np.float64)) + 0.5 * rng.normal(size=2000)
        iv = ei.prediction_intervals(DMatrix.dense(xq, NAN, {}), 0.1)
        covered.append(np.mean((iv[:, 0] <= yq) & (yq <= iv[:, 1])))
    assert 0.87 <= np.mean(covered) <= 0.93, covered


def test_term_bands_cover_the_true_centred_shapes_where_every_level_has_its_own_leaf():
    # A term's band is centred on the limit of the Boulevard average, a kernel
    # ridge smoother of the labels, and is as wide as that smoother's noise.
    # It covers the true shape where the smoother is unbiased: every tree of a
    # term cuts its feature into the same cells (here: ten levels, trees deep
    # enough to give each its own leaf, no leaf penalty so that no split of a
    # level pair has a negative gain), and the terms do not alias one another
    # (a full factorial design, each of the 1,000 level triples five times).
    # The populated cells are the levels' cells, 500 rows each. On continuous
    # features the averaged kernel of changing partitions smooths over
    # curvature, and partitions that follow the noise make the bands too
    # narrow: a bias and a selection the bands do not claim to cover.
    levels = np.linspace(-1.8, 1.8, 10)
    grid = np.stack(np.meshgrid(levels, levels, levels, indexing="ij"), -1).reshape(-1, 3)
    x0 = np.repeat(grid, 5, axis=0)
    shapes = [lambda v: np.sin(2 * v), lambda v: 0.5 * v * v, lambda v: np.where(v > 0, 1.0, -0.5)]
    z = norm.ppf(0.95)
    covered, z2 = [], []
    for seed in range(10):
        rng = np.random.default_rng(seed)
        x = x0[rng.permutation(len(x0))]
        truth = np.stack([f(x[:, j]) for j, f in enumerate(shapes)], 1)
        y = (truth.sum(1) + 0.5 * rng.normal(size=len(x))).astype(np.float32)
        d = DMatrix.dense(x.astype(np.float32), NAN, {"label": y})
        b, _ = train({"params": Params({**SETTINGS, "ebm_interactions": 0, "max_depth": 10, "lambda": 0.0,
                                        "seed": seed, "nthread": 2}),
                      "dtrain": d, "num_boost_round": 30})
        ei = EbmInference.fit(b, d, None, None, 300, seed)
        for j, f in enumerate(shapes):
            shape, se, lower, upper = ei.term_bands(j, 0.1)
            cells = [shape.cell([v]) for v in levels]
            assert len(set(cells)) == len(levels)
            # Centred as the model centres its terms: by the mean over the training rows.
            centred = f(levels) - truth[:, j].mean()
            covered.extend((lower[cells] <= centred) & (centred <= upper[cells]))
            z2.extend(((shape.values[cells] - centred) / se[cells]) ** 2)
            if seed == 0:
                # Each level's cell is its own leaf in every tree: the band is that
                # of a centred cell mean of 500 rows out of 5,000.
                np.testing.assert_allclose(se[cells], math.sqrt(ei.noise_variance * (1 / 500 - 1 / 5000)),
                                           rtol=1e-9)
    # 300 cell checks: the binomial spread of the coverage is 0.017 and that of
    # the mean squared z-score (chi-squared, 300 degrees) 0.082; both windows
    # are four of them wide on either side, so a standard error off by a
    # factor 1.5 either way, or a band shifted by one standard error, fails.
    assert 0.83 <= np.mean(covered) <= 0.97, np.mean(covered)
    assert 0.67 <= np.mean(z2) <= 1.33, np.mean(z2)

"""Statistical quality of forest flow and forest diffusion on scikit-learn's
bundled iris and wine tables (class-conditional fits).

The presets are shrunk for speed (fewer levels, copies, rounds and a depth
of 5); the checks are those a user relies on:
  - every column's synthetic mean within 0.1 training standard deviations,
  - the synthetic correlation matrix within 0.1 (max abs) of the training one,
  - the class shares of `sample` within 4 standard errors of the training
    shares,
  - imputation of 20 % of the cells removed at random beats column means in
    standardized RMSE (the diffusion model fitted on the masked table).
Each figure is a seeded draw; 20,000 synthetic rows keep the sampling error
of a mean below 0.01 sd and of a correlation below 0.01, far inside the
tolerances, so what the checks measure is the model's own bias.
"""

import numpy as np
import pytest
from sklearn.datasets import load_iris, load_wine

from tarnvelde import DMatrix, ForestModel, ForestParams, Params

N_SYNTH = 20000
SETTINGS = {"forest_flow": (40, 10, 20), "forest_diffusion": (50, 10, 20)}  # n_t, duplicate_k, rounds


def params(preset):
    req = ForestParams.preset(preset)
    training = dict(req["training"], max_depth=5)
    req["training"] = Params(training)
    req["n_t"], req["duplicate_k"], req["num_boost_round"] = SETTINGS[preset]
    return ForestParams(req)


def table(loader):
    x, y = loader(return_X_y=True)
    return x.astype(np.float32), y.astype(np.float32)


@pytest.mark.parametrize("loader", [load_iris, load_wine], ids=["iris", "wine"])
@pytest.mark.parametrize("preset", ["forest_flow", "forest_diffusion"])
def test_synthetic_rows_keep_means_correlations_and_shares(loader, preset):
    x, y = table(loader)
    model = ForestModel.fit(params(preset), DMatrix.dense(x, float("nan"), {"label": y}))
    rows, labels = model.sample(N_SYNTH, 1)
    sd = x.std(0)
    mean_err = np.abs(rows.mean(0) - x.mean(0)) / sd
    assert mean_err.max() < 0.1, mean_err
    corr_err = np.abs(np.corrcoef(rows.T) - np.corrcoef(x.T))
    assert corr_err.max() < 0.1, corr_err.max()
    share = np.bincount(y.astype(int)) / len(y)
    got = np.bincount(labels.astype(int), minlength=len(share)) / N_SYNTH
    se = np.sqrt(share * (1 - share) / N_SYNTH)
    assert (np.abs(got - share) < 4 * se).all(), (got, share)
    # Class-conditional sampling: the rows of a class follow that class.
    for c in range(len(share)):
        real = x[y == c].mean(0)
        synth = rows[labels == c].mean(0)
        assert (np.abs(synth - real) / sd).max() < 0.25, c


@pytest.mark.parametrize("loader", [load_iris, load_wine], ids=["iris", "wine"])
def test_imputation_beats_column_means(loader):
    x, y = table(loader)
    rng = np.random.default_rng(0)
    mask = rng.random(x.shape) < 0.2
    masked = x.copy()
    masked[mask] = np.nan
    data = DMatrix.dense(masked, float("nan"), {"label": y})
    model = ForestModel.fit(params("forest_diffusion"), data)
    imputed = model.impute(data, 1, None, 3)[0]
    sd = x.std(0)
    assert np.array_equal(imputed[~mask], x[~mask])
    ours = np.sqrt(np.mean((((imputed - x) / sd)[mask]) ** 2))
    means = np.sqrt(np.mean((((np.nanmean(masked, 0) - x) / sd)[mask]) ** 2))
    assert ours < means, (ours, means)

"""Statistical quality of the default preset on a seeded heteroscedastic,
bimodal conditional distribution: calibrated 90 % sample intervals and a
held-out CRPS below that of our own `dist:normal` booster.

5,000 rows (4,000 to fit, 1,000 held out). The coverage of 1,000 labels has
a sampling standard deviation of sqrt(0.9 x 0.1 / 1000) = 0.0095, so the
band 0.87-0.93 is three of them either side. The fit keeps the preset's
method, residualizer, early stopping and training parameters and uses fewer
noisy copies and rounds, so that it runs in seconds."""

import math

import numpy as np

from tarnvelde import DiffusionModel, DiffusionParams, DMatrix, Params, samples_crps, samples_quantiles, train

NAN = float("nan")


def conditional_sample(n, seed):
    r = np.random.default_rng(seed)
    x = r.uniform(-1, 1, size=(n, 3)).astype(np.float32)
    mode = np.where(r.random(n) < 0.5, -1.0, 1.0)
    center = mode * (1.0 + np.abs(x[:, 0])) + 0.5 * x[:, 1]
    spread = 0.15 + 0.35 * (x[:, 2] + 1) / 2
    return x, (center + spread * r.normal(size=n)).astype(np.float32)


def normal_crps(mu, sigma, y):
    z = (y - mu) / sigma
    cdf = 0.5 * (1 + np.array([math.erf(v / math.sqrt(2)) for v in z]))
    pdf = np.exp(-z * z / 2) / math.sqrt(2 * math.pi)
    return sigma * (z * (2 * cdf - 1) + 2 * pdf - 1 / math.sqrt(math.pi))


def test_default_preset_intervals_and_crps():
    x, y = conditional_sample(5000, 0)
    train_x, train_y, test_x, test_y = x[:4000], y[:4000], x[4000:], y[4000:]
    req = DiffusionParams.preset("default")
    req["training"] = Params(req["training"])
    folds, training, rounds = req["residualizer"]
    req["residualizer"] = (folds, Params(training), rounds)
    req["n_repeats"] = 5
    req["num_boost_round"] = 300
    model = DiffusionModel.fit(DiffusionParams(req), DMatrix.dense(train_x, NAN, {"label": train_y[:, None]}))
    draws = model.sample(DMatrix.dense(test_x, NAN, {}), 100, 1)
    q = samples_quantiles(draws, [0.05, 0.95])
    coverage = float(np.mean((test_y >= q[:, 0, 0]) & (test_y <= q[:, 1, 0])))
    assert 0.87 <= coverage <= 0.93, coverage
    ours = float(samples_crps(draws, test_y).mean())

    booster, _ = train({"params": Params({"objective": "dist:normal"}),
                        "dtrain": DMatrix.dense(train_x, NAN, {"label": train_y}), "num_boost_round": 100})
    p = booster.predict_distribution(DMatrix.dense(test_x, NAN, {})).params
    theirs = float(normal_crps(p[:, 0], p[:, 1], test_y).mean())
    assert ours < theirs, (ours, theirs)

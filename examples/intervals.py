"""Prediction intervals on held-out rows: split conformal, conformalized
quantile regression and the leaf-kernel intervals of a Boulevard model.

A synthetic regression task whose noise grows with the first feature. The
rows are split into training, calibration and test parts; each method aims
at 90 % coverage, and the script prints the share of test labels each
method's intervals contain, with the mean interval width.
"""

import numpy as np

from tarnvelde import (BoulevardInference, ConformalizedQuantile, DMatrix, Params, SplitConformal,
                       honest_refit, train)

NAN = float("nan")
ALPHA = 0.1


def rows(rng, n):
    x = rng.uniform(-1.0, 1.0, size=(n, 4)).astype(np.float32)
    noise = (0.2 + 0.4 * (x[:, 0] + 1.0)) * rng.normal(size=n)
    y = (np.sin(2.0 * x[:, 0]) + x[:, 1] ** 2 + noise).astype(np.float32)
    return x, y


def report(name, interval, y):
    lo, hi = interval[:, 0], interval[:, 1]
    coverage = np.mean((y >= lo) & (y <= hi))
    print(f"{name:<40} coverage {coverage:.3f}   mean width {np.mean(hi - lo):.3f}")


def main():
    rng = np.random.default_rng(3)
    parts = [rows(rng, n) for n in (2000, 1000, 2000)]
    (x_tr, y_tr), (x_cal, y_cal), (x_te, y_te) = parts
    dtrain, dcal, dtest = (DMatrix.dense(x, NAN, {"label": y}) for x, y in parts)
    print(f"target coverage {1 - ALPHA:.2f} on {len(y_te)} held-out rows")

    base = {"max_depth": 4, "eta": 0.1}
    booster, _ = train({"params": Params(base), "dtrain": dtrain, "num_boost_round": 100})
    report("split conformal", SplitConformal.calibrate(booster, dcal, ALPHA).predict_interval(dtest), y_te)

    bounds = []
    for q in (ALPHA / 2, 1 - ALPHA / 2):
        p = Params(dict(base, objective="reg:quantileerror", quantile_alpha=q))
        bounds.append(train({"params": p, "dtrain": dtrain, "num_boost_round": 100})[0])
    cq = ConformalizedQuantile.calibrate(tuple(bounds), dcal, ALPHA)
    report("conformalized quantile regression", cq.predict_interval(dtest), y_te)

    # Boulevard: trained on one half of the training rows, its leaves refitted
    # on the other half (an honest model), the noise variance taken from the
    # calibration rows.
    half = len(y_tr) // 2
    d_fit = DMatrix.dense(x_tr[:half], NAN, {"label": y_tr[:half]})
    d_honest = DMatrix.dense(x_tr[half:], NAN, {"label": y_tr[half:]})
    boulevard, _ = train({"params": Params({"booster": "boulevard", "max_depth": 4, "eta": 0.8,
                                            "subsample": 0.8}),
                          "dtrain": d_fit, "num_boost_round": 100})
    honest = honest_refit(boulevard, d_honest)
    bi = BoulevardInference.fit(honest, d_honest, dcal, None, None, 0)
    report("Boulevard prediction intervals", bi.prediction_intervals(dtest, ALPHA), y_te)
    report("Boulevard, calibrated on the holdout", bi.calibrated_prediction_intervals(dtest, ALPHA), y_te)
    print(f"Boulevard noise variance {bi.noise_variance:.4f}, "
          f"mean standard error of the fit {np.mean(bi.standard_errors(dtest)):.4f}")


if __name__ == "__main__":
    main()

"""Synthetic rows and imputation on iris with a forest diffusion model.

A `ForestModel` learns the four measurements of each iris species (one model
per class). The script draws as many synthetic rows per species as the real
set has, compares their per-species means and standard deviations with the
real ones, then hides a fifth of the cells and fills them by the model,
against filling them with the column means.
"""

import numpy as np
from sklearn.datasets import load_iris

from tarnvelde import DMatrix, ForestModel, ForestParams, Params

NAN = float("nan")


def main():
    iris = load_iris()
    x, y = iris.data.astype(np.float32), iris.target.astype(np.float32)

    req = ForestParams.preset("forest_diffusion")
    req.update(n_t=20, duplicate_k=20, num_boost_round=30)
    req["training"] = Params(dict(req["training"], max_depth=4, nthread=2))
    req["column_kinds"] = ["continuous"] * x.shape[1]
    model = ForestModel.fit(ForestParams(req), DMatrix.dense(x, NAN, {"label": y}))

    rows, _ = model.sample_for_labels(y, seed=0)
    print("per species: mean (std) of each measurement, real | synthetic")
    for c, name in enumerate(iris.target_names):
        real, synth = x[y == c], rows[y == c]
        cells = [f"{real[:, j].mean():.2f} ({real[:, j].std():.2f}) | {synth[:, j].mean():.2f} "
                 f"({synth[:, j].std():.2f})" for j in range(x.shape[1])]
        print(f"  {name:<10} " + "   ".join(cells))

    # Hide 20 % of the cells (never a whole row) and draw five imputations of
    # each; a row's label picks its species' model. The mean of the draws is
    # the estimate.
    rng = np.random.default_rng(1)
    hidden = rng.random(x.shape) < 0.2
    hidden[hidden.all(axis=1), 0] = False
    holed = np.where(hidden, np.float32(NAN), x)
    filled = model.impute(DMatrix.dense(holed, NAN, {"label": y}), 5, (2, 0.1), seed=0)
    guess = filled.mean(axis=0)
    column_means = np.nanmean(holed, axis=0)
    rmse_model = np.sqrt(np.mean((guess[hidden] - x[hidden]) ** 2))
    rmse_means = np.sqrt(np.mean((np.broadcast_to(column_means, x.shape)[hidden] - x[hidden]) ** 2))
    unchanged = np.array_equal(filled[0][~hidden], x[~hidden])
    print(f"imputation of {hidden.sum()} hidden cells, RMSE: model {rmse_model:.3f}, "
          f"column means {rmse_means:.3f}; observed cells unchanged: {unchanged}")
    if not (unchanged and rmse_model < rmse_means):
        raise SystemExit("unexpected result")


if __name__ == "__main__":
    main()

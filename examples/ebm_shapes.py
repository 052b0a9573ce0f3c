"""An explainable boosting machine on a known additive process: its shape
functions with 90 % confidence bands, drawn to ebm_shapes.png beside the true
centred shapes. Needs matplotlib (`pip install matplotlib`)."""

import sys

try:
    import matplotlib
except ModuleNotFoundError:
    sys.exit("ebm_shapes.py draws its figure with matplotlib, which is not installed: pip install matplotlib")

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from tarnvelde import DMatrix, EbmInference, Params, shape_functions, train  # noqa: E402

TRUE = [lambda v: np.sin(2 * v), lambda v: 0.5 * v * v, lambda v: np.where(v > 1.5, 1.0, 0.0)]

rng = np.random.default_rng(7)
n = 3000
x = rng.uniform(0, 3, size=(n, 3)).astype(np.float32)
y = (sum(f(x[:, j]) for j, f in enumerate(TRUE)) + 0.5 * rng.normal(size=n)).astype(np.float32)
d = DMatrix.dense(x, float("nan"), {"label": y})

booster, _ = train({"params": Params({"booster": "ebm", "ebm_boulevard": True, "ebm_interactions": 0,
                                      "max_depth": 3, "eta": 0.5, "subsample": 0.8, "seed": 1,
                                      "nthread": 2}),
                    "dtrain": d, "num_boost_round": 30})
intercept, shapes = shape_functions(booster)
inference = EbmInference.fit(booster, d, None, None, 300, 0)
print(f"intercept {intercept:.3f}, noise variance {inference.noise_variance:.3f} (true 0.25)")

fig, axes = plt.subplots(1, len(shapes), figsize=(4 * len(shapes), 3.2), sharey=True)
for t, (ax, f) in enumerate(zip(axes, TRUE)):
    shape, se, lower, upper = inference.term_bands(t, 0.1)
    edges = shape.axes[0][1].astype(np.float64)
    # Cells 1..k-1 lie between consecutive edges; draw them as steps over the data range.
    lo = np.concatenate(([0.0], edges))
    hi = np.concatenate((edges, [3.0]))
    k = len(lo)
    centres = (lo + hi) / 2
    ax.fill_between(np.c_[lo, hi].ravel(), np.repeat(lower[:k], 2),
                    np.repeat(upper[:k], 2), alpha=0.3, label="90 % band")
    ax.plot(np.c_[lo, hi].ravel(), np.repeat(shape.values[:k], 2), label="shape")
    grid = np.linspace(0, 3, 200)
    truth = f(grid) - f(x[:, t].astype(np.float64)).mean()
    ax.plot(grid, truth, "k--", linewidth=1, label="true (centred)")
    ax.set_title(f"feature {t}")
    inside = np.mean((f(centres) - f(x[:, t].astype(np.float64)).mean() >= lower[:k])
                     & (f(centres) - f(x[:, t].astype(np.float64)).mean() <= upper[:k]))
    print(f"feature {t}: {k} cells, band half-width {np.median(upper[:k] - shape.values[:k]):.3f}, "
          f"true shape inside the band at {inside:.0%} of cell centres")
print("The bands describe the noise in the fitted smoother, not its bias, so the true shape can lie outside "
      "them far more often than 10 % of the time.")
axes[0].legend(loc="upper left", fontsize=8)
fig.tight_layout()
fig.savefig("ebm_shapes.png", dpi=100)
print("wrote ebm_shapes.png")

"""A small tour of tarnvelde: what the extension module offers so far."""

import numpy as np

import tarnvelde
import tarnvelde._tarnvelde as native
from tarnvelde._exceptions import TarnveldeError

print("tarnvelde", tarnvelde.__version__)
print("registered names:", ", ".join(native.__all__))

rng = np.random.default_rng(0)
X = rng.normal(size=(1000, 5)).astype(np.float32)
X[rng.random(X.shape) < 0.05] = np.nan
y = (X[:, 0] > 0).astype(np.float32)
dtrain = native.DMatrix.dense(X, float("nan"), {"label": y})
print("dataset:", dtrain.num_row, "rows x", dtrain.num_col, "columns")

params = native.Params({"objective": "binary:logistic", "learning_rate": 0.1, "max_depth": 4})
exported = params.to_dict()
print("parameters under XGBoost names:", {k: exported[k] for k in ("objective", "eta", "max_depth")})

try:
    native.Params({"gama": 1.0})
except TarnveldeError as err:
    print("a misspelt parameter:", err)

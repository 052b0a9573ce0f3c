"""End to end on real data: train with early stopping, evaluate on held-out
rows, move the model to xgboost and back (xgboost loads our export, writes
it out again, and we load what xgboost wrote), and compare with xgboost
trained the same way.

Early stopping, here as in xgboost, follows the last metric of the last
evaluation set: auc for the breast-cancer set, so the best iteration is the
first round that reached the best held-out auc, whatever the logloss did
afterwards; only a strictly better score moves it.

Data: scikit-learn's bundled breast-cancer set (binary classification) and
diabetes set (regression); both ship inside the scikit-learn package, so no
network is needed.
"""

import time

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes

import tarnvelde
from tarnvelde import Booster, DMatrix, Params

try:
    import xgboost
except ImportError:
    xgboost = None

NAN = float("nan")
SEED = 42


def split(x, y, seed=SEED, test=0.2):
    """A seeded 80/20 split of the rows."""
    order = np.random.default_rng(seed).permutation(len(y))
    cut = int(round(len(y) * (1 - test)))
    tr, te = order[:cut], order[cut:]
    as32 = lambda a: np.ascontiguousarray(a, dtype=np.float32)  # noqa: E731
    return as32(x[tr]), as32(y[tr]), as32(x[te]), as32(y[te])


def run(title, x, y, params, metrics):
    xtr, ytr, xte, yte = split(x, y)
    print(f"== {title}: {len(ytr)} training rows, {len(yte)} held out, {x.shape[1]} features")
    dtrain = DMatrix.dense(xtr, NAN, {"label": ytr})
    dtest = DMatrix.dense(xte, NAN, {"label": yte})

    history = []

    def on_round(iteration, results):
        history.append({name: value for _, name, value in results})
        if iteration % 10 == 0:
            shown = "  ".join(f"{name} {value:.5f}" for _, name, value in results)
            print(f"  [{iteration:3d}] held-out {shown}")

    t0 = time.perf_counter()
    booster, best_score = tarnvelde.train({
        "params": Params(dict(params, eval_metric=metrics)), "dtrain": dtrain, "num_boost_round": 500,
        "evals": [(dtest, "test")], "early_stopping_rounds": 20, "on_round": on_round,
    })
    ours_time = time.perf_counter() - t0
    best = booster.best_iteration
    ours = history[best]
    print(f"  early stopping follows {metrics[-1]} (the last metric); "
          f"stopped after {booster.num_boosted_rounds} rounds")
    print(f"  tarnvelde: best iteration {best}, " + ", ".join(f"{m} {ours[m]:.5f}" for m in metrics))

    same = True
    theirs_time = None
    if xgboost is not None:
        t0 = time.perf_counter()
        evals = {}
        xb = xgboost.train(dict(params, eval_metric=metrics, tree_method="hist", seed=0),
                           xgboost.DMatrix(xtr, label=ytr), num_boost_round=500,
                           evals=[(xgboost.DMatrix(xte, label=yte), "test")], early_stopping_rounds=20,
                           evals_result=evals, verbose_eval=False)
        theirs_time = time.perf_counter() - t0
        xbest = xb.best_iteration
        print(f"  xgboost:   best iteration {xbest}, "
              + ", ".join(f"{m} {evals['test'][m][xbest]:.5f}" for m in metrics))

        # Our model in xgboost: save as XGBoost JSON (the document ends at
        # the best iteration), load, predict.
        loaded = xgboost.Booster()
        loaded.load_model(bytearray(booster.save("xgboost-json")))
        ours_margin = booster.predict(dtest, "margin")
        their_margin = loaded.predict(xgboost.DMatrix(xte), output_margin=True)
        print(f"  our model loaded in xgboost ({loaded.num_boosted_rounds()} rounds): largest margin difference "
              f"{np.max(np.abs(ours_margin.astype(np.float64) - their_margin)):.3g}")

        # And back: the document xgboost writes, loaded here, predicts our bits.
        back = Booster.load(bytes(loaded.save_raw("json")), "auto")
        round_trip = np.array_equal(back.predict(dtest, "value"), booster.predict(dtest, "value"))
        same &= round_trip
        print(f"  written by xgboost, loaded back here: predictions identical: {round_trip}")
    else:
        print("  (xgboost is not installed: the comparison is left out)")

    blob = booster.save("binary")
    again = Booster.load(blob, "auto")
    reloaded = np.array_equal(again.predict(dtest, "value"), booster.predict(dtest, "value"))
    same &= reloaded
    print(f"  native binary form: {len(blob)} bytes; reloaded predictions identical: {reloaded}")

    # The bit-packed serving form predicts exactly what the Booster predicts.
    compact = booster.to_compact()
    served = tarnvelde.CompactModel.load(compact.save())
    compact_same = np.array_equal(served.predict(dtest, False), booster.predict(dtest, "value"))
    same &= compact_same
    print(f"  compact form: {served.size_bytes} bytes, predictions identical: {compact_same}")

    # On a Vulkan GPU (lavapipe runs one on the CPU) prediction gives the same bits.
    if tarnvelde.GpuModel.available(None):
        gpu = booster.to_gpu(None)
        on_gpu = np.array_equal(gpu.predict(dtest, "value"), booster.predict(dtest, "value"))
        same &= on_gpu
        print(f"  GPU ({tarnvelde.GpuModel.device_name(None)}): predictions identical: {on_gpu}")
    else:
        print("  (no GPU adapter: the GPU prediction is left out)")
    times = f"  training time: tarnvelde {ours_time:.2f} s"
    if theirs_time is not None:
        times += f", xgboost {theirs_time:.2f} s"
    print(times)
    return same


def main():
    print("tarnvelde", tarnvelde.__version__)
    # A few hundred rows: two threads each side. More only wait on one
    # another, and on a busy machine xgboost's spinning OpenMP threads then
    # take minutes over these sets.
    cancer = load_breast_cancer()
    ok = run("breast cancer (binary:logistic)", cancer.data, cancer.target,
             {"objective": "binary:logistic", "eta": 0.1, "max_depth": 4, "nthread": 2}, ["logloss", "auc"])
    diabetes = load_diabetes()
    ok &= run("diabetes (reg:squarederror)", diabetes.data, diabetes.target,
              {"objective": "reg:squarederror", "eta": 0.05, "max_depth": 3, "nthread": 2}, ["rmse"])
    if not ok:
        raise SystemExit("reloaded predictions differ")


if __name__ == "__main__":
    main()

"""`device="gpu"` training with the histogram tree method: the GPU builds the
large nodes' histograms in exact fixed point, so the model is the one the CPU
grows, bit for bit. Runs on any Vulkan device (CI: the CPU device lavapipe);
a missing adapter fails these tests."""

import numpy as np
import pytest

from tarnvelde import DMatrix, InvalidDataError, Params, train

NAN = float("nan")
ROWS = 12000  # the root and the large nodes take the GPU path (>= 8192 rows)


def table(seed, missing=0.0):
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 200, size=(ROWS, 6)).astype(np.float32)
    if missing:
        x[rng.random(x.shape) < missing] = NAN
    return x


def integer_labels(x, classes=None):
    score = np.nan_to_num(x[:, 0], nan=50.0) + 0.5 * np.nan_to_num(x[:, 1], nan=100.0)
    if classes:
        return np.minimum(score // (300 / classes), classes - 1).astype(np.float32)
    return np.floor(score / 40).astype(np.float32)


def fit(params, d, rounds):
    booster, _ = train({"params": Params(params), "dtrain": d, "num_boost_round": rounds})
    return booster


CASES = [
    # Squared error from base score 0.5 with integer labels: the first trees'
    # gradients are multiples of 2^-1, so their nodes are built on the GPU.
    ("squared error depthwise", {"objective": "reg:squarederror", "base_score": 0.5, "max_depth": 5}, 0.0, None),
    ("squared error lossguide with missing", {"objective": "reg:squarederror", "base_score": 0.5,
                                              "grow_policy": "lossguide", "max_leaves": 24}, 0.1, None),
    ("logistic", {"objective": "binary:logistic", "max_depth": 4}, 0.05, 2),
    ("softprob", {"objective": "multi:softprob", "num_class": 3, "max_depth": 4}, 0.0, 3),
    ("categorical", {"objective": "reg:squarederror", "base_score": 0.5, "max_depth": 4, "max_cat_to_onehot": 4}, 0.05, None),
]


@pytest.mark.parametrize("name, params, missing, classes", CASES, ids=[c[0] for c in CASES])
def test_gpu_training_gives_the_cpu_model(name, params, missing, classes):
    x = table(len(name), missing)
    y = integer_labels(x, classes)
    info = {"label": y}
    if name == "categorical":
        x[:, 2] = np.nan_to_num(x[:, 2], nan=-1.0) % 12
        x[x[:, 2] == 11, 2] = NAN
        info["categorical"] = [2]
        info["label"] = y + 4 * (np.nan_to_num(x[:, 2], nan=1.0) % 3 == 0).astype(np.float32)
    d = DMatrix.dense(x, NAN, info)
    base = dict(params, tree_method="hist", eta=0.5, seed=3)
    cpu = fit(dict(base, device="cpu"), d, 6)
    gpu = fit(dict(base, device="gpu"), d, 6)
    document = gpu.save("json")
    assert document == cpu.save("json")
    if name == "categorical":
        assert b'"is_categorical": true' in document
    margins = gpu.predict(d, "margin")
    assert np.array_equal(margins.view(np.uint32), cpu.predict(d, "margin").view(np.uint32))


def test_gpu_set_up_refusal_reaches_python():
    # One bin window per feature: 65536 features exceed one dispatch
    # dimension, and training does not start.
    x = np.arange(2 * 65536, dtype=np.float32).reshape(2, 65536)
    d = DMatrix.dense(x, NAN, {"label": np.zeros(2, dtype=np.float32)})
    with pytest.raises(InvalidDataError) as info:
        fit({"device": "gpu", "tree_method": "hist"}, d, 1)
    assert str(info.value) == (
        "invalid data: the dataset's 65536 (feature, bin window) items exceed the gpu workgroup limit (65535)"
    )


def test_multiclass_with_parallel_trees_finishes(py):
    # Several trees per round share the backend; a lock held while waiting on
    # the thread pool would hang here, so the run has a time limit.
    code = """
    import numpy as np
    from tarnvelde import DMatrix, Params, train
    rng = np.random.default_rng(5)
    x = rng.integers(0, 100, size=(30000, 5)).astype(np.float32)
    y = (x[:, 0] // 25).astype(np.float32)
    d = DMatrix.dense(x, float("nan"), {"label": y})
    models = []
    for device in ("cpu", "gpu"):
        params = Params({"objective": "multi:softprob", "num_class": 4, "num_parallel_tree": 2,
                         "subsample": 0.8, "max_depth": 4, "device": device, "nthread": 4, "seed": 1})
        booster, _ = train({"params": params, "dtrain": d, "num_boost_round": 4})
        models.append(booster.save("json"))
    print("same" if models[0] == models[1] else "different")
    """
    done = py(code, timeout=240)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "same"


def test_training_in_a_forked_child_fails_cleanly(py):
    # The child inherits the parent's GPU context, whose device it must not
    # touch: GPU training there fails with the child text, and does not hang.
    code = """
    import os, sys, time
    import numpy as np
    from tarnvelde import DMatrix, Params, TarnveldeError, train
    rng = np.random.default_rng(2)
    x = rng.integers(0, 50, size=(9000, 3)).astype(np.float32)
    d = DMatrix.dense(x, float("nan"), {"label": x[:, 0].copy()})
    params = Params({"device": "gpu", "tree_method": "hist", "max_depth": 3})
    train({"params": params, "dtrain": d, "num_boost_round": 2})
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            train({"params": params, "dtrain": d, "num_boost_round": 2})
            code = 4
        except TarnveldeError as e:
            code = 0 if str(e) == "GPU backend error: the GPU context is not available in a forked child" else 5
            if code:
                print(str(e), file=sys.stderr)
        finally:
            os._exit(code)
    deadline = time.monotonic() + 120
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            print("child", os.waitstatus_to_exitcode(status))
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            print("child hung")
            break
        time.sleep(0.05)
    """
    done = py(code, timeout=240)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "child 0", done.stderr

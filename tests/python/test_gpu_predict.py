"""GPU batch prediction through `Booster.to_gpu` and `GpuModel` on the
process's adapter (a CPU Vulkan device in CI, so nothing here is skipped):
values and margins equal `Booster.predict` bit for bit for every kind of
trained forest at row counts around the batch boundaries, the device names
and probes, the refusals, and prediction in a forked child."""

import threading

import numpy as np
import pytest

from tarnvelde import (DMatrix, GpuModel, IncompatibleModelError, Params, TarnveldeError, train)

NAN = float("nan")
METAL_TEXT = ('Metal GPU prediction is only available on macOS; device="gpu" runs on Vulkan, Metal, or '
              'DirectX 12')


def features(n, cols, seed, missing=0.05):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, cols)).astype(np.float32)
    x[rng.random(size=x.shape) < missing] = np.nan
    return x


def regression_label(x, seed):
    z = np.nan_to_num(x)
    rng = np.random.default_rng(seed)
    return (1.5 * z[:, 0] - z[:, 1] + 0.5 * z[:, 0] * z[:, 2] + 0.3 * rng.normal(size=len(x))).astype(np.float32)


def tree_depth(tree):
    left, right = tree["left"], tree["right"]
    depth, stack = 0, [(0, 0)]
    while stack:
        node, d = stack.pop()
        depth = max(depth, d)
        if left[node] != -1:
            stack += [(left[node], d + 1), (right[node], d + 1)]
    return depth


def case(name):
    """(params, label of x, rounds, extra DMatrix info)."""
    deep = {"min_child_weight": 0.0, "reg_lambda": 0.0, "eta": 0.5}
    noise = lambda x, s: np.random.default_rng(s).normal(size=len(x)).astype(np.float32)  # noqa: E731
    classes = lambda x, s: np.digitize(regression_label(x, s), [-1.0, 1.0]).astype(np.float32)  # noqa: E731
    two = lambda x, s: np.stack([regression_label(x, s), -0.5 * regression_label(x, s + 1)], 1)  # noqa: E731
    return {
        "depth16": (dict(deep, max_depth=16), noise, 3),
        "depth17": (dict(deep, max_depth=17), noise, 2),
        "categorical": ({"max_depth": 5}, regression_label, 8),
        "symmetric": ({"grow_policy": "symmetric", "max_depth": 5}, regression_label, 8),
        "vector leaves": ({"multi_strategy": "multi_output_tree", "tree_method": "hist", "max_depth": 5},
                          lambda x, s: np.ascontiguousarray(two(x, s), np.float32), 6),
        "shrunk": ({"model_shrink_rate": 0.9, "max_depth": 4}, regression_label, 6),
        "softprob": ({"objective": "multi:softprob", "num_class": 3, "max_depth": 4}, classes, 5),
        "softmax": ({"objective": "multi:softmax", "num_class": 3, "max_depth": 4}, classes, 5),
        "dart": ({"booster": "dart", "rate_drop": 0.3, "skip_drop": 0.0, "max_depth": 4}, regression_label, 10),
        "binary": ({"objective": "binary:logistic", "max_depth": 4},
                   lambda x, s: (regression_label(x, s) > 0).astype(np.float32), 6),
    }[name]


CASES = ["depth16", "depth17", "categorical", "symmetric", "vector leaves", "shrunk", "softprob", "softmax",
         "dart", "binary"]


def with_category(x, seed):
    rng = np.random.default_rng(seed)
    x = x.copy()
    x[:, 3] = rng.integers(0, 9, size=len(x)).astype(np.float32)
    x[rng.random(size=len(x)) < 0.05, 3] = np.nan
    return x


def rows_for(name, n, seed):
    x = features(n, 6, seed)
    return with_category(x, seed) if name == "categorical" else x


def matrix(name, x, label=None):
    info = {} if label is None else {"label": label}
    if name == "categorical":
        info["categorical"] = [3]
    return DMatrix.dense(x, NAN, info)


@pytest.fixture(scope="module", params=CASES)
def trained(request):
    name = request.param
    params, label_of, rounds = case(name)
    n = 20000 if name.startswith("depth") else 2000
    x = features(n, 6, seed=len(name))
    if name == "categorical":
        x = with_category(x, 3)
    y = label_of(x, 7)
    if name == "categorical":
        y = (y + np.array([2, -1, 0.5, 3, -2, 0, 1, -3, 4], np.float32)[np.nan_to_num(x[:, 3]).astype(int)])
    booster, _ = train({"params": Params(params), "dtrain": matrix(name, x, y), "num_boost_round": rounds})
    return name, booster, booster.to_gpu(None)


def assert_bits_equal(got, want):
    got, want = np.asarray(got), np.asarray(want)
    assert got.dtype == np.float32 and got.shape == want.shape
    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))


def test_model_table_is_what_it_says(trained):
    name, booster, _ = trained
    info = booster.model_info()
    depths = [tree_depth(t) for t in info["trees"]]
    if name == "depth16":
        assert max(depths) == 16
    elif name == "depth17":
        assert max(depths) == 17
    elif name == "vector leaves":
        assert booster.vector_leaves
    elif name == "shrunk":
        assert info["shrinkage"] is not None
    elif name == "dart":
        assert min(info["tree_weights"]) < 1.0
    elif name == "categorical":
        assert any(any(t["categorical"]) for t in info["trees"])


@pytest.mark.parametrize("n", [1, 15, 16, 63, 64, 65, 257, 3000])
def test_values_and_margins_equal_the_cpu(trained, n):
    name, booster, gpu = trained
    d = matrix(name, rows_for(name, n, seed=100 + n))
    for kind in ("value", "margin"):
        assert_bits_equal(gpu.predict(d, kind), booster.predict(d, kind))
    rounds = booster.num_boosted_rounds
    if name != "shrunk":
        for r in [(1, rounds), (0, 1), (rounds - 1, 0)]:
            assert_bits_equal(gpu.predict(d, "margin", r), booster.predict(d, "margin", r))


def test_shapes_follow_the_objective(trained):
    name, booster, gpu = trained
    d = matrix(name, rows_for(name, 10, seed=1))
    width = {"softprob": 3, "vector leaves": 2}.get(name, 1)
    assert gpu.predict(d, "value").shape == ((10,) if width == 1 else (10, width))
    assert gpu.predict(d, "margin").shape == ((10, 3) if name == "softmax" else gpu.predict(d, "value").shape)


def test_across_the_262144_row_batch_and_other_sources():
    x = features(262145, 4, seed=9)
    y = regression_label(x, 1)
    d = DMatrix.dense(x, NAN, {"label": y})
    booster, _ = train({"params": Params({"objective": "multi:softprob", "num_class": 3, "max_depth": 5}),
                        "dtrain": DMatrix.dense(x[:5000], NAN, {"label": np.digitize(y[:5000], [-1, 1])
                                                                .astype(np.float32)}),
                        "num_boost_round": 4})
    gpu = booster.to_gpu("gpu")
    assert_bits_equal(gpu.predict(d, "value"), booster.predict(d, "value"))
    # The same rows with a -999 marker, as CSR, and with base margins.
    marked = np.where(np.isnan(x[:3000]), np.float32(-999.0), x[:3000])
    dm = DMatrix.dense(np.ascontiguousarray(marked), -999.0, {})
    assert_bits_equal(gpu.predict(dm, "margin"), booster.predict(dm, "margin"))
    rows, cols = np.nonzero(~np.isnan(x[:3000]))
    indptr = np.concatenate([[0], np.cumsum(np.bincount(rows, minlength=3000))]).astype(np.uint64)
    csr = DMatrix.csr((indptr.astype(np.int64), cols.astype(np.int64), x[:3000][rows, cols].astype(np.float32)),
                      4, {})
    assert_bits_equal(gpu.predict(csr, "margin"), booster.predict(csr, "margin"))
    margins = DMatrix.dense(x[:500], NAN, {"base_margin": np.linspace(-1, 1, 500).astype(np.float32)})
    assert_bits_equal(gpu.predict(margins, "value"), booster.predict(margins, "value"))
    bad = DMatrix.dense(x[:500], NAN, {"base_margin": np.zeros(1000, np.float32)})
    with pytest.raises(TarnveldeError, match=r"prediction base_margin length \(expected 1500, got 1000\)"):
        gpu.predict(bad, "value")


@pytest.fixture(scope="module")
def small():
    x = features(400, 4, seed=2)
    d = DMatrix.dense(x, NAN, {"label": regression_label(x, 3)})
    xv = features(400, 4, seed=4)
    v = DMatrix.dense(xv, NAN, {"label": regression_label(xv, 5)})
    booster, _ = train({"params": Params({"max_depth": 6, "eta": 0.9}), "dtrain": d, "num_boost_round": 100,
                        "evals": [(v, "valid")], "early_stopping_rounds": 2})
    assert booster.best_iteration is not None and booster.best_iteration + 1 < booster.num_boosted_rounds
    return booster, d


def test_ranges_and_argument_errors(small):
    booster, d = small
    gpu = booster.to_gpu(None)
    # None stops at the best iteration; (0, 0) takes every round.
    assert_bits_equal(gpu.predict(d, "margin"), booster.predict(d, "margin"))
    assert_bits_equal(gpu.predict(d, "margin", (0, 0)), booster.predict(d, "margin", (0, 0)))
    assert not np.array_equal(gpu.predict(d, "margin", (0, 0)), gpu.predict(d, "margin"))
    with pytest.raises(ValueError, match=r'^unknown prediction kind "Value"$'):
        gpu.predict(d, "Value")
    with pytest.raises(ValueError, match="expected tuple of length 2, but got tuple of length 3"):
        gpu.predict(d, "Value", (0, 1, 2))
    with pytest.raises(IncompatibleModelError, match="is out of range for a model with"):
        gpu.predict(d, "value", (0, 10**6))
    with pytest.raises(OverflowError):
        gpu.predict(d, "value", (-1, 2))
    with pytest.raises(TypeError):
        gpu.predict(booster, "value")
    with pytest.raises(TarnveldeError, match=r"prediction feature count \(expected 4, got 3\)"):
        gpu.predict(DMatrix.dense(np.zeros((5, 3), np.float32), NAN, {}), "value")
    assert gpu.predict(data=d, kind="value").shape == (400,)
    assert gpu.device == "gpu"
    with pytest.raises(TypeError):
        GpuModel()


def test_one_model_predicts_from_many_threads(small):
    booster, d = small
    gpu = booster.to_gpu(None)
    want = booster.predict(d, "margin", (0, 0))
    results, errors = [], []

    def work():
        try:
            for _ in range(20):
                results.append(gpu.predict(d, "margin", (0, 0)))
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors and len(results) == 120
    for got in results:
        assert_bits_equal(got, want)


def test_devices_and_probes(small):
    booster, d = small
    assert GpuModel.available(None) is True
    assert GpuModel.available("gpu") is True
    assert "llvmpipe" in GpuModel.device_name(None)
    assert GpuModel.device_name(device="gpu") == GpuModel.device_name(None)
    assert GpuModel.available("metal") is False and GpuModel.device_name("metal") is None
    for bad, shown in [("GPU", '"GPU"'), ('a"b\\c\t\n', '"a\\"b\\\\c\\t\\n"'), ("", '""')]:
        message = f'unknown GPU device {shown}; expected "metal" or "gpu"'
        for call in (GpuModel.available, GpuModel.device_name, booster.to_gpu):
            with pytest.raises(TarnveldeError) as e:
                call(bad)
            assert str(e.value) == message
    with pytest.raises(TarnveldeError) as e:
        booster.to_gpu("metal")
    assert str(e.value) == METAL_TEXT
    for call in (GpuModel.available, booster.to_gpu):
        with pytest.raises(TypeError):
            call()
        with pytest.raises(TypeError):
            call(3)
    assert_bits_equal(booster.to_gpu(device="gpu").predict(d, "value"), booster.to_gpu(None).predict(d, "value"))
    assert GpuModel.predict.__text_signature__ == "($self, data, kind, iteration_range=None)"
    assert GpuModel.device_name.__doc__ == ("The name of the GPU `device` picked, if any (for diagnostics and\n"
                                            "benchmarks).")


def test_models_that_do_not_predict_through_the_forest():
    x = features(300, 3, seed=6, missing=0.0)
    d = DMatrix.dense(x, NAN, {"label": regression_label(x, 1)})
    texts = {
        "gblinear": "incompatible model for `model`: gblinear models predict from their linear weights, not the "
                    "tree forest",
        "linear_tree": "incompatible model for `model`: `linear_tree` models predict through per-leaf linear "
                       "models, which the GPU forest does not hold",
    }
    for name, params in [("gblinear", {"booster": "gblinear"}), ("linear_tree", {"linear_tree": True})]:
        booster, _ = train({"params": Params(params), "dtrain": d, "num_boost_round": 3})
        with pytest.raises(IncompatibleModelError) as e:
            booster.to_gpu(None)
        assert str(e.value) == texts[name]
    # A model without trees gives its base margins.
    empty, _ = train({"params": Params({"max_depth": 2}), "dtrain": d, "num_boost_round": 0})
    assert empty.num_trees == 0
    assert_bits_equal(empty.to_gpu(None).predict(d, "value"), empty.predict(d, "value"))


def test_prediction_in_a_forked_child_fails_cleanly(py):
    result = py("""
        import gc, os
        import numpy as np
        from tarnvelde import DMatrix, GpuModel, Params, TarnveldeError, train

        x = np.random.default_rng(0).normal(size=(500, 3)).astype(np.float32)
        d = DMatrix.dense(x, float("nan"), {"label": x[:, 0].copy()})
        booster, _ = train({"params": Params({"max_depth": 4}), "dtrain": d, "num_boost_round": 5})
        used = booster.to_gpu(None)
        used.predict(d, "value")
        fresh = booster.to_gpu(None)  # uploaded, never predicted with

        pid = os.fork()
        if pid == 0:
            code = 0
            for model in (used, fresh):
                try:
                    model.predict(d, "value")
                    code |= 1
                except TarnveldeError as e:
                    if str(e) != "GPU backend error: the GPU context is not available in a forked child":
                        code |= 2
            try:
                booster.to_gpu(None)
                code |= 4
            except TarnveldeError as e:
                if "forked child" not in str(e):
                    code |= 8
            if GpuModel.available(None) is not False:
                code |= 16
            np.testing.assert_array_equal(booster.predict(d, "value"), booster.predict(d, "value"))
            del used, fresh
            gc.collect()
            os._exit(code)
        _, status = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(status))
        np.testing.assert_array_equal(used.predict(d, "value"), booster.predict(d, "value"))
        print("parent ok")
    """, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "child 0" in result.stdout and "parent ok" in result.stdout, result.stdout + result.stderr

"""`OnlineModel` and `OnlineParams`: the update modes, training and resuming,
exact updates that equal a retrain bit for bit, approximate updates close
to a retrain, and the update's admission, stop, interrupt and poisoning
rules."""

import _thread
import json
import threading

import numpy as np
import pytest

import tarnvelde
import tarnvelde._tarnvelde as m
from tarnvelde import (
    DMatrix,
    IncompatibleModelError,
    OnlineModel,
    OnlineParams,
    Params,
    TarnveldeError,
    train,
)

NAN = float("nan")
BUSY = "the online model is being updated"


def regression(n, seed, cols=6, missing=0.0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, cols)).astype(np.float32)
    y = (2.0 * x[:, 0] - x[:, 1] + 0.5 * x[:, 2] * x[:, 3] + 0.1 * rng.normal(size=n)).astype(np.float32)
    if missing:
        x[rng.random(size=x.shape) < missing] = NAN
    return x, y


def dense(x, y, info=None):
    return DMatrix.dense(x, NAN, {"label": y, **(info or {})})


def csr_of(x, y, info=None):
    present = ~np.isnan(x)
    indptr = np.concatenate([[0], np.cumsum(present.sum(axis=1))]).astype(np.int64)
    indices = np.nonzero(present)[1].astype(np.int64)
    return DMatrix.csr((indptr, indices, x[present].astype(np.float32)), x.shape[1], {"label": y, **(info or {})})


def no_deletions():
    return np.array([], np.int64)


def node_count(booster):
    return sum(len(t["nodes"]) for t in json.loads(booster.save("json"))["trees"])


@pytest.fixture(scope="module")
def small():
    x, y = regression(300, 0)
    return x, y, dense(x, y)


# ---- modes ----

@pytest.mark.parametrize("bad, text", [(1.5, "1.5"), (2.0, "2"), (0.0, "0"), (-0.25, "-0.25"), (NAN, "NaN")])
def test_approximate_tolerance_range(bad, text):
    with pytest.raises(TarnveldeError) as info:
        OnlineParams.approximate(bad)
    assert str(info.value) == f"invalid parameter `tolerance`: must be in (0, 1], got {text}"


def test_modes():
    assert OnlineParams.approximate(1).tolerance == 1.0
    assert OnlineParams.approximate(tolerance=0.25).mode == "approximate"
    exact = OnlineParams.exact()
    assert exact.mode == "exact" and exact.tolerance is None
    with pytest.raises(TypeError):
        OnlineParams.approximate("0.5")
    with pytest.raises(TypeError):
        OnlineParams()
    with pytest.raises(TypeError):
        OnlineModel()
    names = tarnvelde._tarnvelde.__all__
    assert names.index("OnlineModel") + 1 == names.index("OnlineParams")


# ---- construction ----

def test_train_from_model_and_refusals(small):
    x, y, d = small
    params = Params({"max_depth": 3})
    online = OnlineModel.train(params, d, 5, OnlineParams.exact())
    assert online.num_row == 300
    booster, _ = train({"params": params, "dtrain": d, "num_boost_round": 5})
    assert online.model.save("binary") == booster.save("binary")
    assert online.data.num_row == 300

    resumed = OnlineModel.from_model(booster, params, d, OnlineParams.approximate(0.5))
    assert resumed.model.save("binary") == booster.save("binary")

    with pytest.raises(TypeError, match="mode"):
        OnlineModel.train(params, d, 5, "exact")
    with pytest.raises(TarnveldeError, match=r"invalid parameter `subsample`: in-place updates need no row"):
        OnlineModel.train(Params({"subsample": 0.5}), d, 5, OnlineParams.exact())

    stopped = booster.slice(0, 5, 1)
    xv, yv = regression(100, 1)
    early, _ = train({"params": Params({"max_depth": 3, "eta": 0.9}), "dtrain": d, "num_boost_round": 200,
                      "evals": [(dense(xv, yv), "v")], "early_stopping_rounds": 3})
    assert early.best_iteration is not None
    with pytest.raises(IncompatibleModelError, match=r"an early-stopped model \(best_iteration"):
        OnlineModel.from_model(early, Params({"max_depth": 3, "eta": 0.9}), d, OnlineParams.exact())
    assert early.predict(d, "value").shape == (300,)  # still usable
    # Another eta gives other first-tree leaves: refused by the cache only.
    OnlineModel.from_model(stopped, Params({"max_depth": 3, "eta": 0.15}), d, OnlineParams.exact())
    with pytest.raises(IncompatibleModelError, match="leaf .* of the first tree holds"):
        OnlineModel.from_model(stopped, Params({"max_depth": 3, "eta": 0.15}), d, OnlineParams.approximate(1.0))


# ---- exact mode: bit-identical to a retrain ----

def updated_arrays(x, y, deletions, add_x, add_y):
    keep = np.ones(len(x), bool)
    keep[deletions] = False
    return np.concatenate([x[keep], add_x]), np.concatenate([y[keep], add_y])


@pytest.mark.parametrize("seed, n, storage, categorical", [
    (0, 300, "dense", False),
    (1, 4200, "dense", False),
    (2, 1100, "csr", False),
    (3, 700, "dense", True),
    (4, 12000, "csr", False),
])
def test_exact_updates_equal_a_retrain(seed, n, storage, categorical):
    x, y = regression(n + 80, seed, missing=0.05)
    if categorical:
        x[:, 4] = np.random.default_rng(seed).integers(0, 5, len(x)).astype(np.float32)
    info = {"categorical": [4]} if categorical else {}
    make = csr_of if storage == "csr" else dense
    params = Params({"max_depth": 4, "eta": 0.4, "nthread": 2})
    cur_x, cur_y = x[:n], y[:n]
    online = OnlineModel.train(params, make(cur_x, cur_y, info), 6, OnlineParams.exact())
    rng = np.random.default_rng(seed + 10)
    steps = [(x[n:n + 40], y[n:n + 40], 10), (x[n + 40:n + 41], y[n + 40:n + 41], 0), (None, None, 25)]
    for add_x, add_y, n_del in steps:
        deletions = rng.choice(online.num_row, n_del, replace=False).astype(np.int64)
        additions = None if add_x is None else make(add_x, add_y, info)
        kept, regrown, rows = online.update(additions, deletions)
        if add_x is None:
            add_x, add_y = np.empty((0, x.shape[1]), np.float32), np.empty(0, np.float32)
        cur_x, cur_y = updated_arrays(cur_x, cur_y, deletions, add_x, add_y)
        assert (regrown, rows) == (6, len(cur_x)) and online.num_row == len(cur_x)
        retrained, _ = train({"params": params, "dtrain": make(cur_x, cur_y, info), "num_boost_round": 6})
        assert online.model.save("binary") == retrained.save("binary")
        check = make(x[:200], y[:200], info)
        assert np.array_equal(online.model.predict(check, "margin"), retrained.predict(check, "margin"))
        assert 0 <= kept <= node_count(online.model)


def test_exact_noop_update_reports_rounds_and_rows(small):
    _, _, d = small
    online = OnlineModel.train(Params({"max_depth": 3}), d, 4, OnlineParams.exact())
    before = online.model.save("binary")
    kept, regrown, rows = online.update(None, no_deletions())
    assert (regrown, rows) == (4, 300)
    assert online.model.save("binary") == before
    assert kept == node_count(online.model)


# ---- approximate mode ----

def test_cache_memory_by_component(small):
    _, _, d = small
    online = OnlineModel.train(Params({"max_depth": 3}), d, 4, OnlineParams.approximate(0.5))
    memory = m._test_online_cache_memory(online)
    assert set(memory) == {"histograms", "gradients", "slots", "node_sums", "binned"}
    assert memory["slots"] == 300 * 4
    assert memory["binned"] >= 300 * 4  # the binned rows and their row map
    assert memory["gradients"] >= 4 * 300 * 8
    # One buffer per split node, nothing besides: the histograms and the
    # gradients are all but the whole cache.
    assert memory["histograms"] > 0
    assert sum(memory.values()) <= 1.1 * (memory["histograms"] + memory["gradients"])
    online.update(None, np.array([0, 5], np.int64))
    after = m._test_online_cache_memory(online)
    assert after["slots"] == 298 * 4 and after["histograms"] == memory["histograms"]
    exact = OnlineModel.train(Params({"max_depth": 3}), d, 4, OnlineParams.exact())
    assert m._test_online_cache_memory(exact) is None
    with pytest.raises(TypeError) as e:
        m._test_online_cache_memory(d)
    assert str(e.value) == "'DMatrix' object is not an instance of 'OnlineModel'"
    assert e.value.__notes__ == ["while processing 'online'"]


def smooth(n, seed, binary, missing=0.0):
    # Label noise dominates the held-out error, so a retrain's metric moves
    # by well under 1 % when 1 % of the rows change.
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6)).astype(np.float32)
    f = np.sin(x[:, 0]) * 2 + x[:, 1] - 0.5 * x[:, 2]
    y = (f + rng.logistic(size=n) > 0) if binary else f + rng.normal(size=n)
    if missing:
        x[rng.random(size=x.shape) < missing] = NAN
    return x, y.astype(np.float32)


def holdout_metric(booster, d, y, binary):
    p = booster.predict(d, "value").astype(np.float64)
    if binary:
        p = np.clip(p, 1e-7, 1 - 1e-7)
        return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))
    return float(np.sqrt(np.mean((p - y) ** 2)))


@pytest.mark.parametrize("binary, missing", [(False, 0.0), (True, 0.0), (False, 0.05)])
def test_approximate_update_close_to_a_retrain(binary, missing):
    n = 10000
    x, y = smooth(n + 100, 3, binary, missing)
    xt, yt = smooth(20000, 99, binary, missing)
    test = dense(xt, yt)
    params = Params({"max_depth": 4, "eta": 0.1, "objective": "binary:logistic" if binary else "reg:squarederror"})
    online = OnlineModel.train(params, dense(x[:n], y[:n]), 40, OnlineParams.approximate(0.1))
    deletions = np.random.default_rng(4).choice(n, 100, replace=False).astype(np.int64)
    add_x = np.clip(x[n:], np.nanmin(x[:n], axis=0), np.nextafter(np.nanmax(x[:n], axis=0), -np.inf))
    kept, regrown, refreshed = online.update(dense(add_x, y[n:]), deletions)
    assert online.num_row == n and kept > 0 and refreshed >= 100
    cur_x, cur_y = updated_arrays(x[:n], y[:n], deletions, add_x, y[n:])
    retrained, _ = train({"params": params, "dtrain": dense(cur_x, cur_y), "num_boost_round": 40})
    ours, full = holdout_metric(online.model, test, yt, binary), holdout_metric(retrained, test, yt, binary)
    assert abs(ours / full - 1) < 0.01


@pytest.mark.parametrize("storage", [dense, csr_of])
def test_approximate_updates_do_not_depend_on_the_worker_count(storage):
    # Enough rows, and enough added and deleted ones, that the update's
    # row lists, bins and cell copies are made on the pool at 8 workers;
    # missing cells so that a CSR row stores fewer cells than columns.
    n, k = 70000, 300
    x, y = regression(n + 2 * k, 21, missing=0.1)
    lo, hi = np.nanmin(x[:n], axis=0), np.nextafter(np.nanmax(x[:n], axis=0), -np.inf)
    x[n:] = np.clip(x[n:], lo, hi)
    rng = np.random.default_rng(6)
    steps = [(slice(n + s * k, n + (s + 1) * k), rng.choice(n - k, k, replace=False).astype(np.int64))
             for s in range(2)]
    models = {}
    for nthread in (1, 8):
        online = OnlineModel.train(Params({"max_depth": 5, "nthread": nthread}), storage(x[:n], y[:n]), 8,
                                   OnlineParams.approximate(0.1))
        counts = [online.update(storage(x[rows], y[rows]), deletions) for rows, deletions in steps]
        models[nthread] = (counts, online.model.save("json"))
    assert models[1] == models[8]


def test_tolerance_decides_what_regrows():
    x, y = regression(3000, 11)
    add_x = np.clip(x[2900:2930], x[:2900].min(axis=0), np.nextafter(x[:2900].max(axis=0), -np.inf))
    counts = {}
    for tolerance in (1e-9, 1.0):
        online = OnlineModel.train(Params({"max_depth": 6}), dense(x[:2900], y[:2900]), 20,
                                   OnlineParams.approximate(tolerance))
        counts[tolerance] = online.update(dense(add_x, y[2900:2930]), np.arange(0, 2900, 100, dtype=np.int64))
    # A split kept only when no candidate beats it: nearly every touched
    # subtree regrows, and its rows get fresh gradients.
    assert counts[1e-9][2] > 10 * counts[1.0][2]
    # With tolerance 1 only splits that lost their gain or a child regrow.
    assert 30 <= counts[1.0][2] and counts[1.0][1] <= 20
    margins = online.model.predict(dense(x, y), "margin")
    assert online.update(None, no_deletions()) == (node_count(online.model), 0, 0)
    assert np.array_equal(online.model.predict(dense(x, y), "margin"), margins)


@pytest.mark.parametrize("approximate", [False, True])
def test_updates_leave_matrices_handed_out_alone(small, approximate):
    # An update may write its copy of the data into the buffer of the data
    # the last one replaced, but only when nothing else holds that buffer:
    # neither the caller's matrix nor one read from the model changes, and
    # the model's data is the kept rows then the added ones at every step.
    x, y, d = small
    mode = OnlineParams.approximate(0.5) if approximate else OnlineParams.exact()
    online = OnlineModel.train(Params({"max_depth": 3}), d, 3, mode)
    rng = np.random.default_rng(5)
    lo, hi = x.min(axis=0), np.nextafter(x.max(axis=0), -np.inf)
    expected = x.copy()
    held = []
    for step in range(6):
        add_x, add_y = regression(5, 100 + step)
        add_x = np.clip(add_x, lo, hi)
        deletions = rng.choice(online.num_row, 5, replace=False).astype(np.int64)
        keep = np.ones(len(expected), bool)
        keep[deletions] = False
        expected = np.concatenate([expected[keep], add_x])
        online.update(dense(add_x, add_y), deletions)
        np.testing.assert_array_equal(m._test_dense_values(online.data), expected)
        if step % 3 == 0:
            held.append((online.data, expected.copy()))
    for matrix, values in held:
        np.testing.assert_array_equal(m._test_dense_values(matrix), values)
    np.testing.assert_array_equal(m._test_dense_values(d), x)


def test_added_value_beyond_the_bins_is_refused(small):
    x, y, d = small
    online = OnlineModel.train(Params({"max_depth": 3}), d, 3, OnlineParams.approximate(0.5))
    big = x[:1].copy()
    big[0, 2] = 1e6
    with pytest.raises(tarnvelde.InvalidDataError, match=r"added row 0 has feature 2 = 1000000, beyond"):
        online.update(dense(big, y[:1]), no_deletions())
    assert online.num_row == 300


# ---- arguments, stops, admission ----

@pytest.mark.parametrize("deletions", [np.array([1], np.int32), np.zeros((1, 1), np.int64), [1]])
def test_deletions_kinds(small, deletions):
    _, _, d = small
    online = OnlineModel.train(Params({"max_depth": 2}), d, 2, OnlineParams.exact())
    with pytest.raises(TypeError) as info:
        online.update(None, deletions)
    assert "while processing 'deletions'" in getattr(info.value, "__notes__", [])


def test_deletion_errors_change_nothing(small):
    _, y, d = small
    online = OnlineModel.train(Params({"max_depth": 2}), d, 2, OnlineParams.exact())
    with pytest.raises(TarnveldeError, match=r"^deletions: negative row index -1$"):
        online.update(None, np.array([2, -1, -3], np.int64))
    with pytest.raises(TypeError, match="C-contiguous"):
        online.update(None, np.arange(10, dtype=np.int64)[::2])
    with pytest.raises(TarnveldeError, match="an update must leave at least one row"):
        online.update(None, np.arange(300, dtype=np.int64))
    with pytest.raises(TypeError, match="additions"):
        online.update("rows", no_deletions())
    assert online.num_row == 300
    kept, regrown, rows = online.update(None, np.array([0, 299], np.int64))
    assert online.num_row == rows == 298
    # Indices now name the updated rows: the old row 1 is row 0.
    assert online.data.label.tolist() == y[1:299].tolist()


@pytest.mark.parametrize("approximate", [False, True])
def test_on_round_stop_changes_nothing(small, approximate):
    x, y, d = small
    mode = OnlineParams.approximate(0.5) if approximate else OnlineParams.exact()
    online = OnlineModel.train(Params({"max_depth": 3}), d, 4, mode)
    before = online.model.save("binary")
    seen = []

    def stop_last(iteration, scores):
        seen.append((iteration, scores))
        return iteration == 3

    assert online.update(dense(x[:5], y[:5]), np.array([7], np.int64), on_round=stop_last) is None
    assert seen == [(i, []) for i in range(4)]
    assert online.model.save("binary") == before and online.num_row == 300


def test_stopped_approximate_updates_leave_the_histograms_as_they_were():
    # Small updates, whose histogram changes wait for the commit: an update
    # stopped at its first or its last tree leaves the state's histograms
    # bitwise as they were, so the next updates give what they give to a
    # twin that never ran it (the kept splits' gains come from the
    # histograms).
    x, y = regression(4000, 3)
    twins = [OnlineModel.train(Params({"max_depth": 5}), dense(x, y), 6, OnlineParams.approximate(0.1))
             for _ in range(2)]
    for step in range(3):
        add, deletions = dense(x[2 * step:2 * step + 2], y[2 * step:2 * step + 2]), np.array([10 + step], np.int64)
        for stop_at in (0, 5):
            assert twins[1].update(add, deletions, on_round=lambda i, scores: i == stop_at) is None
        counts = [t.update(add, deletions) for t in twins]
        assert counts[0] == counts[1]
        assert twins[0].model.save("binary") == twins[1].model.save("binary")
        assert m._test_online_cache_memory(twins[0]) == m._test_online_cache_memory(twins[1])


@pytest.mark.parametrize("getter", ["model", "data", "update"])
def test_reads_from_the_update_callback_are_busy(small, getter):
    _, _, d = small
    online = OnlineModel.train(Params({"max_depth": 2}), d, 2, OnlineParams.exact())
    rows_seen = []

    def on_round(iteration, scores):
        rows_seen.append(online.num_row)
        if getter == "update":
            online.update(None, no_deletions())
        else:
            getattr(online, getter)

    with pytest.raises(TarnveldeError, match=BUSY):
        online.update(None, np.array([0], np.int64), on_round=on_round)
    assert rows_seen == [300] and online.num_row == 300


def test_two_threads_one_is_busy(small):
    _, _, d = small
    online = OnlineModel.train(Params({"max_depth": 2}), d, 2, OnlineParams.exact())
    entered, release = threading.Event(), threading.Event()
    results = []

    def slow(iteration, scores):
        entered.set()
        release.wait(30)

    worker = threading.Thread(target=lambda: results.append(online.update(None, no_deletions(), slow)))
    worker.start()
    assert entered.wait(30)
    with pytest.raises(TarnveldeError, match=BUSY):
        online.update(None, no_deletions())
    release.set()
    worker.join(30)
    assert results and results[0][1:] == (2, 300)


def test_keyboard_interrupt_during_the_update_changes_nothing(small, ctrl_c):
    x, y, d = small
    online = OnlineModel.train(Params({"max_depth": 3}), d, 3, OnlineParams.approximate(0.5))
    before = online.model.save("binary")

    def on_round(iteration, scores):
        if iteration == 2:
            _thread.interrupt_main()  # pending when the job asks to commit

    with pytest.raises(KeyboardInterrupt):
        online.update(dense(x[:3], y[:3]), no_deletions(), on_round=on_round)
    assert online.model.save("binary") == before and online.num_row == 300


def test_internal_failure_poisons_the_model(small):
    _, _, d = small
    online = OnlineModel.train(Params({"max_depth": 2}), d, 2, OnlineParams.exact())
    tarnvelde._tarnvelde._test_fail_next_online_update()
    with pytest.raises(BaseException, match="panicked"):
        online.update(None, no_deletions())
    poisoned = "an earlier update of this online model panicked; its state is unknown"
    for call in (lambda: online.model, lambda: online.data, lambda: online.update(None, no_deletions())):
        with pytest.raises(TarnveldeError, match=poisoned):
            call()
    assert online.num_row == 300


# A second thread runs an update, held either in its `on_round` callback or
# at the start of its commit, while the main thread forks. The child reports
# what its model and a new update give, the parent releases the held update.
FORK_DURING_UPDATE = """
import json, os, threading, time
import numpy as np
import tarnvelde
from tarnvelde import DMatrix, OnlineModel, OnlineParams, Params

HOLD, MODE = {hold!r}, {mode!r}
hooks = tarnvelde._tarnvelde
rng = np.random.default_rng(0)
x = rng.normal(size=(300, 4)).astype(np.float32)
y = (x[:, 0] - x[:, 1] + 0.1 * rng.normal(size=300)).astype(np.float32)
mode = OnlineParams.exact() if MODE == "exact" else OnlineParams.approximate(0.5)
online = OnlineModel.train(Params({{"max_depth": 3}}), DMatrix.dense(x, float("nan"), {{"label": y}}), 3, mode)
before = online.model.save("binary")
entered, release = threading.Event(), threading.Event()

def on_round(iteration, scores):
    if HOLD == "round" and iteration == 1:
        entered.set()
        release.wait(60)

results = []
additions = DMatrix.dense(x[:5], float("nan"), {{"label": y[:5]}})
if HOLD == "commit":
    hooks._test_hold_online_commits(True)
worker = threading.Thread(target=lambda: results.append(online.update(additions, np.array([0], np.int64), on_round)))
worker.start()
if HOLD == "round":
    assert entered.wait(60)
else:
    deadline = time.monotonic() + 60
    while not hooks._test_online_commit_held() and time.monotonic() < deadline:
        time.sleep(0.005)

def attempt(call):
    try:
        return call()
    except Exception as e:
        return str(e)

pid = os.fork()
if pid == 0:
    seen = {{"model": attempt(lambda: online.model.save("binary") == before), "rows": online.num_row,
             "update": attempt(lambda: list(online.update(None, np.array([1, 2], np.int64)))),
             "rows_after": online.num_row}}
    print(json.dumps(seen), flush=True)
    os._exit(0)
release.set()
hooks._test_hold_online_commits(False)
worker.join(60)
_, status = os.waitpid(pid, 0)
print(json.dumps({{"parent": list(results[0]) if results else None, "rows": online.num_row, "status": status}}))
"""


@pytest.mark.parametrize("mode", ["exact", "approximate"])
@pytest.mark.parametrize("hold", ["round", "commit"])
def test_forked_child_drops_the_update_of_a_parent_thread(py, hold, mode):
    r = py(FORK_DURING_UPDATE.format(hold=hold, mode=mode), timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    child, parent = (json.loads(line) for line in r.stdout.splitlines())
    if hold == "round":
        # The commit had not begun: the child has the last committed state,
        # and its own updates work.
        assert (child["model"], child["rows"], child["rows_after"]) == (True, 300, 298)
        assert isinstance(child["update"], list) and len(child["update"]) == 3
    else:
        poisoned = "an earlier update of this online model panicked; its state is unknown"
        assert (child["model"], child["update"]) == (poisoned, poisoned)
    assert (parent["status"], parent["rows"]) == (0, 304) and len(parent["parent"]) == 3

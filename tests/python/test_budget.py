"""`train_with_budget`: arguments and their conversions, the core's
refusals, the Booster it returns, a comparison with xgboost, and the
dedicated pools of `nthread` workers (`install_nthread_pool`)."""

import math
import os
import threading

import numpy as np
import pytest

import tarnvelde._tarnvelde as m
from tarnvelde import Booster, DMatrix, InvalidDataError, Params, TarnveldeError, train_with_budget

try:
    import xgboost
except ImportError:  # checked by the `xgb` fixture: the comparison never skips
    xgboost = None

NAN = float("nan")


def regression(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(size=(n, 5)).astype(np.float32)
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
         + rng.normal(size=n)).astype(np.float32)
    return x, y


X, Y = regression(1500, 0)
D = DMatrix.dense(X, NAN, {"label": Y})


def rmse(a, b):
    return float(np.sqrt(np.mean((np.asarray(a, np.float64) - b) ** 2)))


@pytest.fixture(scope="module")
def xgb():
    if xgboost is None:
        pytest.fail("xgboost is not installed in this environment; the peer comparison needs it")
    return xgboost


def test_returns_a_booster_and_honours_the_limits():
    booster = train_with_budget(Params({}), D, 1.0)
    assert type(booster) is Booster
    rounds = booster.num_boosted_rounds
    assert 10 < rounds <= 1000 and booster.num_trees == rounds
    pred = booster.predict(D, "value")
    assert rmse(pred, Y) < 0.5 * float(np.std(Y))
    # Keywords, the integer 2 as a budget, None as absent.
    limited = train_with_budget(params=Params({}), dtrain=D, budget=2, iteration_limit=3, stopping_rounds=None)
    assert limited.num_boosted_rounds == 3
    same = train_with_budget(Params({}), D, 1.0, None, None)
    assert same.num_boosted_rounds == rounds
    np.testing.assert_array_equal(same.predict(D, "value"), pred)
    impatient = train_with_budget(Params({}), D, 1.0, stopping_rounds=1)
    assert impatient.num_boosted_rounds <= rounds


def test_docstring():
    assert train_with_budget.__doc__ == (
        "Trains in budget mode (`tarnvelde::training::budget`). There is no\n"
        "round hook, so it is not interruptible.")
    assert train_with_budget.__text_signature__ == (
        "(params, dtrain, budget, iteration_limit=None, stopping_rounds=None)")


@pytest.mark.parametrize("budget, shown", [(0, "0"), (5.0, "5"), (-1.0, "-1"), (NAN, "NaN"), (7.5, "7.5")])
def test_budget_outside_the_interval(budget, shown):
    with pytest.raises(TarnveldeError, match=None) as info:
        train_with_budget(Params({}), D, budget)
    assert str(info.value) == f"invalid parameter `budget`: must be in (0, 5), got {shown}"


@pytest.mark.parametrize(
    "args, kwargs, exc, note",
    [
        ((3, D, 1.0), {}, TypeError, "params"),
        ((Params({}), "x", 1.0), {}, TypeError, "dtrain"),
        ((Params({}), D, "1.0"), {}, TypeError, "budget"),
        ((Params({}), D, 1.0, -1), {}, OverflowError, "iteration_limit"),
        ((Params({}), D, 1.0), {"stopping_rounds": 2**64}, OverflowError, "stopping_rounds"),
        ((Params({}), D, 1.0), {"iteration_limit": 1.5}, TypeError, "iteration_limit"),
    ],
)
def test_argument_conversions(args, kwargs, exc, note):
    with pytest.raises(exc) as info:
        train_with_budget(*args, **kwargs)
    assert f"while processing '{note}'" in getattr(info.value, "__notes__", [])


def test_core_refusals():
    with pytest.raises(TypeError):
        train_with_budget(Params({}), D)
    for name in ("iteration_limit", "stopping_rounds"):
        with pytest.raises(TarnveldeError) as info:
            train_with_budget(Params({}), D, 1.0, **{name: 0})
        assert str(info.value) == f"invalid parameter `{name}`: must be at least 1"
    with pytest.raises(TarnveldeError) as info:
        train_with_budget(Params({"eta": 0.1, "max_depth": 3, "seed": 1}), D, 1.0)
    assert str(info.value) == (
        "invalid parameter `budget`: budget mode derives the learning rate, tree shape, and round count itself; "
        "leave `eta`, `max_depth`, `seed` at the default")
    with pytest.raises(TarnveldeError) as info:
        train_with_budget(Params({"objective": "reg:absoluteerror"}), D, 1.0)
    assert str(info.value) == (
        "invalid parameter `objective`: `reg:absoluteerror` is not supported by budget mode (it needs a "
        "single-output objective with a pointwise loss)")
    with pytest.raises(TarnveldeError) as info:
        train_with_budget(Params({}), DMatrix.dense(X, NAN, {}), 1.0)
    assert str(info.value) == "empty dataset: train_with_budget: dtrain has no labels"


@pytest.mark.parametrize("objective", ["reg:squarederror", "binary:logistic", "count:poisson"])
def test_weights_that_overflow_the_weighted_sums_are_the_datas_fault(objective):
    # Finite f32 weights, each accepted, whose weighted gradient sums overflow
    # f32: refused as bad `weights`, not as a broken model.
    y = (Y > np.median(Y)).astype(np.float32)
    d = DMatrix.dense(X[:200], NAN, {"label": y[:200], "weight": np.full(200, 3e38, np.float32)})
    with pytest.raises(InvalidDataError) as info:
        train_with_budget(Params({"objective": objective}), d, 1.0)
    assert str(info.value) == (
        "invalid weights: the root's Hessian sum or leaf value is not a finite f32: the weighted gradient sums "
        f"overflow (largest weight 3{'0' * 38}); scale the weights down")


def test_held_out_error_close_to_xgboost(xgb):
    # No validation split and no tuning on our side; xgboost stops early on a
    # fifth of the training rows. The comparison's spread is a few percent
    # of the noise level on 2000 held-out rows.
    x, y = regression(4000, 1)
    xt, yt = regression(2000, 2)
    ours = train_with_budget(Params({}), DMatrix.dense(x, NAN, {"label": y}), 1.0)
    ours_rmse = rmse(ours.predict(DMatrix.dense(xt, NAN, {}), "value"), yt)
    cut = 3200
    peer = xgb.train({"eta": 0.1, "max_depth": 6, "tree_method": "hist", "nthread": 2},
                     xgb.DMatrix(x[:cut], label=y[:cut]), 2000,
                     evals=[(xgb.DMatrix(x[cut:], label=y[cut:]), "valid")], early_stopping_rounds=50,
                     verbose_eval=False)
    peer_rmse = rmse(peer.predict(xgb.DMatrix(xt), iteration_range=(0, peer.best_iteration + 1)), yt)
    assert ours_rmse < 1.08 * peer_rmse, (ours_rmse, peer_rmse)


# ---- dedicated pools ----

def thread_count():
    return len(os.listdir("/proc/self/task"))


def test_install_nthread_pool_cases(py):
    r = py(
        """
        import os, time
        import tarnvelde._tarnvelde as m

        def threads():
            return len(os.listdir('/proc/self/task'))

        def settled():
            # A joined thread can stay listed for a moment while the kernel
            # finishes its exit.
            for _ in range(500):
                if threads() == base:
                    break
                time.sleep(0.01)
            return threads() - base

        m._test_pool_state()  # the process pool (2 workers) exists
        base = threads()
        seen = []
        def report(n, index, on_process_pool):
            seen.append((n, index >= 0, on_process_pool, threads() - base))
            return len(seen)

        # 0: on the calling thread; from a process-pool worker its loops use that pool.
        print(m._test_install_nthread_pool(0, report, True), seen[-1])
        print(m._test_install_nthread_pool(0, report, False), seen[-1][1:3])
        # A dedicated pool of exactly that many workers, from the main thread
        # (no pool) and from a worker of the process pool, gone afterwards.
        print(m._test_install_nthread_pool(3, report, False), seen[-1], settled())
        print(m._test_install_nthread_pool(5, report, True), seen[-1], settled())
        try:
            m._test_install_nthread_pool(0, lambda *a: 1 / 0, True)
        except ZeroDivisionError:
            print('raised')
        try:
            m._test_install_nthread_pool(5000, report, False)
        except Exception as e:
            print(type(e).__name__, e)
        """,
        env={"TARNVELDE_NUM_THREADS": "2"},
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "1 (2, True, True, 0)",
        "2 (False, False)",
        "3 (3, True, False, 3) 0",
        "4 (5, True, False, 5) 0",
        "raised",
        "TarnveldeError invalid parameter `nthread`: must be at most 4096, got 5000",
    ]


def test_budget_training_runs_on_a_dedicated_pool(py):
    # While the core trains with the lock released, another thread counts
    # the process's threads: the dedicated pool adds exactly `nthread`, and
    # they are gone when the call returns.
    r = py(
        """
        import os, threading, time
        import numpy as np
        import tarnvelde._tarnvelde as m

        def threads():
            return len(os.listdir('/proc/self/task'))

        rng = np.random.default_rng(0)
        x = rng.uniform(size=(6000, 6)).astype(np.float32)
        y = (np.sin(6 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.3 * rng.normal(size=6000)).astype(np.float32)
        d = m.DMatrix.dense(x, float('nan'), {'label': y})
        m._test_pool_state()
        done = threading.Event()
        peak = []
        def watch():
            top = 0
            while not done.is_set():
                top = max(top, threads())
            peak.append(top)
        w = threading.Thread(target=watch)
        w.start()
        base = threads()  # with the watcher
        b = m.train_with_budget(m.Params({'nthread': 3}), d, 2.0, iteration_limit=40)
        # A joined thread can stay listed for a moment while the kernel
        # finishes its exit.
        for _ in range(500):
            if threads() == base:
                break
            time.sleep(0.01)
        after = threads()
        done.set()
        w.join()
        print(b.num_boosted_rounds, peak[0] - base, after - base)
        """,
        env={"TARNVELDE_NUM_THREADS": "2"},
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["40", "3", "0"]


def test_same_model_on_pools_of_one_and_eight():
    x, y = regression(9000, 4)
    x[::7, 1] = NAN
    d = DMatrix.dense(x, NAN, {"label": y})
    one = train_with_budget(Params({"nthread": 1}), d, 1.0, iteration_limit=15)
    eight = train_with_budget(Params({"nthread": 8}), d, 1.0, iteration_limit=15)
    assert one.save("json") == eight.save("json")

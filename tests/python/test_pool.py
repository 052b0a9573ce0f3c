"""The process pool: built at the first heavy call, one per process across
forks, and the limit on nested forks."""

import threading
import time

import numpy as np
import pytest

import tarnvelde._tarnvelde as m


def test_pool_built_lazily_and_reused(py):
    r = py(
        """
        import os
        import numpy as np
        import tarnvelde._tarnvelde as m

        def threads():
            return len(os.listdir('/proc/self/task'))

        X = np.ones((10, 3), np.float32)
        before = threads()
        m.DMatrix.dense(X, np.nan, {})
        first = threads()
        state1 = m._test_pool_state()
        m.DMatrix.dense(X, np.nan, {})
        state2 = m._test_pool_state()
        print(first - before, threads() - first, state1 == state2, state1[2], state1[3])
        """,
        env={"TARNVELDE_NUM_THREADS": "3"},
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["3", "0", "True", "3", "True"]


def test_concurrent_first_calls_share_one_pool(py):
    r = py(
        """
        import threading
        import tarnvelde._tarnvelde as m

        barrier = threading.Barrier(4)
        states = []
        def run():
            barrier.wait()
            states.append(m._test_pool_state())
        ts = [threading.Thread(target=run) for _ in range(4)]
        for t in ts: t.start()
        for t in ts: t.join()
        print(len(states), len({s[1] for s in states}))
        """,
        env={"TARNVELDE_NUM_THREADS": "2"},
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["4", "1"]


FORK_PRELUDE = """
import os, sys
import numpy as np
import tarnvelde._tarnvelde as m
from tarnvelde import TarnveldeError

X = np.arange(12, dtype=np.float32).reshape(4, 3)

def heavy_ok():
    return m.DMatrix.dense(X, np.nan, {}).num_row == 4

def in_child(fork, body):
    # Runs body() in a child made by `fork`; returns its printed result.
    rfd, wfd = os.pipe()
    pid = fork()
    if pid == 0:
        os.close(rfd)
        try:
            out = repr(body())
        except BaseException as e:
            out = repr(('raised', type(e).__name__, str(e)))
        os.write(wfd, out.encode())
        os._exit(0)
    os.close(wfd)
    chunks = []
    while True:
        b = os.read(rfd, 65536)
        if not b:
            break
        chunks.append(b)
    os.waitpid(pid, 0)
    return eval(b''.join(chunks).decode())
"""


def test_forked_child_builds_its_own_pool(py):
    r = py(
        FORK_PRELUDE
        + """
parent = m._test_pool_state()
child = in_child(os.fork, lambda: (heavy_ok(), m._test_pool_state()))
again = m._test_pool_state()
print(parent[0], child[0], child[1][0], again[0], again[1] == parent[1], heavy_ok())
""",
        env={"TARNVELDE_NUM_THREADS": "2"},
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0", "True", "1", "0", "True", "True"]


def test_child_without_fork_hook_moves_to_next_slot(py):
    # A raw fork(2) through ctypes skips os.register_at_fork's hooks: the
    # child finds the parent's id on slot 0 and advances by itself.
    r = py(
        FORK_PRELUDE
        + """
import ctypes
libc = ctypes.PyDLL(None)
libc.fork.restype = ctypes.c_int
m._test_pool_state()
child = in_child(libc.fork, lambda: (m._test_advance_fork_generation(0), heavy_ok(), m._test_pool_state()[0]))
print(child[0], child[1], child[2], m._test_pool_state()[0])
""",
        env={"TARNVELDE_NUM_THREADS": "2"},
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0", "True", "1", "0"]


def test_multiprocessing_fork_workers(py):
    r = py(
        """
        import multiprocessing as mp
        import numpy as np
        import tarnvelde._tarnvelde as m

        def work(i):
            X = np.full((5, 2), float(i), np.float32)
            d = m.DMatrix.dense(X, np.nan, {'label': np.arange(5, dtype=np.float32)})
            return d.num_row, float(d.label.sum()), m._test_pool_state()[0]

        if __name__ == '__main__':
            parent = m._test_pool_state()
            with mp.get_context('fork').Pool(2) as p:
                results = p.map(work, range(6))
            print(all(r[:2] == (5, 10.0) for r in results), all(r[2] >= 1 for r in results))
            print(m._test_pool_state() == parent)
        """,
        env={"TARNVELDE_NUM_THREADS": "2"},
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "True", "True"]


def test_nested_fork_limit(py):
    # 64 real nested forks: the process at generation 63 still gets a pool,
    # its child at 64 gets the error from every heavy call while light
    # methods keep working.
    r = py(
        FORK_PRELUDE
        + """
def descend(depth):
    if depth == 63:
        ok63 = heavy_ok() and m._test_pool_state()[0] == 63
        def at_limit():
            outcomes = []
            for _ in range(2):
                try:
                    heavy_ok()
                    outcomes.append('no error')
                except TarnveldeError as e:
                    outcomes.append(str(e))
            light = m.Params({'eta': 0.5}).to_dict()['eta']
            return outcomes, light, m._test_advance_fork_generation(0)
        return ok63, in_child(os.fork, at_limit)
    return in_child(os.fork, lambda: descend(depth + 1))

print(repr(descend(0)))
""",
        env={"TARNVELDE_NUM_THREADS": "1"},
    )
    assert r.returncode == 0, r.stderr
    ok63, (outcomes, light, generation) = eval(r.stdout)
    assert ok63 is True
    assert outcomes == ["cannot start a thread pool after 64 nested forks"] * 2
    assert light == 0.5
    assert generation == 64


def test_limit_message_shows_table_size_whatever_the_counter(py):
    r = py(
        """
        import tarnvelde._tarnvelde as m
        from tarnvelde import TarnveldeError
        m._test_advance_fork_generation(70)
        try:
            m._test_pool_state()
        except TarnveldeError as e:
            print(type(e).__name__, '|', e)
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "TarnveldeError | cannot start a thread pool after 64 nested forks"


def test_heavy_call_releases_the_interpreter_lock():
    # Large enough that a copy takes several milliseconds even with the
    # storage mapped in huge pages.
    X = np.ones((16000, 2500), np.float32)
    spans = []

    def worker():
        for _ in range(3):
            t0 = time.perf_counter()
            m.DMatrix.dense(X, np.nan, {})
            spans.append((t0, time.perf_counter()))

    ticks = []
    t = threading.Thread(target=worker)
    t.start()
    while t.is_alive():
        ticks.append(time.perf_counter())
        time.sleep(0.0005)
    t.join()
    # Some main-thread iteration must fall well inside a call's duration.
    inside = [
        tick for (a, b) in spans if b - a > 0.004
        for tick in ticks if a + 0.001 < tick < b - 0.001
    ]
    if not any(b - a > 0.004 for a, b in spans):
        pytest.skip("calls too fast to observe")
    assert inside


SPAWN_FAILURE = """
import errno, os, resource
import numpy as np
import tarnvelde as tv

def vm_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

def set_room(room):
    # Address space for `room` more bytes than mapped now (None: no limit).
    soft = resource.RLIM_INFINITY if room is None else vm_bytes() + room
    resource.setrlimit(resource.RLIMIT_AS, (soft, resource.RLIM_INFINITY))

rng = np.random.default_rng(0)
x = rng.normal(size=(200, 3)).astype(np.float32)
x[:, 1] = rng.integers(0, 4, size=200)
y = x[:, 0].copy()

def matrix():
    return tv.DMatrix.dense(x, float("nan"), {"label": y})

def boost(d, **params):
    return tv.train({"params": tv.Params(params), "dtrain": d, "num_boost_round": 2})

def forest(d):
    request = {"method": '"flow"', "n_t": 2, "duplicate_k": 1, "column_kinds": ["continuous", "integer", "continuous"],
               "training": tv.Params({"max_depth": 2}), "num_boost_round": 2, "seed": 1}
    return tv.ForestModel.fit(tv.ForestParams(request), tv.DMatrix.dense(x, float("nan"), {}))

d = None if {first_pool} else matrix()
set_room(256 << 20)
try:
    {call}
    print("no failure")
except BaseException as e:
    print(type(e).__name__, "|", str(e).replace(os.strerror(errno.EAGAIN), "EAGAIN"))
set_room(None)
os.environ["TARNVELDE_NUM_THREADS"] = "2"
{retry}
print("then ok")
"""


# Every thread a call starts, when the system refuses it: the process pool's
# workers, the thread a training or other long call runs on (made too large
# for the room by TARNVELDE_MIN_STACK) and a dedicated `nthread` pool's
# workers. Each gives its own error, and the same call works once threads
# can start again.
@pytest.mark.parametrize(
    "env, first_pool, call, retry, expected",
    [
        ({"TARNVELDE_NUM_THREADS": "4096"}, True, "matrix()", "matrix()", "OSError | cannot start a thread pool: EAGAIN"),
        ({"TARNVELDE_MIN_STACK": str(1 << 30)}, False, "boost(d)", "boost(d)",
         "InternalError | failed to spawn thread: EAGAIN"),
        ({"TARNVELDE_MIN_STACK": str(1 << 30)}, False, "forest(d)", "forest(d)",
         "InternalError | failed to spawn thread: EAGAIN"),
        ({}, False, "boost(d, nthread=4096)", "boost(d, nthread=2)",
         "TarnveldeError | invalid parameter `nthread`: EAGAIN"),
    ],
)
def test_threads_that_cannot_start(py, env, first_pool, call, retry, expected):
    code = SPAWN_FAILURE.replace("{first_pool}", str(first_pool)).replace("{call}", call).replace("{retry}", retry)
    r = py(code, env={"TARNVELDE_NUM_THREADS": "2", **env})
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [expected, "then ok"]

"""The process at interpreter exit while a thread is still inside a long call:
the interpreter ends such a thread when it retakes the lock; the process
must still end with its normal status, never through std::terminate, and
never by a crash of the pool's workers, which may still run while the
process runs its exit handlers."""

import struct

import pytest

# Each script starts `CALL` in a loop on a thread the interpreter does not
# wait for, lets it get going, and returns. An object that the interpreter
# releases while it finalizes sleeps for a second, so that the looping thread
# retakes the lock (a poll of the training thread, or the end of a pool call)
# while the interpreter is being finalized.
PRELUDE = """
import os, signal, sys, threading, time, types
import numpy as np
from tarnvelde import (DiffusionModel, DiffusionParams, DMatrix, ForestModel, ForestParams, OnlineModel,
                       OnlineParams, Params, train, train_with_budget)

NAN = float("nan")
rng = np.random.default_rng(0)
x = rng.normal(size=(1000, 4)).astype(np.float32)
y = (x[:, 0] + np.sin(x[:, 1]) + 0.1 * rng.normal(size=1000)).astype(np.float32)
d = DMatrix.dense(x, NAN, {"label": y})
"""

SLOW_TO_RELEASE = """
class SlowToRelease:
    def __del__(self, sleep=time.sleep):
        sleep(1.0)

holder = types.ModuleType("_slow_to_release")
holder.obj = SlowToRelease()
sys.modules[holder.__name__] = holder
del holder
"""

HELPERS = """
def forest_params():
    return ForestParams({"method": '"flow"', "n_t": 4, "duplicate_k": 4, "column_kinds": ["continuous"] * 4,
                         "training": Params({"max_depth": 3, "tree_method": "hist", "max_bin": 16}),
                         "num_boost_round": 20, "seed": 1})

def diffusion_params():
    r = DiffusionParams.preset("treeffuser")
    r.update(training=Params(r["training"]), num_boost_round=200, early_stopping=None, n_repeats=2)
    return DiffusionParams(r)

def updates(online):
    while True:
        online.update(DMatrix.dense(x[:20], NAN, {"label": y[:20]}), np.array([0, 1], np.int64))
"""

CALLS = {
    "train": 'train({"params": Params({"max_depth": 3}), "dtrain": d, "num_boost_round": 10**9})',
    "train_on_round_sleeps": ('train({"params": Params({"max_depth": 3}), "dtrain": d, "num_boost_round": 10**9, '
                              '"on_round": lambda i, r: time.sleep(0.2)})'),
    "online_train": "OnlineModel.train(Params({'max_depth': 3}), d, 10**9, OnlineParams.approximate(0.5))",
    "online_update": "updates(OnlineModel.train(Params({'max_depth': 3}), d, 400, OnlineParams.approximate(0.5)))",
    "train_with_budget": "while True: train_with_budget(Params({}), d, 0.5)",
    "forest_fit": "while True: ForestModel.fit(forest_params(), DMatrix.dense(x[:200], NAN, {}))",
    "diffusion_fit": ("while True: DiffusionModel.fit(diffusion_params(), "
                      "DMatrix.dense(x[:200], NAN, {'label': y[:200, None].copy()}))"),
}

DAEMON = """
def work():
    {call}

threading.Thread(target=work, daemon=True).start()
time.sleep(0.5)
print("returning")
"""

# Ctrl-C while the main thread joins a worker inside `update`, caught; the
# handler is installed here since an inherited SIGINT may be ignored.
CTRL_C_DURING_JOIN = """
signal.signal(signal.SIGINT, signal.default_int_handler)
online = OnlineModel.train(Params({"max_depth": 3}), d, 400, OnlineParams.approximate(0.5))
worker = threading.Thread(target=updates, args=(online,), daemon=True)
worker.start()
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    worker.join()
except KeyboardInterrupt:
    print("returning")
"""

# One fit on a thread the interpreter does not wait for, on a million rows
# (after the duplication or the repeats), so that the pool's workers are
# inside a tree's row-chunked histograms when the main thread returns. The
# interpreter finalizes at once, and the calling thread's next poll, which
# stops the fit, may come only after the exit handlers have started: the
# workers may still build while they run, so whatever the workers use must
# outlive them. The check at the end covers that whatever the timing.
IN_FLIGHT = """
xs = rng.normal(size=(20000, 6)).astype(np.float32)

def forest_fit():
    r = ForestParams.preset("forest_flow")
    r.update(training=Params(r["training"]), n_t=50, duplicate_k=50, num_boost_round=200)
    ForestModel.fit(ForestParams(r), DMatrix.dense(xs, NAN, {{"label": (xs[:, 0] > 0).astype(np.float32)}}))

def diffusion_fit():
    r = DiffusionParams.preset("treeffuser")
    r.update(training=Params(dict(r["training"], max_depth=10, max_leaves=0, grow_policy="depthwise")),
             num_boost_round=10**6, early_stopping=None, n_repeats=50)
    label = (xs[:, :1] + rng.normal(size=(20000, 1))).astype(np.float32)
    DiffusionModel.fit(DiffusionParams(r), DMatrix.dense(xs, NAN, {{"label": label}}))

threading.Thread(target={call}, daemon=True).start()
time.sleep(2.0)
print("returning")
"""

IN_FLIGHT_CALLS = {"forest_fit_in_flight": "forest_fit", "diffusion_fit_in_flight": "diffusion_fit"}

SCRIPTS = {name: PRELUDE + SLOW_TO_RELEASE + HELPERS + DAEMON.format(call=call) for name, call in CALLS.items()}
SCRIPTS["ctrl_c_during_join_of_update"] = PRELUDE + SLOW_TO_RELEASE + HELPERS + CTRL_C_DURING_JOIN
SCRIPTS.update({name: PRELUDE + IN_FLIGHT.format(call=call) for name, call in IN_FLIGHT_CALLS.items()})


@pytest.mark.parametrize("name", list(SCRIPTS))
def test_exit_while_a_thread_is_inside_a_long_call(py, name):
    r = py(SCRIPTS[name], timeout=120)
    assert "terminate called" not in r.stderr
    assert (r.returncode, r.stdout) == (0, "returning\n"), r.stderr[-2000:]


def imported_symbols(path):
    """The undefined symbols of an ELF64 little-endian file's dynamic symbol
    table: the names it takes from other libraries."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF" and data[4:6] == b"\x02\x01", path
    (shoff,) = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names = set()
    for _, kind, _, _, offset, size, link, _, _, entsize in sections:
        if kind != 11:  # SHT_DYNSYM
            continue
        strings = sections[link][4]
        for at in range(offset, offset + size, entsize):
            name, _, _, section = struct.unpack_from("<IBBH", data, at)
            if section == 0 and name:
                start = strings + name
                names.add(data[start:data.index(b"\0", start)].decode())
    return names


def test_the_module_registers_no_destructor_to_run_at_exit():
    # An object of static storage duration with a destructor is destroyed by
    # the exit handlers while the pool's workers may still use it; the module
    # keeps every such object for the life of the process (`*new T`), so it
    # never registers one through __cxa_atexit. Thread-local destructors run
    # when their own thread ends and are not counted.
    from tarnvelde import _tarnvelde

    assert "__cxa_atexit" not in imported_symbols(_tarnvelde.__file__)

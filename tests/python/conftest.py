import os
import subprocess
import sys
import textwrap

# The extension adds its private test hooks (`_test_*`) only when this is set
# at import; tests that look at the module's public surface run in a fresh
# interpreter without it.
os.environ.setdefault("TARNVELDE_TEST_HOOKS", "1")

import signal  # noqa: E402

import pytest  # noqa: E402


def pytest_configure(config):
    # pytest-xdist workers ignore SIGINT (the controller handles Ctrl-C); the
    # tests that interrupt a training loop need Python's own handler, as in a
    # plain run.
    if hasattr(config, "workerinput"):
        signal.signal(signal.SIGINT, signal.default_int_handler)


def run_py(code, env=None, hooks=True, timeout=300):
    """Runs `code` in a fresh interpreter; returns the CompletedProcess."""
    full_env = dict(os.environ)
    if not hooks:
        full_env.pop("TARNVELDE_TEST_HOOKS", None)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=full_env,
    )


@pytest.fixture
def py():
    return run_py


@pytest.fixture
def ctrl_c():
    """Python's own SIGINT handler (KeyboardInterrupt) for a test that relies
    on Ctrl-C: a run started with SIGINT ignored (a shell's background job,
    `nohup`) leaves it ignored, and `_thread.interrupt_main` then does
    nothing. The previous handler is restored afterwards."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)

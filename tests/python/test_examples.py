"""Every script in examples/ and the README's Python snippets run to the end,
so none of them rots. Each runs in a fresh interpreter inside a scratch
directory (figures it writes land there), with a non-interactive plotting
backend."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))


def test_there_are_examples():
    assert EXAMPLES


@pytest.mark.parametrize("script", EXAMPLES, ids=[p.name for p in EXAMPLES])
def test_example_runs(script, tmp_path):
    env = dict(os.environ, MPLBACKEND="Agg")
    env.pop("TARNVELDE_TEST_HOOKS", None)
    r = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=600)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-4000:]
    assert r.stdout.strip()


def test_ebm_shapes_without_matplotlib_says_what_to_install(tmp_path):
    # matplotlib is not a dependency of the package: without it the example
    # stops at once with one line naming what to install, and no traceback.
    script = next(p for p in EXAMPLES if p.name == "ebm_shapes.py")
    code = ("import runpy, sys; sys.modules['matplotlib'] = None; "
            f"runpy.run_path({str(script)!r}, run_name='__main__')")
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.strip().splitlines() == [
        "ebm_shapes.py draws its figure with matplotlib, which is not installed: pip install matplotlib"]


def test_readme_snippets_run_in_order(tmp_path):
    # The guide's snippets form one session: each block runs after the ones
    # above it, with their names in scope, and every assert in them holds.
    blocks = re.findall(r"^```python\n(.*?)^```", (ROOT / "README.md").read_text(), re.S | re.M)
    assert len(blocks) > 10
    script = tmp_path / "readme_session.py"
    script.write_text("\n".join(f"# ---- README block {i}\n{b}" for i, b in enumerate(blocks)))
    env = dict(os.environ, MPLBACKEND="Agg")
    env.pop("TARNVELDE_TEST_HOOKS", None)
    r = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=600)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-4000:]

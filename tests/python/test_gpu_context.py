"""The process's GPU context as Python sees it: adapter choice by
GPU_ADAPTER_NAME, no driver at all, and forked children. The context is made
once per process, so every case runs in a fresh interpreter."""

import pytest

REPORT = """
    import os
    import numpy as np
    from tarnvelde import DMatrix, GpuModel, Params, TarnveldeError, train
    x = np.arange(64, dtype=np.float32).reshape(32, 2)
    dtrain = DMatrix.dense(x, float("nan"), {"label": np.ascontiguousarray(x[:, 0])})
    booster, _ = train({"params": Params({"max_depth": 2}), "dtrain": dtrain, "num_boost_round": 2})
    try:
        booster.to_gpu(None)
        made = "made"
    except TarnveldeError as e:
        made = str(e)
    print(GpuModel.available(None), GpuModel.device_name(None), made, sep="|")
"""

NO_DRIVER = "GPU backend error: no gpu adapter found (no Vulkan, Metal, or DirectX 12 driver)"


@pytest.mark.parametrize(
    "env, expected",
    [
        ({"GPU_ADAPTER_NAME": ""}, "True|llvmpipe|made"),
        ({"GPU_ADAPTER_NAME": "LLVMPipe (llvm"}, "True|llvmpipe|made"),
        ({"GPU_ADAPTER_NAME": "Radeon PRO"},
         "False|None|GPU backend error: no gpu adapter matches GPU_ADAPTER_NAME=radeon pro"),
        # The Vulkan loader pointed at a driver file that does not exist.
        ({"VK_ICD_FILENAMES": "/nonexistent/icd.json", "VK_DRIVER_FILES": "/nonexistent/icd.json"},
         f"False|None|{NO_DRIVER}"),
        ({"VK_ICD_FILENAMES": "/nonexistent/icd.json", "VK_DRIVER_FILES": "/nonexistent/icd.json",
          "GPU_ADAPTER_NAME": "llvmpipe"}, f"False|None|{NO_DRIVER}"),
    ],
)
def test_adapter_choice_and_missing_drivers(py, env, expected):
    run = py(REPORT, env=env)
    assert run.returncode == 0, run.stderr
    available, name, made = run.stdout.strip().split("|")
    want_available, want_name, want_made = expected.split("|")
    assert (available, made) == (want_available, want_made)
    assert name.startswith(want_name) if want_name != "None" else name == "None"


def test_a_child_of_a_process_that_never_used_the_gpu_makes_its_own_context(py):
    run = py("""
        import os
        from tarnvelde import GpuModel
        pid = os.fork()
        if pid == 0:
            os._exit(0 if GpuModel.available(None) and "llvmpipe" in GpuModel.device_name(None) else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "0"


def test_a_child_of_a_process_that_used_the_gpu_is_refused(py):
    run = py("""
        import os
        from tarnvelde import GpuModel
        assert GpuModel.available(None)
        pid = os.fork()
        if pid == 0:
            ok = GpuModel.available(None) is False and GpuModel.device_name(None) is None
            os._exit(0 if ok else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "0"

#!/usr/bin/env python3
"""GPU batch prediction beside the CPU, in one run.

A 500-tree depth-8 model is trained here (random labels, lambda 0 and
min_child_weight 0, so that its trees are close to complete). The same
1,000,000 x 28 dense rows (uniform in [-1, 1), 2% missing) are predicted as
margins by `Booster.predict` (the CPU, at all workers) and by
`Booster.to_gpu(None).predict` (the process's GPU adapter), each timed as
the best of --repeat calls after one untimed call; the forest upload
(`to_gpu`) is timed once. The two results must be equal bit for bit. The
ratio is GPU time / CPU time. On a CPU Vulkan device (lavapipe) the "GPU"
is the same processor, so the figures are for the record only.

With --binary (the core's bench_gpu_predict) the same shape also runs step
by step: host row conversion, the queued uploads, the forest_predict
dispatch, the copy into the read-back buffer and the read-back, each timed
alone, which shows where the time goes.

    python bench/gpu_peers.py [--quick] [--repeat 5] [--package DIR]
                              [--binary build/bench/bench/bench_gpu_predict]

--package is a directory holding the `tarnvelde` package (default: the
release build's python-pkg, as scripts/test.sh lays it out). --quick
predicts a tenth of the rows.
"""

import argparse
import os
import subprocess
import sys
import textwrap

ROWS, COLS, TREES = 1_000_000, 28, 500

RUN = """
import time, numpy as np, tarnvelde
rng = np.random.default_rng(7)
xt = rng.uniform(-1, 1, size=(100_000, COLS)).astype(np.float32)
yt = rng.standard_normal(100_000).astype(np.float32)
params = tarnvelde.Params({"max_depth": 8, "eta": 0.1, "lambda": 0.0, "min_child_weight": 0.0})
booster, _ = tarnvelde.train({"params": params, "dtrain": tarnvelde.DMatrix.dense(xt, float("nan"), {"label": yt}),
                              "num_boost_round": TREES})
rng = np.random.default_rng(11)
x = rng.uniform(-1, 1, size=(ROWS, COLS)).astype(np.float32)
x[rng.random(x.shape) < 0.02] = np.nan
d = tarnvelde.DMatrix.dense(x, float("nan"), None)

def best_of(f):
    f()
    best = float("inf")
    for _ in range(REPEAT):
        t0 = time.perf_counter(); out = f(); best = min(best, time.perf_counter() - t0)
    return best, out

t_cpu, cpu = best_of(lambda: booster.predict(d, "margin"))
t0 = time.perf_counter(); gpu_model = booster.to_gpu(None); t_upload = time.perf_counter() - t0
t_gpu, gpu = best_of(lambda: gpu_model.predict(d, "margin"))
equal = int(np.sum(cpu.view(np.uint32) == gpu.view(np.uint32)))
print(tarnvelde.GpuModel.device_name(None))
print(t_cpu, t_gpu, t_upload, equal, cpu.size)
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--repeat", type=int, default=5)
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--package", default=os.path.join(here, "..", "build", "release", "python-pkg"))
    ap.add_argument("--binary", default=None)
    args = ap.parse_args()
    rows = ROWS // 10 if args.quick else ROWS
    workers = os.cpu_count() or 1

    env = dict(os.environ, PYTHONPATH=os.path.abspath(args.package), TARNVELDE_NUM_THREADS=str(workers))
    prelude = f"ROWS = {rows}\nCOLS = {COLS}\nTREES = {TREES}\nREPEAT = {args.repeat}\n"
    out = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(RUN)], env=env, check=True,
                         capture_output=True, text=True).stdout.splitlines()
    adapter = out[0]
    t_cpu, t_gpu, t_upload, equal, size = (float(v) for v in out[1].split())
    print(f"{TREES} depth-8 trees trained here; {rows} x {COLS} rows; GPU adapter: {adapter}")
    print(f"  CPU Booster.predict  threads={workers:<3d} {rows / t_cpu:12.0f} rows/s  ({t_cpu * 1e3:.1f} ms)")
    print(f"  GPU GpuModel.predict             {rows / t_gpu:12.0f} rows/s  ({t_gpu * 1e3:.1f} ms; "
          f"to_gpu upload {t_upload * 1e3:.1f} ms)")
    print(f"  ratio gpu/cpu time {t_gpu / t_cpu:.2f}   {int(equal)}/{int(size)} margins bit-equal")
    if args.binary:
        steps = subprocess.run([args.binary, "--rows", str(rows), "--repeat", str(args.repeat)], check=True,
                               capture_output=True, text=True).stdout
        print("  step by step (bench_gpu_predict, complete random trees of the same shape):")
        for line in steps.splitlines():
            print("    " + line)


if __name__ == "__main__":
    main()

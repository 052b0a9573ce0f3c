#!/usr/bin/env python3
"""Boulevard leaf-kernel inference: `BoulevardInference.fit` plus 90 %
confidence intervals for 10,000 query rows, on a 5,000-row, 200-round
Boulevard model, with the exact solver and with the Nyström solver (500
landmarks). Each solver runs in its own fresh interpreter on the same
seeded model; printed: fit and interval times and the child's peak RSS
above its level after training. No peer library offers these intervals;
the exact solver is the reference of the Nyström one (their mean relative
half-width difference is printed).

    python bench/boulevard_inference.py [--quick]

--quick uses 1,000 training rows, 50 rounds and 2,000 query rows.
"""

import argparse
import json
import os
import subprocess
import sys

CHILD = r"""
import json, resource, sys, time
import numpy as np
import tarnvelde as tv
rows, rounds, queries, landmarks = (int(a) for a in sys.argv[1:5])
rng = np.random.default_rng(0)
x = rng.uniform(-2, 2, size=(rows + queries, 8)).astype(np.float32)
y = (np.sin(x[:, 0]) * 2 + x[:, 1] ** 2 - x[:, 2] + rng.normal(size=rows + queries)).astype(np.float32)
train = tv.DMatrix.dense(x[:rows], float("nan"), {"label": y[:rows]})
query = tv.DMatrix.dense(x[rows:], float("nan"), {})
params = tv.Params({"booster": "boulevard", "max_depth": 6, "eta": 0.8, "subsample": 0.8, "seed": 1})
booster, _ = tv.train({"params": params, "dtrain": train, "num_boost_round": rounds})
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
bi = tv.BoulevardInference.fit(booster, train, None, None, landmarks or None, 7)
t1 = time.perf_counter()
iv = bi.confidence_intervals(query, 0.1)
t2 = time.perf_counter()
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
np.save(sys.argv[5], iv[:, 1] - iv[:, 0])
print(json.dumps({"fit": t1 - t0, "intervals": t2 - t1, "peak_mib": (peak - base) / 1024}))
"""


def run(args, landmarks, out):
    env = dict(os.environ)
    r = subprocess.run([sys.executable, "-c", CHILD, str(args[0]), str(args[1]), str(args[2]), str(landmarks), out],
                       capture_output=True, text=True, env=env, check=True)
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    a = ap.parse_args()
    sizes = (1000, 50, 2000) if a.quick else (5000, 200, 10000)
    print(f"load: {os.getloadavg()}")
    print(f"Boulevard model: {sizes[0]} rows, {sizes[1]} rounds; 90% confidence intervals for {sizes[2]} rows")
    import numpy as np

    widths = {}
    for name, m in (("exact", 0), ("nystrom-500", 500)):
        out = f"/tmp/boulevard_inference_{name}.npy"
        r = run(sizes, m, out)
        widths[name] = np.load(out)
        print(f"  {name:12s} fit {r['fit']:8.3f} s  intervals {r['intervals']:8.3f} s  "
              f"total {r['fit'] + r['intervals']:8.3f} s  peak +{r['peak_mib']:.0f} MiB")
    rel = np.mean(np.abs(widths["nystrom-500"] - widths["exact"]) / widths["exact"])
    print(f"  Nyström vs exact half-widths: mean relative difference {rel:.4f}")
    print(f"load: {os.getloadavg()}")


if __name__ == "__main__":
    main()

"""Conditional diffusion models against treeffuser (0.2) and NGBoost (0.5):
held-out CRPS and fit + 100-sample draw time on the same seeded data and
split (a heteroscedastic, bimodal p(y | x) of 3 features; 8,000 rows fit,
2,000 held out).

Ours runs the "treeffuser" preset (the same process, schedule and boosting
settings as treeffuser's defaults) and the "default" preset. The peers live
in virtual environments this script creates under build/bench-venvs (never
the project's .venv: treeffuser pins older numpy, scikit-learn and
lightgbm), each installed through pip, and run in a subprocess that reads
the arrays from and writes its results to a temporary folder. Every CRPS is
the ensemble estimate of `samples_crps` over 100 draws per held-out row;
NGBoost's closed-form normal CRPS is printed beside its draws' figure.

Targets: our CRPS <= treeffuser's; our fit + draw time <= 0.5x treeffuser's.

    PYTHONPATH=build/release/python-pkg .venv/bin/python bench/diffusion_peers.py [--quick]
"""

import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
VENVS = os.path.join(HERE, "..", "build", "bench-venvs")
PEERS = {"treeffuser": "treeffuser==0.2.*", "ngboost": "ngboost==0.5.*"}
N_SAMPLES = 100


def conditional_sample(n, seed):
    r = np.random.default_rng(seed)
    x = r.uniform(-1, 1, size=(n, 3)).astype(np.float32)
    mode = np.where(r.random(n) < 0.5, -1.0, 1.0)
    center = mode * (1.0 + np.abs(x[:, 0])) + 0.5 * x[:, 1]
    spread = 0.15 + 0.35 * (x[:, 2] + 1) / 2
    return x, (center + spread * r.normal(size=n)).astype(np.float32)


def venv_python(name):
    """The interpreter of the peer's own environment, created and filled on first use."""
    root = os.path.abspath(os.path.join(VENVS, name))
    python = os.path.join(root, "bin", "python")
    if not os.path.exists(python):
        base = getattr(sys, "_base_executable", sys.executable)
        subprocess.run([base, "-m", "venv", root], check=True)
        subprocess.run([python, "-m", "pip", "install", "-q", PEERS[name]], check=True)
    return python


PEER_CODE = r"""
import json, sys, time
import numpy as np
folder, name, n_samples = sys.argv[1], sys.argv[2], int(sys.argv[3])
d = np.load(folder + "/data.npz")
x, y, xt = d["x"].astype(np.float64), d["y"].astype(np.float64), d["xt"].astype(np.float64)
out = {}
t0 = time.perf_counter()
if name == "treeffuser":
    from treeffuser import Treeffuser
    model = Treeffuser(seed=0)
    model.fit(x, y[:, None])
    t1 = time.perf_counter()
    draws = np.asarray(model.sample(xt, n_samples=n_samples, seed=0), dtype=np.float64)
    t2 = time.perf_counter()
    draws = draws.reshape(n_samples, xt.shape[0])
else:
    from ngboost import NGBRegressor
    from ngboost.distns import Normal
    model = NGBRegressor(Dist=Normal, n_estimators=500, verbose=False, random_state=0).fit(x, y)
    t1 = time.perf_counter()
    dist = model.pred_dist(xt)
    draws = np.asarray(dist.sample(n_samples), dtype=np.float64).reshape(n_samples, xt.shape[0])
    t2 = time.perf_counter()
    np.save(folder + "/ngb_params.npy", np.stack([dist.params["loc"], dist.params["scale"]], axis=1))
np.save(folder + "/draws.npy", draws.T[:, :, None].astype(np.float32))
json.dump({"fit": t1 - t0, "sample": t2 - t1}, open(folder + "/times.json", "w"))
"""


def run_peer(name, folder):
    python = venv_python(name)
    subprocess.run([python, "-c", PEER_CODE, folder, name, str(N_SAMPLES)], check=True)
    with open(os.path.join(folder, "times.json")) as f:
        times = json.load(f)
    draws = np.load(os.path.join(folder, "draws.npy"))
    return times, np.ascontiguousarray(draws)


def normal_crps(mu, sigma, y):
    from math import erf, pi, sqrt
    z = (y - mu) / sigma
    cdf = 0.5 * (1 + np.array([erf(v / sqrt(2)) for v in z]))
    pdf = np.exp(-z * z / 2) / sqrt(2 * pi)
    return sigma * (z * (2 * cdf - 1) + 2 * pdf - 1 / sqrt(pi))


def ours(preset, x, y, xt):
    from tarnvelde import DiffusionModel, DiffusionParams, DMatrix, Params
    req = DiffusionParams.preset(preset)
    req["training"] = Params(req["training"])
    if req["residualizer"] is not None:
        folds, training, rounds = req["residualizer"]
        req["residualizer"] = (folds, Params(training), rounds)
    nan = float("nan")
    t0 = time.perf_counter()
    model = DiffusionModel.fit(DiffusionParams(req), DMatrix.dense(x, nan, {"label": y[:, None]}))
    t1 = time.perf_counter()
    draws = model.sample(DMatrix.dense(xt, nan, {}), N_SAMPLES, 0)
    t2 = time.perf_counter()
    return {"fit": t1 - t0, "sample": t2 - t1}, draws


def report(name, times, draws, yt):
    from tarnvelde import samples_crps, samples_quantiles
    crps = float(samples_crps(draws, yt).mean())
    q = samples_quantiles(draws, [0.05, 0.95])
    cover = float(np.mean((yt >= q[:, 0, 0]) & (yt <= q[:, 1, 0])))
    total = times["fit"] + times["sample"]
    print(f"{name:22s} CRPS {crps:.4f}  90% cover {cover:.3f}  fit {times['fit']:7.2f} s  "
          f"draw {times['sample']:6.2f} s  total {total:7.2f} s", flush=True)
    return crps, total


def main():
    quick = "--quick" in sys.argv
    n_fit, n_test = (2000, 500) if quick else (8000, 2000)
    x, y = conditional_sample(n_fit + n_test, 0)
    x, y, xt, yt = x[:n_fit], y[:n_fit], x[n_fit:], y[n_fit:]
    print(f"load: {open('/proc/loadavg').read().split()[:3]} on {os.cpu_count()} CPUs; "
          f"{n_fit} rows fit, {n_test} held out, {N_SAMPLES} draws per row", flush=True)
    rows = {}
    for preset in ("treeffuser", "default"):
        rows[f"tarnvelde {preset}"] = report(f"tarnvelde {preset}", *ours(preset, x, y, xt), yt)
    with tempfile.TemporaryDirectory() as folder:
        np.savez(os.path.join(folder, "data.npz"), x=x, y=y, xt=xt)
        for name in PEERS:
            rows[name] = report(name, *run_peer(name, folder), yt)
        ngb = np.load(os.path.join(folder, "ngb_params.npy"))
    print(f"{'ngboost closed form':22s} CRPS {float(normal_crps(ngb[:, 0], ngb[:, 1], yt).mean()):.4f}")
    print(f"load at the end: {open('/proc/loadavg').read().split()[:3]}")
    tf_crps, tf_time = rows["treeffuser"]
    for name in ("tarnvelde treeffuser", "tarnvelde default"):
        crps, total = rows[name]
        print(f"{name}: CRPS ratio ours/treeffuser {crps / tf_crps:.3f} (target <= 1), "
              f"time ratio {total / tf_time:.3f} (target <= 0.5)")


if __name__ == "__main__":
    main()

"""Counts of the generative models that size buffers: refused by name, with
the size they would need, before any allocation or work (never a
MemoryError from a real attempt, never an InternalError)."""

import time

import numpy as np
import pytest

from tarnvelde import DiffusionModel, DiffusionParams, DMatrix, ForestModel, ForestParams, Params, TarnveldeError

NAN = float("nan")
BIG = 2**40
TOP = 2**64 - 1
# Fast enough to be only a refusal: fitting or sampling would take far longer.
REFUSAL_SECONDS = 1.0


def forest_request(**over):
    r = {"method": '"flow"', "n_t": 3, "duplicate_k": 2, "column_kinds": ["continuous", "continuous", "categorical"],
         "training": Params({"max_depth": 2, "tree_method": "hist", "max_bin": 16}), "num_boost_round": 2, "seed": 1}
    r.update(over)
    return ForestParams(r)


def diffusion_request(name="treeffuser", **over):
    r = DiffusionParams.preset(name)
    r["training"] = Params({"max_depth": 2, "tree_method": "hist", "max_bin": 16})
    r.update(n_repeats=2, num_boost_round=2, n_steps=2, early_stopping=None, residualizer=None)
    r.update(over)
    return DiffusionParams(r)


@pytest.fixture(scope="module")
def tables():
    rng = np.random.default_rng(0)
    x = np.empty((30, 3), np.float32)
    x[:, :2] = rng.normal(size=(30, 2))
    x[:, 2] = rng.choice([1.0, 2.0, 3.0], size=30)
    forest = DMatrix.dense(x, NAN, {})
    classes = DMatrix.dense(x, NAN, {"label": np.array([0.0, 1.0] * 15, np.float32)})
    f = rng.normal(size=(100, 3)).astype(np.float32)
    labelled = DMatrix.dense(f, NAN, {"label": (f[:, 0] + rng.normal(size=100)).astype(np.float32)})
    return {"forest": forest, "classes": classes, "labelled": labelled}


@pytest.fixture(scope="module")
def models(tables):
    flow = ForestModel.fit(forest_request(), tables["forest"])
    diffusion = ForestModel.fit(forest_request(method='{"diffusion": {"beta_min": 0.1, "beta_max": 8}}'),
                                tables["forest"])
    return {"flow": flow, "diffusion": diffusion, "conditional": DiffusionModel.fit(diffusion_request(),
                                                                                  tables["labelled"])}


WIDE = "; categorical column 2 has 3 levels, each but the first an encoded column)"
CASES = [
    # ForestModel.fit: one GBDT per class, level and output.
    ("fit n_t", lambda t, m, v: ForestModel.fit(forest_request(n_t=v), t["forest"]), BIG,
     "invalid parameter `n_t`: 1099511627776 GBDTs do not fit in memory (1 class × 1099511627776 levels × 1 output)"),
    ("fit n_t", lambda t, m, v: ForestModel.fit(forest_request(n_t=v), t["forest"]), TOP,
     "invalid parameter `n_t`: 18446744073709551615 GBDTs do not fit in memory "
     "(1 class × 18446744073709551615 levels × 1 output)"),
    ("fit n_t with classes", lambda t, m, v: ForestModel.fit(forest_request(n_t=v), t["classes"]), TOP,
     "invalid parameter `n_t`: the GBDT count overflows usize (2 classes × 18446744073709551615 levels × 1 output)"),
    # ForestModel.fit: the noise table, rows x copies x encoded columns.
    ("fit duplicate_k", lambda t, m, v: ForestModel.fit(forest_request(duplicate_k=v), t["forest"]), BIG,
     "invalid parameter `duplicate_k`: 131941395333120 values do not fit in memory "
     "(30 rows × 1099511627776 copies × 4 encoded columns" + WIDE),
    ("fit duplicate_k continuous",
     lambda t, m, v: ForestModel.fit(forest_request(duplicate_k=v, column_kinds=None), t["forest"]), BIG,
     "invalid parameter `duplicate_k`: 98956046499840 values do not fit in memory"),
    ("fit duplicate_k", lambda t, m, v: ForestModel.fit(forest_request(duplicate_k=v), t["forest"]), TOP,
     "invalid parameter `duplicate_k`: the training set size overflows usize "
     "(30 rows × 18446744073709551615 copies × 4 encoded columns" + WIDE),
    ("sample n_rows", lambda t, m, v: m["flow"].sample(v, 0), BIG,
     "invalid parameter `n_rows`: 1099511627776 values do not fit in memory"),
    ("sample n_rows", lambda t, m, v: m["flow"].sample(v, 0), TOP,
     "invalid parameter `n_rows`: 18446744073709551615 values do not fit in memory"),
    ("impute n_imputations", lambda t, m, v: m["diffusion"].impute(t["forest"], v, None, 0), BIG,
     "invalid parameter `n_imputations`: 98956046499840 values do not fit in memory"),
    ("impute n_imputations", lambda t, m, v: m["diffusion"].impute(t["forest"], v, None, 0), TOP,
     "invalid parameter `n_imputations`: the imputed table overflows usize"),
    # DiffusionModel.fit: rows x n_repeats x (outputs + features + time); 2**55 copies need more values than a
    # buffer can index but fewer than 2**64.
    ("fit n_repeats", lambda t, m, v: DiffusionModel.fit(diffusion_request(n_repeats=v), t["labelled"]), BIG,
     "invalid parameter `n_repeats`: 549755813888000 values do not fit in memory"),
    ("fit n_repeats", lambda t, m, v: DiffusionModel.fit(diffusion_request(n_repeats=v), t["labelled"]), 2**55,
     "invalid parameter `n_repeats`: 18014398509481984000 values do not fit in memory"),
    ("fit n_repeats", lambda t, m, v: DiffusionModel.fit(diffusion_request(n_repeats=v), t["labelled"]), TOP,
     "invalid parameter `n_repeats`: the training set size overflows usize"),
    # With a residualizer of a million rounds: refused before it is fitted (80 training rows, 6 columns).
    ("fit n_repeats before the residualizer",
     lambda t, m, v: DiffusionModel.fit(diffusion_request("default", n_repeats=v, early_stopping=(2, 0.2),
                                                          residualizer=(2, Params({"max_depth": 1}), 10**6)),
                                        t["labelled"]), BIG,
     "invalid parameter `n_repeats`: 527765581332480 values do not fit in memory"),
    ("sample n_samples", lambda t, m, v: m["conditional"].sample(t["labelled"], v, 0), BIG,
     "invalid parameter `n_samples`: 109951162777600 values do not fit in memory"),
    ("sample n_samples", lambda t, m, v: m["conditional"].sample(t["labelled"], v, 0), TOP,
     "invalid parameter `n_samples`: rows × samples × outputs overflows usize"),
]


@pytest.mark.parametrize("what, call, value, text", CASES, ids=[f"{c[0]}={c[2]}" for c in CASES])
def test_count_refused_by_name_before_work(tables, models, what, call, value, text):
    start = time.perf_counter()
    with pytest.raises(TarnveldeError) as info:
        call(tables, models, value)
    elapsed = time.perf_counter() - start
    assert type(info.value) is TarnveldeError
    assert str(info.value) == text
    assert elapsed < REFUSAL_SECONDS, (what, elapsed)


def test_one_level_per_row_is_refused_before_the_table_is_encoded():
    # 20,000 levels encode as 19,999 columns: the 3.2 GB encoded table alone took seconds to build before the
    # noise table's size was refused.
    n = 20000
    params = forest_request(duplicate_k=10**9, column_kinds=["categorical"])
    data = DMatrix.dense(np.arange(n, dtype=np.float32).reshape(n, 1), NAN, {})
    start = time.perf_counter()
    with pytest.raises(TarnveldeError) as info:
        ForestModel.fit(params, data)
    elapsed = time.perf_counter() - start
    assert str(info.value) == (
        "invalid parameter `duplicate_k`: 399980000000000000 values do not fit in memory "
        "(20000 rows × 1000000000 copies × 19999 encoded columns; "
        "categorical column 0 has 20000 levels, each but the first an encoded column)")
    assert elapsed < REFUSAL_SECONDS, elapsed

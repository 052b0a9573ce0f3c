"""`booster="ebm"` from Python: the record on the Booster, model_info,
saving and loading, per-feature contributions of a main-term model, and the
held-out quality and chosen pairs beside InterpretML's explainable boosting
machines."""

import _thread

import numpy as np
import pytest

from tarnvelde import Booster, DMatrix, Params, TarnveldeError, train

try:
    from interpret.glassbox import ExplainableBoostingClassifier, ExplainableBoostingRegressor
except ImportError:  # checked by the `peers` fixture: the comparison never skips
    ExplainableBoostingClassifier = None
try:
    from sklearn.datasets import load_breast_cancer, load_diabetes
    from sklearn.metrics import roc_auc_score
    from sklearn.model_selection import KFold, train_test_split
except ImportError:
    load_breast_cancer = None

NAN = float("nan")


@pytest.fixture(scope="module")
def peers():
    if ExplainableBoostingClassifier is None or load_breast_cancer is None:
        pytest.fail("interpret-core and scikit-learn are needed for the EBM comparisons")


def dmatrix(x, y=None):
    return DMatrix.dense(np.ascontiguousarray(x, dtype=np.float32), NAN, {} if y is None else {"label": y})


def regression(n, seed, d=5):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, (n, d)).astype(np.float32)
    y = (np.sin(2 * x[:, 0]) + x[:, 1] * x[:, 2] + (x[:, 3] > 0.2) + 0.2 * rng.standard_normal(n))
    return x, y.astype(np.float32)


X, Y = regression(400, 1)
D = dmatrix(X, Y)
CLASSIC = {"booster": "ebm", "ebm_outer_bags": 3, "ebm_bag_fraction": 0.8, "ebm_interactions": 2, "max_depth": 2,
           "eta": 0.3, "seed": 5}
BOULEVARD = {"booster": "ebm", "ebm_boulevard": True, "ebm_interactions": 1, "max_depth": 2, "eta": 0.5,
             "subsample": 0.8}


@pytest.fixture(scope="module", params=["classic", "boulevard"])
def model(request):
    settings = CLASSIC if request.param == "classic" else BOULEVARD
    booster, best = train({"params": Params(settings), "dtrain": D, "num_boost_round": 6})
    return request.param, booster, best


def test_record_and_model_info(model):
    kind, booster, best = model
    assert best is None
    record = booster.ebm
    assert list(record) == ["terms", "tree_terms", "term_means", "boulevard"]
    pairs = [t for t in record["terms"] if len(t) == 2]
    assert record["terms"][:5] == [[0], [1], [2], [3], [4]] and len(pairs) == (2 if kind == "classic" else 1)
    assert [1, 2] in pairs  # the one true interaction
    assert len(record["tree_terms"]) == booster.num_trees and len(record["term_means"]) == len(record["terms"])
    if kind == "classic":
        assert record["boulevard"] is None and booster.num_trees == 3 * 6 * 7
    else:
        assert record["boulevard"] == {"learning_rate": 0.5, "subsample": 0.8, "reg_lambda": 1.0}
        assert booster.num_trees == 6 * 5 + 6 * 1
    info = booster.model_info()
    assert info["num_outputs"] == 1 and info["num_boosted_rounds"] == booster.num_trees
    for tree, term in zip(info["trees"], record["tree_terms"]):
        used = set(tree["feature"][tree["left"] != -1].tolist())
        assert used <= set(record["terms"][term])


def test_round_trips(model):
    _, booster, _ = model
    xt, _ = regression(150, 2)
    dt = dmatrix(xt)
    want = booster.predict(dt, "value")
    for fmt in ("binary", "json"):
        back = Booster.load(booster.save(fmt), fmt)
        assert back.ebm == booster.ebm
        np.testing.assert_array_equal(back.predict(dt, "value"), want)


def test_contributions_of_a_main_term_model():
    """Without pairs each tree reads one feature, so feature f's contribution
    moves exactly as the margin does when only x_f changes (the term's
    shape up to a constant), and the row's contributions sum to its margin."""
    booster, _ = train({"params": Params({**CLASSIC, "ebm_interactions": 0}), "dtrain": D, "num_boost_round": 6})
    base = np.repeat(X[:1], 20, axis=0)
    base[:, 3] = np.linspace(-1, 1, 20)
    contribs = booster.predict(dmatrix(base), "contribs")
    margin = booster.predict(dmatrix(base), "margin")
    np.testing.assert_allclose(contribs.sum(axis=1), margin, rtol=1e-5, atol=1e-5)
    others = np.delete(contribs[:, :5], 3, axis=1)
    np.testing.assert_allclose(others, np.repeat(others[:1], 20, axis=0), atol=1e-6)
    np.testing.assert_allclose(contribs[:, 3] - contribs[0, 3], margin - margin[0], atol=1e-5)


def test_refusals():
    one = dmatrix(X[:, :1], Y)
    with pytest.raises(TarnveldeError, match=r"1 features have 0 pairs, got 1"):
        train({"params": Params({"booster": "ebm", "ebm_interactions": 1}), "dtrain": one, "num_boost_round": 1})
    booster, _ = train({"params": Params(CLASSIC), "dtrain": D, "num_boost_round": 1})
    with pytest.raises(TarnveldeError, match="EBMs are boosted term by term in one run"):
        train({"params": Params(CLASSIC), "dtrain": D, "num_boost_round": 1, "init_model": booster})


# ---- beside InterpretML ----
# Comparable settings on both sides: 8 outer bags of 85 % of the rows, the
# same learning rate and round budget, trees of at most 3 leaves per term,
# per-bag early stopping on 50 rounds of held-out rows.

def screening_set():
    rows, features = 40, 12
    r = np.arange(rows)[:, None]
    c = np.arange(features)[None, :]
    x = ((r * (2 * c + 3) + 5 * c * c) % 11).astype(np.float32)
    x[:, 4] = 1.0  # constant: every pair with it scores 0
    x[:, 7] = 2.0
    x[:, 9] = x[:, 2]  # a copy: its pairs score as those of feature 2
    y = (((x[:, 0] > 5) ^ (x[:, 1] > 4)) | (x[:, 3] > 8)).astype(np.float32)
    return x, y


# The pairs that sorting every pair's score chose on `screening_set` (best
# first; ties, the copies and the 0 scores, in lexicographic order).
SCREENED_PAIRS = [
    (5, 8), (0, 2), (0, 9), (2, 8), (2, 11), (8, 9), (9, 11), (5, 10), (8, 10), (3, 6), (2, 3), (2, 5), (3, 9),
    (5, 9), (5, 6), (1, 5), (0, 5), (5, 11), (3, 5), (2, 10), (9, 10), (0, 10), (10, 11), (6, 10), (1, 8), (0, 1),
    (1, 11), (1, 2), (1, 9), (1, 10), (3, 10), (0, 6), (6, 8), (6, 11), (0, 3), (3, 11), (3, 8), (1, 3), (1, 6),
    (2, 6), (6, 9), (2, 9), (0, 8), (8, 11), (0, 11), (0, 4), (0, 7), (1, 4), (1, 7), (2, 4), (2, 7), (3, 4),
    (3, 7), (4, 5), (4, 6), (4, 7), (4, 8), (4, 9), (4, 10), (4, 11),
]


# Six bags of a logistic EBM with categorical columns that stop on their
# own held-out rows at different rounds: on 2 or 3 workers the bags share the
# workers without waiting for each other at a round's end, on 8 each bag has
# its own, and bags running beside idle workers hand them their held-out
# scores and row passes.
def stopping_set():
    rng = np.random.default_rng(3)
    n = 7001
    x = rng.normal(size=(n, 7)).astype(np.float32)
    for c in (5, 6):
        x[:, c] = rng.integers(0, 6 + 4 * c, size=n)
        x[rng.random(n) < 0.07, c] = NAN
    x[rng.random(n) < 0.05, 0] = NAN
    y = (x[:, 0] > 0.3) ^ (np.nan_to_num(x[:, 5]) % 3 == 1) ^ (rng.random(n) < 0.25)
    d = DMatrix.dense(x, NAN, {"label": y.astype(np.float32), "categorical": [5, 6]})
    params = {"booster": "ebm", "objective": "binary:logistic", "ebm_outer_bags": 6, "ebm_bag_fraction": 0.8,
              "ebm_interactions": 3, "eta": 0.2, "max_leaves": 3, "grow_policy": "lossguide", "max_depth": 0,
              "ebm_early_stopping_rounds": 3, "seed": 1}
    return d, params


def test_bags_stopping_apart_give_one_model_at_every_worker_count():
    d, params = stopping_set()
    saved = {}
    for workers in (1, 2, 3, 8):
        rounds = []
        booster, _ = train({"params": Params(dict(params, nthread=workers)), "dtrain": d, "num_boost_round": 300,
                            "on_round": lambda i, r: rounds.append(i)})
        assert rounds == list(range(len(rounds))) and 2 < len(rounds) < 600, workers
        saved[workers] = (booster.save("json"), len(rounds))
    assert len(set(saved.values())) == 1, {w: (len(b), n) for w, (b, n) in saved.items()}


@pytest.mark.parametrize("workers", [2, 3, 8])
@pytest.mark.parametrize("hook", ["raises", "ctrl_c"])
def test_a_hook_error_or_ctrl_c_stops_bags_running_apart(ctrl_c, workers, hook):
    d, params = stopping_set()
    rounds = []

    def on_round(iteration, results):
        rounds.append(iteration)
        if iteration == 3:
            if hook == "raises":
                raise ValueError("from the hook")
            _thread.interrupt_main()  # Ctrl-C for the thread polling in `train`

    expected = ValueError if hook == "raises" else KeyboardInterrupt
    with pytest.raises(expected):
        train({"params": Params(dict(params, nthread=workers, ebm_early_stopping_rounds=50)), "dtrain": d,
               "num_boost_round": 100000, "on_round": on_round})
    assert rounds == list(range(len(rounds))) and 4 <= len(rounds) < 1000


def test_pair_screening_order():
    x, y = screening_set()
    for k in (60, 7):
        settings = {"booster": "ebm", "max_depth": 2, "ebm_interactions": k}
        booster, _ = train({"params": Params(settings), "dtrain": dmatrix(x, y), "num_boost_round": 1})
        assert [tuple(t) for t in booster.ebm["terms"] if len(t) == 2] == SCREENED_PAIRS[:k]


def test_pair_screening_memory_does_not_grow_with_the_pair_count(py):
    # 6,000 features on 2 rows: 18 million pairs. Holding a record per pair
    # took about 420 MiB; what choosing 10 pairs needs is a few MiB.
    r = py("""
        import numpy as np
        from tarnvelde import DMatrix, Params, train
        features = 6000
        c = np.arange(features)
        x = np.stack([c % 3, (c * 7) % 5]).astype(np.float32)
        d = DMatrix.dense(x, float("nan"), {"label": np.array([0.0, 1.0], np.float32)})
        params = Params({"booster": "ebm", "max_depth": 2, "ebm_interactions": 10})
        def status_kib(field):
            # This process's own peak: ru_maxrss would also count the forking
            # parent's (Linux carries it across exec).
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) for l in f if l.startswith(field + ":"))
        before = status_kib("VmRSS")
        booster, _ = train({"params": params, "dtrain": d, "num_boost_round": 1})
        grown = status_kib("VmHWM") - before
        print(grown // 1024, [tuple(t) for t in booster.ebm["terms"] if len(t) == 2])
    """)
    assert r.returncode == 0, r.stderr
    grown, pairs = r.stdout.split(" ", 1)
    assert int(grown) < 64, r.stdout
    # The pairs sorting every score chose (features 0 and 11 are constant).
    assert eval(pairs) == [(1, 2), (1, 3), (1, 4), (1, 5), (1, 6), (1, 7), (1, 8), (1, 9), (1, 10), (1, 12)]


def ours(objective, x, y, interactions, rounds, eta, bags=8, **extra):
    params = {**extra, "booster": "ebm", "objective": objective, "ebm_outer_bags": bags, "ebm_bag_fraction": 0.85,
              "ebm_interactions": interactions, "eta": eta, "max_leaves": 3, "grow_policy": "lossguide",
              "max_depth": 0, "ebm_early_stopping_rounds": 50, "seed": 1}
    booster, _ = train({"params": Params(params), "dtrain": dmatrix(x, y.astype(np.float32)),
                        "num_boost_round": rounds})
    return booster


def peer_settings(interactions, rounds, eta, bags=8):
    return dict(outer_bags=bags, interactions=interactions, learning_rate=eta, max_leaves=3, max_rounds=rounds,
                early_stopping_rounds=50, validation_size=0.15, random_state=0, n_jobs=2)


def test_breast_cancer_auc_beside_interpret(peers):
    x, y = load_breast_cancer(return_X_y=True)
    xa, xb, ya, yb = train_test_split(x, y, test_size=0.25, random_state=0)
    booster = ours("binary:logistic", xa, ya, 10, 300, 0.1)
    auc = roc_auc_score(yb, booster.predict(dmatrix(xb), "value"))
    peer = ExplainableBoostingClassifier(**peer_settings(10, 300, 0.1)).fit(xa, ya)
    peer_auc = roc_auc_score(yb, peer.predict_proba(xb)[:, 1])
    assert auc >= peer_auc - 0.01, (auc, peer_auc)


def test_diabetes_rmse_beside_interpret(peers):
    """Five folds of the 442 rows: the mean RMSE has about a third of one
    fold's sampling error. Ours at eta 0.05, 500 rounds, min_child_weight 4
    (a leaf of at least 4 rows, as interpret's leaves)."""
    x, y = load_diabetes(return_X_y=True)
    ratios = []
    for a, b in KFold(5, shuffle=True, random_state=0).split(x):
        booster = ours("reg:squarederror", x[a], y[a], 10, 500, 0.05, min_child_weight=4)
        rmse = np.sqrt(np.mean((booster.predict(dmatrix(x[b]), "value") - y[b]) ** 2))
        peer = ExplainableBoostingRegressor(**peer_settings(10, 500, 0.05)).fit(x[a], y[a])
        ratios.append((rmse, np.sqrt(np.mean((peer.predict(x[b]) - y[b]) ** 2))))
    ours_mean, peer_mean = np.mean(ratios, axis=0)
    assert ours_mean <= 1.05 * peer_mean, ratios


def test_synthetic_pairs_found_by_both(peers):
    rng = np.random.default_rng(7)
    x = rng.uniform(-1, 1, (20000, 10))
    y = x[:, 0] + np.sin(2 * x[:, 4]) + 2 * x[:, 1] * x[:, 2] + 2 * x[:, 5] * x[:, 8] + 0.3 * rng.standard_normal(20000)
    booster = ours("reg:squarederror", x, y, 3, 60, 0.2, bags=2)
    ours_pairs = {tuple(t) for t in booster.ebm["terms"] if len(t) == 2}
    peer = ExplainableBoostingRegressor(**peer_settings(3, 60, 0.2, bags=2)).fit(x, y)
    peer_pairs = {tuple(sorted(t)) for t in peer.term_features_ if len(t) == 2}
    for pair in ((1, 2), (5, 8)):
        assert pair in ours_pairs, ours_pairs
        assert pair in peer_pairs, peer_pairs

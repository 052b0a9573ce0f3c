"""Budget mode against a plain step-by-step model of its rules, written
from the rules' description (five row folds, the cross-fitted split score
with its fold ratio and threshold, best-first growth until the realized
gain passes the round's target, the target schedule and the stop counters)
rather than from the C++ code. It works on a few hundred rows whose
features have few distinct values, so that every distinct value is one bin;
the objective's gradients come from the library (`_test_objective_gradients`),
everything else is recomputed here. Trees are compared node for node and the
per-round records (`_test_budget_run(..., trace=True)`) number for number,
bit for bit."""

import json
import math
import struct

import numpy as np
import pytest

import tarnvelde._tarnvelde as m
from tarnvelde import DMatrix, Params

NAN = float("nan")
FOLDS = 5
TINY = 2.0 ** -23
F32 = np.float32


# ---- the model ----------------------------------------------------------

def total(v):
    return (((v[0] + v[1]) + v[2]) + v[3]) + v[4]


class Stats:
    """Gradient sums, hessian sums and row counts per fold."""

    __slots__ = ("g", "h", "c")

    def __init__(self, g=None, h=None, c=None):
        self.g = g if g is not None else [0.0] * FOLDS
        self.h = h if h is not None else [0.0] * FOLDS
        self.c = c if c is not None else [0] * FOLDS

    def __add__(self, o):
        return Stats([a + b for a, b in zip(self.g, o.g)], [a + b for a, b in zip(self.h, o.h)],
                     [a + b for a, b in zip(self.c, o.c)])

    def __sub__(self, o):
        return Stats([a - b for a, b in zip(self.g, o.g)], [a - b for a, b in zip(self.h, o.h)],
                     [a - b for a, b in zip(self.c, o.c)])

    def add_row(self, fold, g, h):
        self.g[fold] += g
        self.h[fold] += h
        self.c[fold] += 1

    def n(self):
        return sum(self.c)


def set_score(g, h):
    w = -g / (h + 1e-8)
    return -(2.0 * g * w + (h + 1e-8) * (w * w))


def order_key(x):
    """The IEEE total order of an f64 as an integer."""
    bits = struct.unpack("<q", struct.pack("<d", x))[0]
    return bits ^ 0x7FFFFFFFFFFFFFFF if bits < 0 else bits


def f32_weight(g, h, mds, lr):
    w = -g / (h + 1e-8)
    if mds > 0:
        w = min(mds, max(-mds, w))
    with np.errstate(over="ignore", invalid="ignore"):
        return F32(w) * F32(lr)


def weights_finite(mds, lr, d, gl, hl, gr, hr):
    if not (math.isfinite(d) and math.isfinite(hl) and math.isfinite(hr)):
        return False
    return bool(np.isfinite(f32_weight(gl, hl, mds, lr)) and np.isfinite(f32_weight(gr, hr, mds, lr)))


def consistency(a):
    s = ((((abs(a[1]) + abs(a[0])) + abs(a[2])) + abs(a[3])) + abs(a[4])) / 5
    if s <= TINY:
        return 1.0
    mean = total(a) / 5
    sd = math.sqrt(total([(x - mean) * (x - mean) for x in a]) / 5)
    return min(1.0, max(0.5, 1.0 / (sd / (s + 1e-6) + 1.0)))


def ratio_threshold(z, categorical, depth, rows):
    rt = min(1.0, max(0.0, 1.0 - min(rows, 2048) / 2048))
    dt = min(1.0, min(depth, 3) / 3)
    g, f, e = (0.99 + 0.004 * (1.0 - z), 0.006, 0.984) if categorical else (1.0, 0.01, 0.98)
    d = min(1.0, max(0.5, z)) * ((0.5 + 0.5 * dt) * (f * rt))
    return min(1.0, max(e, g - d))


def score_split(node, categorical, left, right, best):
    gl, hl, gr, hr = total(left.g), total(left.h), total(right.g), total(right.h)
    nl, nr = left.n(), right.n()
    if nl == 0 or nr == 0:
        return None
    d = set_score(gl, hl) + set_score(gr, hr) - node["priority"]
    if not d > 0:
        return None
    if best >= (1.0346 if categorical else 1.0049) * d:
        return None
    if not weights_finite(node["mds"], node["lr"], d, gl, hl, gr, hr):
        return None
    al, ar, v, t = [0.0] * FOLDS, [0.0] * FOLDS, [0.0] * FOLDS, [0.0] * FOLDS
    all_valid = True
    for j in range(FOLDS):
        nlj, nrj = left.c[j], right.c[j]
        if not (nrj > 0 and nlj > 0 and nlj != nl and nrj != nr):
            all_valid = False
            continue
        side = {}
        for name, s, gs, hs in (("L", left, gl, hl), ("R", right, gr, hr)):
            go, ho = gs - s.g[j], hs - s.h[j]
            a = -go / (ho + 1e-8)
            held = 0.5 * (s.h[j] + 1e-8) * (a * a) + s.g[j] * a
            fit = (ho + 1e-8) * (a * a) + 2.0 * go * a
            side[name] = (a, held, fit)
        al[j], ar[j] = side["L"][0], side["R"][0]
        v[j] = (side["R"][1] + side["L"][1]) / (nlj + nrj)
        t[j] = 0.5 * (side["L"][2] + side["R"][2]) / ((nl + nr) - (nlj + nrj))
    if not (all_valid or node["root"]):
        return None
    p = -0.5 * node["priority"] / node["rows"]
    with np.errstate(divide="ignore", invalid="ignore"):
        jr = float(np.float64(p - total(t) / 5) / np.float64(p - total(v) / 5))
    if math.isnan(jr):
        return None
    z = (consistency(al) + consistency(ar)) / 2
    if not node["root"] and ratio_threshold(z, categorical, node["depth"], node["rows"]) > jr:
        return None
    if categorical:
        g = min(1.0, max(0.984, 0.99 + 0.004 * (1.0 - z)))
        r = min(1.12, max(g, jr))
        rms = lambda a: math.sqrt(total([x * x for x in a]) / 5)  # noqa: E731
        score = r ** 0.3 * ((0.25 * z + 0.75) * d) / (0.02 * (rms(ar) + rms(al)) + 1.0)
    else:
        r = min(1.05, max(1.0, jr))
        score = r ** 0.1 * ((0.08 * z + 0.92) * d)
    return dict(score=score, gain=d, ratio=jr, al=al, ar=ar)


def search_feature(hist, node, f, n_bins, categorical):
    bins = hist[f]
    tot = Stats()
    for b in range(n_bins):
        tot = tot + bins[b]
    missing = node["stats"] - tot
    has_missing = missing.n() != 0
    if categorical:
        order = [b for b in range(n_bins) if bins[b].n() != 0]
        order.sort(key=lambda b: (order_key(total(bins[b].g) / (total(bins[b].h) + 1e-8)), b))
    else:
        order = list(range(n_bins))
    best = None
    prefix = Stats()
    for pos, b in enumerate(order):
        prefix = prefix + bins[b]
        if not categorical and bins[b].n() == 0:
            continue
        last = pos == len(order) - 1
        if last and not has_missing:
            continue
        cands = [(prefix, node["stats"] - prefix, 0)]
        if has_missing and not last:
            cands.append((prefix + missing, tot - prefix, 1))
        for left, right, default_left in cands:
            s = score_split(node, categorical, left, right, best["score"] if best else -math.inf)
            if s is not None and (best is None or s["score"] > best["score"]):
                best = dict(s, left=left, right=right, feature=f, default_left=default_left,
                            bin=b, cats=[order[i] for i in range(pos + 1)] if categorical else None)
    return best


def grow_tree(bins, n_bins, categorical, grad, hess, target, row_gain, mds, lr):
    """One budget tree. bins[r][f] is row r's bin of feature f (-1 missing)."""
    n, n_feat = len(bins), len(n_bins)
    root = Stats()
    for r in range(n):
        root.add_row(r % FOLDS, float(grad[r]), float(hess[r]))
    g0, h0 = total(root.g), total(root.h)
    nodes = [dict(value=f32_weight(g0, h0, mds, lr), hess=F32(h0), left=-1, right=-1)]
    order = list(range(n))
    table = [0.0] * n
    realized = 0.0
    children = []
    heap = [dict(id=0, begin=0, end=n, depth=0, priority=set_score(g0, h0), stats=root)]
    while True:
        if not heap:
            stop = "Exhausted"
            break
        if len(nodes) >= 9999 or (target is not None and realized > target):
            stop = "NodeLimit" if len(nodes) >= 9999 else "GainTarget"
            break
        top = max(heap, key=lambda o: (order_key(o["priority"]), -o["id"]))
        heap.remove(top)
        rows = order[top["begin"]:top["end"]]
        hist = [[Stats() for _ in range(n_bins[f])] for f in range(n_feat)]
        for r in rows:
            for f in range(n_feat):
                if bins[r][f] >= 0:
                    hist[f][bins[r][f]].add_row(r % FOLDS, float(grad[r]), float(hess[r]))
        ctx = dict(mds=mds, lr=lr, depth=top["depth"], rows=len(rows), priority=top["priority"],
                   stats=top["stats"], root=top["id"] == 0)
        chosen = None
        for f in range(n_feat):
            c = search_feature(hist, ctx, f, n_bins[f], categorical[f])
            if c is not None and (chosen is None or c["score"] > chosen["score"]):
                chosen = c
        if chosen is None:
            continue
        f = chosen["feature"]

        def goes_left(r):
            b = bins[r][f]
            if b < 0:
                return chosen["default_left"] == 1
            return b in chosen["cats"] if categorical[f] else b <= chosen["bin"]

        left_rows = [r for r in rows if goes_left(r)]
        right_rows = [r for r in rows if not goes_left(r)]
        order[top["begin"]:top["end"]] = left_rows + right_rows
        nl = len(left_rows)
        lid, rid = len(nodes), len(nodes) + 1
        nodes[top["id"]].update(left=lid, right=rid, feature=f, default_left=chosen["default_left"],
                                bin=chosen["bin"], cats=sorted(chosen["cats"]) if categorical[f] else None,
                                gain=F32(chosen["gain"]))
        kids = [(lid, top["begin"], top["begin"] + nl, chosen["left"], chosen["al"]),
                (rid, top["begin"] + nl, top["end"], chosen["right"], chosen["ar"])]
        for cid, b, e, st, w in kids:
            value = f32_weight(total(st.g), total(st.h), mds, lr)
            nodes.append(dict(value=value, hess=F32(total(st.h)), left=-1, right=-1))
            if target is not None:
                s = 0.0
                for r in order[b:e]:
                    gr = row_gain(r, value)
                    s = s + (gr - table[r])
                    table[r] = gr
                realized = realized + s / n
            children.append((chosen["ratio"], w, e - b))
        for cid, b, e, st, _ in kids:
            heap.append(dict(id=cid, begin=b, end=e, depth=top["depth"] + 1, priority=set_score(total(st.g), total(st.h)),
                             stats=st))
    return dict(nodes=nodes, children=children, stop=stop, realized=realized, order=order)


def tree_quality(children, averaged):
    peak = total_w = acc = 0.0
    for ratio, a, rows in children:
        s = ((((abs(a[1]) + abs(a[0])) + abs(a[2])) + abs(a[3])) + abs(a[4])) / 5
        c = 1.0
        if not s <= TINY:
            mean = total(a) / 5
            sd = math.sqrt(total([(x - mean) * (x - mean) for x in a]) / 5)
            share = sum(1 for x in a if x >= 0) / 5
            c = min(1.0, max(0.5, max(share, 1 - share) / (sd / s + 1)))
        o = (0.01 * c + 0.99) * ratio
        v = math.sqrt(max(rows, 1)) * c
        if o > peak:
            peak = o
        acc = acc + min(1.05, max(0.95, o)) * v
        total_w = total_w + v
    if not averaged:
        return peak
    return acc / total_w if total_w > 0 else 0.0


def round_target(b, l0, l):
    c = max(b, 0.1)
    u = 10 / c
    k = (u - 2) / ((u - 1) * u)
    p = 10.0 ** -min(c, 3.0)
    if b <= 0.2:
        return max(l0, TINY) * (p * k)
    mix = min(0.995, max(0.85, 1 - 0.1 * b))
    return (max((1 - mix) * l + mix * l0, TINY) * (p * k)) * 1.2


def logistic_loss(x, y):
    x, y = float(x), float(y)
    return max(x, 0.0) + math.log1p(math.exp(-abs(x))) - y * x


def squared_loss(x, y):
    r = float(x) - float(y)
    return 0.5 * 1.0 * (r * r)  # scale_pos_weight 1


def mean_of(losses):
    s = -0.0
    for v in losses:
        s += v
    return s / max(len(losses), 1)


def reference_run(bins, n_bins, categorical, labels, weights, gradients, loss, averaged, budget, limit, margin0):
    """The round loop; `gradients(margins)` gives (grad, hess) f32 arrays."""
    n = len(labels)
    w = [1.0] * n if weights is None else [float(v) for v in weights]
    x = 1.0 + 0.65 * (budget - 1) if budget > 1 else budget
    eta = 10.0 ** -x
    patience = math.ceil(3 * min(6.0, max(1.0, 10.0 ** (0.5 * max(budget - 1, 0.0)))))
    raw_cap = 1000 * min(4.0, max(1.0, 10.0 ** (0.35 * max(budget - 1, 0.0))))
    cap = min(int(math.floor(raw_cap + 0.5)), limit)
    margins = np.full(n, margin0, dtype=np.float32)
    losses = [w[i] * loss(margins[i], labels[i]) for i in range(n)]
    l0 = cur = best = mean_of(losses)
    weak = stale = since = t = 0
    records, trees = [], []
    while True:
        if t >= cap:
            return records, trees, "RoundCap"
        target = round_target(budget, l0, cur) if since <= patience + 1 else None
        grad, hess = gradients(margins)
        before = margins.copy()

        def row_gain(r, delta):
            return losses[r] - w[r] * loss(F32(before[r] + F32(delta)), labels[r])

        tree = grow_tree(bins, n_bins, categorical, grad, hess, target, row_gain, 0.0, F32(eta))
        trees.append(tree)
        for r in range(n):
            node = 0
            while tree["nodes"][node]["left"] >= 0:
                nd = tree["nodes"][node]
                b = bins[r][nd["feature"]]
                left = nd["default_left"] == 1 if b < 0 else (
                    b in nd["cats"] if nd["cats"] is not None else b <= nd["bin"])
                node = nd["left"] if left else nd["right"]
            margins[r] = F32(margins[r] + tree["nodes"][node]["value"])
        t += 1
        q = tree_quality(tree["children"], averaged)
        on_target = tree["stop"] == "GainTarget"
        since = 0 if on_target else since + 1
        size = len(tree["nodes"])
        is_weak = size < 5 and q < 0.99 and not on_target
        weak += is_weak
        losses = [w[i] * loss(margins[i], labels[i]) for i in range(n)]
        mean = mean_of(losses)
        if math.isfinite(mean):
            stale = 0 if best > mean else stale + 1
        records.append(dict(round=t - 1, nodes=size, tree_stop=tree["stop"], target=target,
                            realized=tree["realized"] if target is not None else 0.0, quality=q, S=since,
                            W=weak, N=stale, weak=bool(is_weak), mean_loss=mean))
        if not math.isfinite(mean):
            trees.pop()
            return records, trees, "NonFiniteLoss"
        cur = mean
        if is_weak and size == 1:
            return records, trees, "WeakStump"
        if weak >= patience:
            return records, trees, "WeakRounds"
        if stale >= patience:
            return records, trees, "NoImprovement"
        if mean < best:
            best = mean


# ---- data and comparison ----------------------------------------------------

def noisy_set(n, seed, task, noise=1.0):
    """Few distinct values per feature, some missing, one categorical."""
    rng = np.random.default_rng(seed)
    x = np.round(rng.normal(size=(n, 5)), 1).astype(np.float32)
    x[:, 4] = rng.integers(0, 6, size=n)
    x[rng.random(n) < 0.15, 2] = NAN
    lin = 1.2 * x[:, 0] - 0.8 * np.nan_to_num(x[:, 2]) + 0.5 * (x[:, 4] % 3) - 0.5
    if task == "binary":
        y = (rng.random(n) < 1 / (1 + np.exp(-lin))).astype(np.float32)
        flip = rng.random(n) < 0.1
        y[flip] = 1 - y[flip]
    else:
        y = (lin + noise * rng.normal(size=n)).astype(np.float32)
    return x, y


def binned(x, categorical):
    """Each distinct present value its own bin, in ascending order."""
    values = [np.unique(x[~np.isnan(x[:, f]), f]) for f in range(x.shape[1])]
    bins = [[int(np.searchsorted(values[f], x[r, f])) if not np.isnan(x[r, f]) else -1
             for f in range(x.shape[1])] for r in range(x.shape[0])]
    return bins, [len(v) for v in values], values


def bits32(v):
    return struct.unpack("<I", struct.pack("<f", float(v)))[0]


def compare_tree(ours, ref, values, categorical):
    """Our tree (its JSON record) against the reference's, node for node."""
    nodes = ours["nodes"]
    assert len(nodes) == len(ref["nodes"])
    for i, (o, nd) in enumerate(zip(nodes, ref["nodes"])):
        where = f"node {i}"
        assert (o["left"], o["right"]) == (nd["left"], nd["right"]), where
        assert bits32(o["sum_hess"]) == bits32(nd["hess"]), where
        assert bits32(o["leaf_value"]) == bits32(nd["value"]), where
        if nd["left"] < 0:
            continue
        f = nd["feature"]
        assert (o["split_feature"], o["default_left"]) == (f, nd["default_left"] == 1), where
        assert bits32(o["split_gain"]) == bits32(nd["gain"]), where
        assert o["is_categorical"] == categorical[f], where
        if categorical[f]:
            cats = ours["categories"][o["cat_begin"]:o["cat_end"]]
            assert cats == [int(values[f][b]) for b in nd["cats"]], where
        else:
            goes_left = values[f] < np.float32(o["split_cond"])
            assert list(goes_left) == [b <= nd["bin"] for b in range(len(values[f]))], where


def our_trees(booster):
    return json.loads(booster.save("json"))["trees"]


CASES = [
    # task, noise, budget, rows, round limit, weighted, target switched off.
    # Trees that stop on their target and trees that do not, the target gone
    # after G + 2 rounds without a target stop, the weak-round stop; the
    # nearly noiseless set has splits whose fold ratio lies within the
    # threshold's slack.
    ("binary", 1.0, 1.0, 300, 1000, False, True),
    ("binary", 1.0, 0.5, 250, 1000, False, False),
    ("regression", 1.0, 1.0, 200, 60, True, True),
    ("regression", 0.05, 1.0, 200, 40, False, False),
]


@pytest.mark.parametrize("task,noise,budget,rows,limit,weighted,off", CASES)
def test_trees_and_rounds_match_the_reference(task, noise, budget, rows, limit, weighted, off):
    x, y = noisy_set(rows, 7, task, noise)
    categorical = [False, False, False, False, True]
    objective = "binary:logistic" if task == "binary" else "reg:squarederror"
    # base_score 0.5 (logistic) and 0 put the first margins at -0 and 0.
    params = Params({"objective": objective, "base_score": 0.5 if task == "binary" else 0.0, "nthread": 2})
    info = {"label": y, "categorical": [4]}
    weights = None
    if weighted:
        weights = np.random.default_rng(3).uniform(0.5, 2.0, size=rows).astype(np.float32)
        info["weight"] = weights
    d = DMatrix.dense(x, NAN, info)
    booster, _, stop, trace = m._test_budget_run(params, d, budget, iteration_limit=limit, trace=True)

    bins, n_bins, values = binned(x, categorical)
    records, trees, ref_stop = reference_run(
        bins, n_bins, categorical, y, weights, lambda mg: m._test_objective_gradients(params, d, mg),
        logistic_loss if task == "binary" else squared_loss, task == "regression", budget, limit,
        -0.0 if task == "binary" else 0.0)

    assert any(r["tree_stop"] == "GainTarget" for r in records)
    assert any(r["target"] is None for r in records) == off
    assert (stop, len(trace)) == (ref_stop, len(records))
    for ours, ref in zip(trace, records):
        assert ours.keys() == ref.keys()
        for k, v in ref.items():
            same = ours[k] == v or (isinstance(v, float) and struct.pack("<d", ours[k]) == struct.pack("<d", v))
            assert same, (ref["round"], k, ours[k], v)
    ours = our_trees(booster)
    assert len(ours) == len(trees)
    for i, (o, r) in enumerate(zip(ours, trees)):
        try:
            compare_tree(o, r, values, categorical)
        except AssertionError as e:
            raise AssertionError(f"tree {i}: {e}") from None

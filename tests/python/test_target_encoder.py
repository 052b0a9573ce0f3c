"""`OrderedTargetEncoder` and `FittedTargetEncoder`: construction and its
refusals, fits with and without a separate label, the fitted table against
the smoothed per-category means, lookups, transforms, and the JSON document."""

import inspect
import json
import re

import numpy as np
import pytest

from tarnvelde import (
    DMatrix,
    FittedTargetEncoder,
    InvalidDataError,
    ModelFormatError,
    OrderedTargetEncoder,
    TarnveldeError,
)
from tarnvelde import _tarnvelde as m

NAN = float("nan")


def encoder(**over):
    kw = dict(prior_weight=2.0, prior=0.5, permutations=3, seed=7, target="regression")
    kw.update(over)
    return OrderedTargetEncoder(**kw)


def table(n=200, levels=12, seed=0, label=True):
    """Column 0 and 2 categorical codes, column 1 numeric; labels in steps of
    0.25 so every per-category sum is exact."""
    rng = np.random.default_rng(seed)
    x = np.empty((n, 3), np.float32)
    x[:, 0] = rng.integers(0, levels, n)
    x[:, 1] = rng.normal(size=n)
    x[:, 2] = rng.integers(0, 3, n) * 5
    x[rng.random(n) < 0.05, 0] = NAN
    y = (rng.integers(0, 16, n) / 4.0 + 0.25 * (x[:, 0] % 3)).astype(np.float32)
    y = np.nan_to_num(y).astype(np.float32)
    info = {"categorical": [0, 2]}
    if label:
        info["label"] = y
    return x, y, DMatrix.dense(x, NAN, info)


def raised(fn):
    with pytest.raises(Exception) as info:
        fn()
    return info.value


# ---- the classes ----


def test_class_surface():
    assert OrderedTargetEncoder.__module__ == FittedTargetEncoder.__module__ == "tarnvelde._tarnvelde"
    assert OrderedTargetEncoder.__text_signature__ == "(*, prior_weight, prior, permutations, seed, target)"
    assert OrderedTargetEncoder.__doc__ == "An unfitted ordered target-statistics encoder."
    assert FittedTargetEncoder.__doc__ == "Fitted ordered target statistics over a whole training matrix."
    params = inspect.signature(OrderedTargetEncoder).parameters
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params.values())
    assert OrderedTargetEncoder.fit_transform.__text_signature__ == "($self, data, columns, label=None)"
    assert [m for m in ("transform", "encoding", "encode", "decode") if hasattr(FittedTargetEncoder, m)] == [
        "transform", "encoding", "encode", "decode"]
    with pytest.raises(TypeError):
        FittedTargetEncoder()
    with pytest.raises(TypeError):
        OrderedTargetEncoder(2.0, 0.5, 3, 7, "regression")
    with pytest.raises(TypeError, match="missing 1 required keyword argument: 'target'"):
        OrderedTargetEncoder(prior_weight=1.0, prior=None, permutations=1, seed=0)
    with pytest.raises(TypeError):
        class Sub(OrderedTargetEncoder):  # noqa: F841
            pass


@pytest.mark.parametrize(
    "over, exc, text",
    [
        ({"target": "Binary"}, TarnveldeError, 'target must be "regression" or "binary", got "Binary"'),
        ({"target": "binary "}, TarnveldeError, 'target must be "regression" or "binary", got "binary "'),
        ({"target": 'a"b\n'}, TarnveldeError, 'target must be "regression" or "binary", got "a\\"b\\n"'),
        ({"prior_weight": 0.0}, TarnveldeError, "invalid parameter `prior_weight`: must be > 0, got 0"),
        ({"prior_weight": -1.5}, TarnveldeError, "invalid parameter `prior_weight`: must be > 0, got -1.5"),
        ({"prior_weight": NAN}, TarnveldeError, "invalid parameter `prior_weight`: must be > 0, got NaN"),
        ({"prior": 1e39}, TarnveldeError,
         "invalid parameter `prior`: must be finite and within the f32 range, got 1" + "0" * 39),
        ({"permutations": 0}, TarnveldeError, "invalid parameter `permutations`: must be >= 1, got 0"),
    ],
)
def test_constructor_refusals(over, exc, text):
    e = raised(lambda: encoder(**over))
    assert type(e) is exc and str(e) == text


@pytest.mark.parametrize(
    "over, exc, note",
    [
        ({"prior_weight": "1"}, TypeError, "prior_weight"),
        ({"prior": "x"}, TypeError, "prior"),
        ({"permutations": 1.0}, TypeError, "permutations"),
        ({"seed": 2**64}, OverflowError, "seed"),
        ({"seed": -1}, OverflowError, "seed"),
        ({"target": b"binary"}, TypeError, "target"),
    ],
)
def test_constructor_argument_errors_name_the_argument(over, exc, note):
    e = raised(lambda: encoder(**over))
    assert type(e) is exc
    assert f"while processing '{note}'" in getattr(e, "__notes__", [])


def test_constructor_accepts_the_edges():
    encoder(prior=None, seed=2**64 - 1, target="binary", prior_weight=np.float32(1e-30))
    encoder(prior=-3.4028234663852886e38, permutations=2**64 - 1)


# ---- fit_transform ----


def smoothed_means(codes, y, w, p):
    """The whole-data statistic of every category, in f32."""
    out = {}
    for c in np.unique(codes[~np.isnan(codes)]):
        sel = y[codes == c].astype(np.float64)
        n, s = float(len(sel)), float(sel.sum())
        out[int(c)] = np.float32(w / (n + w) * p + s / (n + w))
    return out


@pytest.mark.parametrize("prior", [0.5, None])
def test_fitted_table_is_the_smoothed_category_mean(prior):
    x, y, d = table()
    enc = encoder(prior=prior)
    encoded, fitted = enc.fit_transform(d, [0, 2])
    assert type(fitted) is FittedTargetEncoder and isinstance(encoded, DMatrix)
    p = prior if prior is not None else float(y.astype(np.float64).sum() / len(y))
    assert fitted.prior == float(np.float32(p))
    assert fitted.columns == [0, 2]
    assert (encoded.num_row, encoded.num_col, encoded.categorical) == (200, 3, [])
    np.testing.assert_array_equal(encoded.label, y)
    for col in (0, 2):
        want = smoothed_means(x[:, col], y, 2.0, p)
        for code, value in want.items():
            got = fitted.encoding(col, code)
            assert type(got) is float and got == float(value)
    assert fitted.encoding(0, 12) == fitted.prior  # a code never seen
    assert fitted.encoding(2, 2**32 - 1) == fitted.prior
    assert fitted.encoding(1, 0) is None  # a column not encoded
    assert fitted.encoding(column=9, code=0) is None


def test_separate_label_and_repeatable_fit():
    x, y, d = table()
    _, own = encoder().fit_transform(d, [0])
    _, sep = encoder().fit_transform(d, [0], y.copy())
    assert own.encode() == sep.encode()
    _, other = encoder().fit_transform(d, [0], label=(y * 2).astype(np.float32))
    assert other.encode() != own.encode()
    # Only the separate label is needed: a matrix without labels fits too.
    _, _, bare = table(label=False)
    _, again = encoder().fit_transform(bare, [0], y)
    assert again.encode() == own.encode()


def values(d):
    return m._test_dense_values(d)


def test_transform_writes_the_table_values():
    _, _, d = table()
    _, fitted = encoder().fit_transform(d, [0, 2])
    x2, _, d2 = table(n=150, levels=15, seed=3)  # codes 12..14 unseen
    out = fitted.transform(d2)
    assert isinstance(out, DMatrix) and out.categorical == [] and out.num_row == 150
    want = x2.copy()
    for col in (0, 2):
        for r in range(len(want)):
            if not np.isnan(x2[r, col]):
                want[r, col] = fitted.encoding(col, int(x2[r, col]))
    np.testing.assert_array_equal(values(out), want)
    e = raised(lambda: fitted.transform(DMatrix.dense(x2[:, :2].copy(), NAN, None)))
    assert type(e) is TarnveldeError
    assert str(e) == "dimension mismatch: target encoder feature count (expected 3, got 2)"
    e = raised(lambda: fitted.transform(x2))
    assert type(e) is TypeError and "while processing 'data'" in e.__notes__


def test_ordered_encoding_keeps_each_rows_own_label_out():
    x, y, d = table(n=120, levels=6)
    enc = encoder(permutations=2)
    base = values(enc.fit_transform(d, [0], y)[0])
    np.testing.assert_array_equal(base[:, 1:], x[:, 1:])  # other columns untouched
    assert np.isnan(base[np.isnan(x[:, 0]), 0]).all()
    for r in (0, 17, 64, 119):
        changed = y.copy()
        changed[r] += 100.0
        enc_r = values(enc.fit_transform(d, [0], changed)[0])
        assert enc_r[r, 0] == base[r, 0] or np.isnan(base[r, 0])
        # ... while the rows that follow it in some ordering do see it.
        assert (enc_r[:, 0] != base[:, 0]).sum() > 0
    # One row per category: every row's statistic is the prior alone.
    one = DMatrix.dense(np.arange(6, dtype=np.float32).reshape(6, 1), NAN,
                        {"label": np.array([0, 1, 1, 0, 1, 1], np.float32), "categorical": [0]})
    enc1, fitted1 = encoder(prior=0.25, prior_weight=1.0, target="binary").fit_transform(one, [0])
    np.testing.assert_array_equal(values(enc1), np.full((6, 1), 0.25, np.float32))
    assert [fitted1.encoding(0, c) for c in range(6)] == [0.125, 0.625, 0.625, 0.125, 0.625, 0.625]


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda d, y: encoder().fit_transform(d, [0], y[:-1]), TarnveldeError,
         "dimension mismatch: target statistics labels (expected 200, got 199)"),
        (lambda d, y: encoder().fit_transform(d, [0], np.where(np.arange(200) == 5, NAN, y).astype(np.float32)),
         InvalidDataError, "invalid labels: ordered target statistics need finite labels"),
        (lambda d, y: encoder().fit_transform(d, [0], np.repeat(y, 2)[::2]), TypeError,
         "label must be a C-contiguous array"),
        (lambda d, y: encoder().fit_transform(d, [1]), TarnveldeError,
         "invalid parameter `columns`: column 1 is not categorical; mark it with with_feature_types"),
        (lambda d, y: encoder().fit_transform(d, []), TarnveldeError,
         "invalid parameter `columns`: name at least one categorical column to encode"),
        (lambda d, y: encoder(target="binary").fit_transform(d, [0]), InvalidDataError,
         "invalid labels: TargetKind::Binary needs 0/1 labels (multiclass targets are not supported)"),
        (lambda d, y: encoder().fit_transform(table(label=False)[2], [0]), InvalidDataError,
         "invalid labels: ordered target statistics need labels"),
        (lambda d, y: encoder().fit_transform(
            DMatrix.dense(table()[0], NAN, {"categorical": [0], "label": np.ones((200, 2), np.float32)}), [0]),
         InvalidDataError,
         "invalid labels: ordered target statistics need exactly one label per row; pass the per-row target "
         "separately"),
    ],
)
def test_fit_refusals(call, exc, text):
    _, y, d = table()
    e = raised(lambda: call(d, y))
    assert type(e) is exc and str(e) == text


@pytest.mark.parametrize(
    "args, note",
    [
        (lambda d, y: (None, [0]), "data"),
        (lambda d, y: (d, "0"), "columns"),
        (lambda d, y: (d, [-1]), "columns"),
        (lambda d, y: (d, [0], y.astype(np.float64)), "label"),
        (lambda d, y: (d, [0], y.reshape(20, 10)), "label"),
        (lambda d, y: (d, [0], y.tolist()), "label"),
    ],
)
def test_fit_argument_errors_name_the_argument(args, note):
    _, y, d = table()
    e = raised(lambda: encoder().fit_transform(*args(d, y)))
    assert isinstance(e, (TypeError, OverflowError))
    assert f"while processing '{note}'" in e.__notes__


def test_encoding_argument_errors():
    _, _, d = table()
    _, fitted = encoder().fit_transform(d, [0])
    for args, exc, note in [((0, 2**32), OverflowError, "code"), ((0, -1), OverflowError, "code"),
                            ((2**64, 0), OverflowError, "column"), ((0.0, 0), TypeError, "column")]:
        e = raised(lambda: fitted.encoding(*args))
        assert type(e) is exc and f"while processing '{note}'" in e.__notes__


# ---- the JSON document ----


def digits(text):
    mantissa = re.split("[eE]", text.lstrip("-"))[0].replace(".", "")
    return mantissa.strip("0") or "0"


def test_document_round_trip_is_bit_exact():
    x, _, d = table()
    _, fitted = encoder(prior=None).fit_transform(d, [2, 0], (np.arange(200) / 7.0).astype(np.float32))
    doc = fitted.encode()
    assert type(doc) is bytes and b" " not in doc
    parsed = json.loads(doc)
    assert list(parsed) == ["n_cols", "prior", "columns"]
    assert parsed["n_cols"] == 3 and [c["column"] for c in parsed["columns"]] == [2, 0]
    assert list(parsed["columns"][0]) == ["column", "categories", "values"]
    # Shortest f32 forms: the digits of every number are the fewest that read
    # back as the same f32.
    tokens = re.findall(rb"-?[0-9][0-9.eE+-]*", doc.split(b'"prior":')[1])
    assert len(tokens) > 20
    for t in tokens:
        f = np.float32(t.decode())
        assert digits(t.decode()) == digits(np.format_float_scientific(f, unique=True))
    back = FittedTargetEncoder.decode(doc)
    assert back.encode() == doc
    assert back.prior == fitted.prior and back.columns == fitted.columns
    for col in (0, 2):
        for code in range(14):
            a, b = fitted.encoding(col, code), back.encoding(col, code)
            assert np.float32(a).tobytes() == np.float32(b).tobytes()


def test_other_accepted_documents():
    doc = b' [3, 0.5, [[1, [2, 4], [1.5, -0.25]]]] '
    enc = FittedTargetEncoder.decode(doc)
    assert (enc.prior, enc.columns, enc.encoding(1, 4), enc.encoding(1, 3)) == (0.5, [1], -0.25, 0.5)
    extra = b'{"n_cols": 3, "extra": {"a": [1]}, "prior": 0.5, "columns": [{"column": 1, "categories": [2, 4], ' \
            b'"values": [1.5, -0.25], "note": null}]}'
    assert FittedTargetEncoder.decode(extra).encode() == enc.encode()

    class Raw(bytes):
        pass

    assert FittedTargetEncoder.decode(Raw(doc)).encode() == enc.encode()


@pytest.mark.parametrize(
    "doc, text",
    [
        (b"", "EOF while parsing a value at line 1 column 0"),
        (b'{"prior": 0.5, "columns": []}', "missing field `n_cols` at line 1 column 29"),
        (b'{"n_cols": 3, "prior": 0.5, "columns": []}', "model format error: target encoder: no encoded columns"),
        (b'{"n_cols": 1, "prior": 0.5, "columns": [{"column": 1, "categories": [], "values": []}]}',
         "model format error: target encoder: encoded columns must be distinct and < n_cols"),
        (b'{"n_cols": 2, "prior": 0.5, "columns": [{"column": 1, "categories": [3, 3], "values": [1, 2]}]}',
         "model format error: target encoder: categories must be strictly ascending"),
        (b'{"n_cols": 2, "prior": null, "columns": [{"column": 1, "categories": [], "values": []}]}', None),
        (b'[2, 0.5, [[1, [], []]]] x', "trailing characters at line 1 column 25"),
    ],
)
def test_decode_refusals(doc, text):
    e = raised(lambda: FittedTargetEncoder.decode(doc))
    assert type(e) is ModelFormatError
    if text is not None:
        assert str(e) == text


def test_decode_takes_bytes_only():
    for arg in ('{"n_cols": 1}', bytearray(b"[1, 0.5, [[0, [], []]]]"), memoryview(b"[]")):
        e = raised(lambda: FittedTargetEncoder.decode(arg))
        assert type(e) is TypeError and "while processing 'data'" in e.__notes__
        assert "PyBytes" in str(e)

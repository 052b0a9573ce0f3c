"""DMatrix: its constructors, methods and properties, and the info mapping."""

import collections.abc

import numpy as np
import pytest

from tarnvelde import DMatrix, InvalidDataError, TarnveldeError

NAN = float("nan")


def dense(X=None, missing=NAN, info=None, rows=5, cols=3):
    if X is None:
        X = np.arange(rows * cols, dtype=np.float32).reshape(rows, cols)
    return DMatrix.dense(X, missing, {} if info is None else info)


def csr(indptr, indices, values, n_cols, info=None):
    return DMatrix.csr(
        (np.asarray(indptr, np.int64), np.asarray(indices, np.int64), np.asarray(values, np.float32)),
        n_cols,
        {} if info is None else info,
    )


def raised(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


# ---- dense ----


def test_dense_without_metadata():
    d = dense(rows=5, cols=3)
    assert (d.num_row, d.num_col) == (5, 3)
    for prop in ("label", "weight", "base_margin", "label_lower_bound", "label_upper_bound",
                 "feature_weights", "group"):
        assert getattr(d, prop) is None
    assert d.categorical == []


@pytest.mark.parametrize(
    "data, text",
    [
        (np.ones((3, 2), np.float64), "expected an array of float32, got an array of float64"),
        (np.ones(3, np.float32), "expected a 2-D array, got a 1-D array"),
        (np.ones((2, 2, 2), np.float32), "expected a 2-D array, got a 3-D array"),
        (np.ones((3, 2), ">f4"), "expected an array of float32, got an array of >f4"),
        ([[1.0, 2.0]], "'list' object is not an instance of 'ndarray'"),
        (None, "'None' is not an instance of 'ndarray'"),
    ],
)
def test_dense_refuses_wrong_data(data, text):
    e = raised(lambda: DMatrix.dense(data, NAN, {}))
    assert type(e) is TypeError
    assert str(e) == text
    assert e.__notes__ == ["while processing 'data'"]


def test_dense_refuses_fortran_order_and_misaligned_memory():
    e = raised(lambda: dense(np.asfortranarray(np.ones((3, 2), np.float32))))
    assert type(e) is TypeError and str(e) == "data must be a C-contiguous array"
    buf = np.zeros(4 * 6 + 1, np.uint8)[1:].view(np.float32).reshape(2, 3)
    assert not buf.flags.aligned
    e = raised(lambda: dense(buf))
    assert type(e) is TypeError and str(e) == "The given array is not contiguous or is misaligned."


def test_dense_missing_marker():
    X = np.array([[1.0, -1.0], [NAN, 2.0]], np.float32)
    e = raised(lambda: dense(X, missing=-1.0))
    assert type(e) is InvalidDataError
    assert str(e) == "invalid data: non-missing feature values must be finite"
    assert dense(X, missing=NAN).num_row == 2
    assert dense(X, missing=np.float64(NAN)).num_row == 2
    X[1, 0] = 3.0
    assert dense(X, missing=-1).num_row == 2
    e = raised(lambda: dense(X, missing="x"))
    assert type(e) is TypeError and e.__notes__ == ["while processing 'missing'"]


@pytest.mark.parametrize("shape", [(0, 3), (3, 0)])
def test_dense_empty_is_refused(shape):
    e = raised(lambda: dense(np.zeros(shape, np.float32)))
    assert type(e) is TarnveldeError
    assert str(e) == "empty dataset: from_dense: zero rows or columns"


def test_dense_copies_the_values():
    X = np.ones((4, 2), np.float32)
    d = dense(X, info={"label": np.zeros(4, np.float32)})
    X[:] = np.inf  # the matrix kept its own copy
    assert d.with_info({}).num_row == 4


# ---- csr ----


def test_csr_builds_a_matrix():
    d = csr([0, 2, 3], [0, 2, 1], [1.0, 2.0, 3.0], 3, {"label": np.array([1, 0], np.float32)})
    assert (d.num_row, d.num_col) == (2, 3)
    assert d.label.tolist() == [1.0, 0.0]


@pytest.mark.parametrize(
    "args, cls, text",
    [
        (([0, 1], [-1], [1.0], 3), InvalidDataError, "invalid csr indices: negative entry -1"),
        (([0, 1], [2**32], [1.0], 3), InvalidDataError,
         "invalid csr indices: column 4294967296 does not fit in 32 bits"),
        (([0, 1], [2**32 - 1], [1.0], 3), TarnveldeError,
         "feature index 4294967295 out of bounds (num_features = 3)"),
        (([0, -2], [0], [1.0], 3), InvalidDataError, "invalid csr indptr: negative entry -2"),
        (([0, 1], [0], [1.0], 0), TarnveldeError, "empty dataset: from_csr: zero rows or columns"),
        (([], [], [], 3), TarnveldeError, "empty dataset: from_csr: empty indptr"),
        (([0, 2], [1, 1], [1.0, 2.0], 3), InvalidDataError, "invalid csr indices: duplicate column 1 in row 0"),
        (([0, 1], [0], [NAN], 3), InvalidDataError, "invalid csr values: stored feature values must be finite"),
    ],
)
def test_csr_refusals(args, cls, text):
    e = raised(lambda: csr(*args))
    assert type(e) is cls
    assert str(e) == text


@pytest.mark.parametrize(
    "arg, cls, text",
    [
        ([np.zeros(2, np.int64), np.zeros(1, np.int64), np.zeros(1, np.float32)], TypeError,
         "'list' object is not an instance of 'tuple'"),
        ((np.zeros(2, np.int64), np.zeros(1, np.int64)), ValueError,
         "expected tuple of length 3, but got tuple of length 2"),
        ((np.zeros(2, np.int32), np.zeros(1, np.int64), np.zeros(1, np.float32)), TypeError,
         "expected an array of int64, got an array of int32"),
        ((np.zeros(2, np.int64), np.zeros(1, np.int64), np.zeros(1, np.float64)), TypeError,
         "expected an array of float32, got an array of float64"),
    ],
)
def test_csr_argument_refusals(arg, cls, text):
    e = raised(lambda: DMatrix.csr(arg, 3, {}))
    assert type(e) is cls
    assert str(e) == text
    assert e.__notes__ == ["while processing 'csr'"]


def test_csr_contiguity_names_each_array():
    good = [np.array([0, 1, 2], np.int64), np.array([0, 1], np.int64), np.array([1.0, 2.0], np.float32)]
    for i, name in enumerate(["indptr", "indices", "values"]):
        arrs = list(good)
        arrs[i] = np.repeat(arrs[i], 2)[::2]
        e = raised(lambda: DMatrix.csr(tuple(arrs), 3, {}))
        assert type(e) is TypeError and str(e) == f"{name} must be a C-contiguous array"


@pytest.mark.parametrize(
    "n_cols, cls",
    [(-1, OverflowError), (2**64, OverflowError), (1.5, TypeError), ("3", TypeError)],
)
def test_csr_n_cols_conversion(n_cols, cls):
    e = raised(lambda: csr([0, 1], [0], [1.0], n_cols))
    assert type(e) is cls
    assert e.__notes__ == ["while processing 'n_cols'"]


def test_csr_n_cols_is_bounded_by_the_column_index_width():
    # Column indices are u32: more than 2^32 columns cannot be addressed and
    # would only size per-column buffers.
    e = raised(lambda: csr([0, 1], [0], [1.0], 2**32 + 1))
    assert type(e) is TarnveldeError
    assert str(e) == "n_cols must be at most 4294967296, got 4294967297"
    e = raised(lambda: csr([0, 1], [0], [1.0], 2**63))
    assert type(e) is TarnveldeError
    assert csr([0, 1], [0], [1.0], np.uint64(7)).num_col == 7


def test_csr_allocation_failure_is_memory_error(py):
    # 2^32 columns is a valid width, but its per-column buffers do not fit
    # under this address-space limit: the call fails, the process lives on.
    r = py(
        """
        import os, resource
        import numpy as np
        from tarnvelde import DMatrix
        arrays = (np.array([0, 1]), np.array([0]), np.array([1.0], np.float32))
        DMatrix.csr(arrays, 3, {})
        vm = int(open('/proc/self/statm').read().split()[0]) * os.sysconf('SC_PAGE_SIZE')
        resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 30), resource.RLIM_INFINITY))
        try:
            DMatrix.csr(arrays, 2**32, {})
            print('no error')
        except MemoryError:
            print('MemoryError')
        print(DMatrix.csr(arrays, 3, {}).num_col)
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["MemoryError", "3"]


# ---- with_info ----


def test_with_info_replaces_only_given_fields():
    d = dense(rows=5, info={"label": np.arange(5, dtype=np.float32)})
    w = np.full(5, 2.0, np.float32)
    d2 = d.with_info({"weight": w})
    assert d2.label.tolist() == [0, 1, 2, 3, 4]
    assert d2.weight.tolist() == [2.0] * 5
    assert d.weight is None
    assert d2.with_info({"label": None}).label.tolist() == [0, 1, 2, 3, 4]


def test_failed_with_info_leaves_the_matrix_unchanged():
    d = dense(rows=5, info={"label": np.ones(5, np.float32)})
    e = raised(lambda: d.with_info({"label": np.full(5, np.inf, np.float32)}))
    assert type(e) is InvalidDataError
    assert d.label.tolist() == [1.0] * 5


# ---- select_rows ----


def test_select_rows_order_and_repeats():
    d = dense(rows=3, info={"label": np.array([10, 11, 12], np.float32)})
    s = d.select_rows(np.array([2, 0, 2]))
    assert s.num_row == 3
    assert s.label.tolist() == [12, 10, 12]


@pytest.mark.parametrize(
    "rows, cls, text",
    [
        ([5], TarnveldeError, "row index 5 is out of range for 5 rows"),
        ([-1], TarnveldeError, "row index -1 is out of range for 5 rows"),
        ([], TarnveldeError, "empty dataset: from_dense: zero rows or columns"),
    ],
)
def test_select_rows_refusals(rows, cls, text):
    e = raised(lambda: dense(rows=5).select_rows(np.array(rows, np.int64)))
    assert type(e) is cls
    assert str(e) == text


def test_select_rows_argument_type():
    d = dense(rows=5)
    for bad in ([0, 1], np.array([0, 1], np.int32), np.zeros((1, 1), np.int64)):
        e = raised(lambda: d.select_rows(bad))
        assert type(e) is TypeError and e.__notes__ == ["while processing 'rows'"]


@pytest.mark.parametrize(
    "rows, groups",
    [([2, 3, 4, 0, 1], [3, 2]), ([0, 1, 0, 1], [2, 2]), ([1, 0], None), ([0, 2, 3, 4], None)],
)
def test_select_rows_with_groups(rows, groups):
    d = dense(rows=5, info={"group": [2, 3]})
    if groups is None:
        e = raised(lambda: d.select_rows(np.array(rows)))
        assert type(e) is TarnveldeError
        assert str(e).startswith("invalid parameter `rows`: rows split query group")
    else:
        assert d.select_rows(np.array(rows)).group == groups


# ---- properties ----


def test_label_shapes_and_fresh_copies():
    assert dense(rows=4, info={"label": np.ones((4, 1), np.float32)}).label.shape == (4,)
    d = dense(rows=4, info={"label": np.arange(12, dtype=np.float32).reshape(4, 3)})
    a, b = d.label, d.label
    assert a.shape == (4, 3) and a.dtype == np.float32
    assert a is not b
    a[:] = -1
    assert b.tolist() == d.label.tolist() == np.arange(12).reshape(4, 3).tolist()
    # Handed over without a copy: the array's memory belongs to its base.
    assert not a.flags.owndata and a.base is not None and a.flags.c_contiguous


def test_base_margin_shapes():
    flat = np.arange(8, dtype=np.float32)
    assert dense(rows=4, info={"base_margin": flat}).base_margin.shape == (4, 2)
    two_d = np.arange(8, dtype=np.float32).reshape(4, 2)
    assert dense(rows=4, info={"base_margin": two_d}).base_margin.tolist() == two_d.tolist()


def test_two_d_base_margin_must_have_one_row_per_row():
    # A (k, rows) array holds rows x k values too, but in the wrong layout.
    transposed = np.ones((2, 4), np.float32)
    e = raised(lambda: dense(rows=4, info={"base_margin": transposed}))
    assert type(e) is TarnveldeError
    assert str(e) == "dimension mismatch: base_margin rows (expected 4, got 2)"
    e = raised(lambda: dense(rows=4).with_info({"base_margin": transposed}))
    assert str(e) == "dimension mismatch: base_margin rows (expected 4, got 2)"
    e = raised(lambda: csr([0, 1, 1, 1, 1], [0], [1.0], 2, {"base_margin": transposed}))
    assert str(e) == "dimension mismatch: base_margin rows (expected 4, got 2)"


def test_other_properties():
    d = dense(rows=5, cols=3, info={
        "group": np.array([2, 3], np.int64),
        "weight": np.array([1.0, 2.0], np.float32),
        "label_bounds": (np.zeros(5, np.float32), np.full(5, np.inf, np.float32)),
        "feature_weights": np.array([1, 0, 2], np.float32),
        "categorical": [1, 1],
    })
    assert d.group == [2, 3]
    assert d.weight.tolist() == [1, 1, 2, 2, 2]
    assert d.label_lower_bound.tolist() == [0] * 5
    assert d.label_upper_bound.tolist() == [np.inf] * 5
    assert d.feature_weights.shape == (3,)
    assert d.categorical == [1]
    assert d.with_info({"categorical": []}).categorical == []


# ---- the info mapping ----


@pytest.mark.parametrize("info", [None, {}, {"label_lower_bound": 1, "other": "x"}])
def test_info_without_metadata(info):
    d = DMatrix.dense(np.ones((2, 2), np.float32), NAN, info)
    assert d.label is None and d.weight is None


@pytest.mark.parametrize(
    "key, value, cause_cls, cause_text",
    [
        ("label", [1.0, 2.0], TypeError, "'list' object is not an instance of 'ndarray'"),
        ("label", np.ones(4, np.float64), TypeError, "expected an array of float32, got an array of float64"),
        ("weight", np.ones((4, 1), np.float32), TypeError, "expected a 1-D array, got a 2-D array"),
        ("label_bounds", (np.ones(4, np.float32),) * 3, ValueError,
         "expected tuple of length 2, but got tuple of length 3"),
        ("label_bounds", [np.ones(4, np.float32)] * 2, TypeError, "'list' object is not an instance of 'tuple'"),
        ("group", "22", TypeError, "a str cannot be read as a sequence of integers"),
        ("group", [2, -2], OverflowError, "can't convert negative int to unsigned"),
        ("group", {2, 2}, TypeError, "'set' object is not an instance of 'Sequence'"),
        ("categorical", [0.5], TypeError, "'float' object cannot be interpreted as an integer"),
    ],
)
def test_info_field_conversion_failures(key, value, cause_cls, cause_text):
    e = raised(lambda: dense(rows=4, info={key: value}))
    assert type(e) is TypeError
    assert str(e) == f"failed to extract field Info.{key}"
    assert type(e.__cause__) is cause_cls and str(e.__cause__) == cause_text
    assert e.__notes__ == ["while processing 'info'"]


def test_info_view_checks():
    e = raised(lambda: dense(rows=4, info={"label": np.ones((2, 3, 4), np.float32)}))
    assert type(e) is TarnveldeError and str(e) == "label must be 1-D or 2-D, got shape [2, 3, 4]"
    e = raised(lambda: dense(rows=4, info={"base_margin": np.ones((), np.float32)}))
    assert type(e) is TarnveldeError and str(e) == "base_margin must be 1-D or 2-D, got shape []"
    e = raised(lambda: dense(rows=4, info={"label": np.asfortranarray(np.ones((4, 2), np.float32))}))
    assert type(e) is TypeError and str(e) == "label must be a C-contiguous array"
    e = raised(lambda: dense(rows=4, info={"weight": np.ones(8, np.float32)[::2]}))
    assert type(e) is TypeError and str(e) == "weight must be a C-contiguous array"


def test_info_core_checks():
    e = raised(lambda: dense(rows=3, cols=3, info={"categorical": [7]}))
    assert type(e) is InvalidDataError
    assert str(e) == "invalid feature_types: categorical column 7 is out of range for 3 columns"
    e = raised(lambda: dense(rows=4, info={"label": np.ones(3, np.float32)}))
    assert type(e) is TarnveldeError and str(e) == "dimension mismatch: labels (expected 4, got 3)"


class Info(collections.abc.Mapping):
    def __init__(self, data, fail=None):
        self.data = data
        self.fail = fail

    def __getitem__(self, key):
        if self.fail is not None and key == self.fail[0]:
            raise self.fail[1]
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


class OwnError(Exception):
    pass


def test_info_mapping_lookup():
    d = dense(rows=4, info=Info({"label": np.ones(4, np.float32)}))
    assert d.label.tolist() == [1.0] * 4 and d.weight is None
    for exc in (OwnError("boom"), KeyboardInterrupt(), MemoryError(), LookupError("x")):
        e = raised(lambda: dense(rows=4, info=Info({}, fail=("weight", exc))))
        assert e is exc
        assert e.__notes__ == ["while processing 'info'"]


@pytest.mark.parametrize("info", [[1, 2], "label", 5])
def test_info_of_the_wrong_type_is_refused(info):
    e = raised(lambda: DMatrix.dense(np.ones((2, 2), np.float32), NAN, info))
    assert type(e) is TypeError

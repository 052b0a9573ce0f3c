"""Core errors reaching Python, the binding's own exceptions, array borrows."""

import numpy as np
import pytest

import tarnvelde._tarnvelde as m
from tarnvelde import (
    IncompatibleModelError,
    InvalidDataError,
    ModelFormatError,
    TarnveldeError,
)

CORE_ERRORS = [
    ("dimension_mismatch", None, TarnveldeError, "dimension mismatch: labels (expected 10, got 7)"),
    ("invalid_parameter", None, TarnveldeError, "invalid parameter `eta`: must be positive"),
    ("invalid_data", None, InvalidDataError, "invalid labels: all labels must be finite"),
    ("invalid_data_in", None, InvalidDataError, "invalid labels in dataset `valid`: all labels must be finite"),
    ("incompatible_model", None, IncompatibleModelError, "incompatible model for `predict`: feature count differs"),
    ("empty_dataset", None, TarnveldeError, "empty dataset: from_dense: zero rows or columns"),
    ("feature_out_of_bounds", None, TarnveldeError, "feature index 9 out of bounds (num_features = 4)"),
    ("unknown", None, TarnveldeError, "unknown parameter `etaa` (did you mean `eta`?)"),
    ("unknown_plain", None, TarnveldeError, "unknown objective `reg:nothing`"),
    ("parse", None, TarnveldeError, "parse error at line 3: unexpected token"),
    ("model_format", None, ModelFormatError, "model format error: bad magic"),
    ("compact", None, ModelFormatError, "model format error: compact model: truncated header"),
    ("gpu", None, TarnveldeError, "GPU backend error: no adapter"),
    ("json", None, ModelFormatError, "expected value at line 2 column 5"),
    ("json_nopos", None, ModelFormatError, "expected value"),
    ("io_errno", None, FileNotFoundError, "No such file or directory (os error 2)"),
] + [
    ("io", kind, cls, f"io failure: {kind}")
    for kind, cls in [
        ("not_found", FileNotFoundError),
        ("permission_denied", PermissionError),
        ("connection_refused", ConnectionRefusedError),
        ("connection_reset", ConnectionResetError),
        ("connection_aborted", ConnectionAbortedError),
        ("broken_pipe", BrokenPipeError),
        ("already_exists", FileExistsError),
        ("would_block", BlockingIOError),
        ("not_a_directory", NotADirectoryError),
        ("is_a_directory", IsADirectoryError),
        ("timed_out", TimeoutError),
        ("interrupted", InterruptedError),
        ("out_of_memory", MemoryError),
        ("other", OSError),
        ("child_process", OSError),
        ("unexpected_eof", OSError),
    ]
]


@pytest.mark.parametrize("kind, arg, cls, text", CORE_ERRORS)
def test_core_error_mapping(kind, arg, cls, text):
    with pytest.raises(BaseException) as info:
        m._test_raise_core_error(kind, arg)
    assert type(info.value) is cls
    assert str(info.value) == text
    assert info.value.args == (text,)


def test_internal_failure_is_a_base_exception():
    with pytest.raises(BaseException) as info:
        m._test_raise_core_error("internal")
    exc = info.value
    assert not isinstance(exc, Exception)
    assert type(exc).__name__ == "InternalError"
    assert type(exc).__module__ == "tarnvelde._tarnvelde"
    assert str(exc) == "broken invariant for the test"
    assert not hasattr(m, "InternalError")


def test_allocation_failure_is_memory_error():
    with pytest.raises(MemoryError):
        m._test_raise_core_error("bad_alloc")


def test_exception_lookup_failure_and_retry(py):
    r = py(
        """
        import sys
        import tarnvelde._tarnvelde as m
        saved = sys.modules['tarnvelde._exceptions']
        sys.modules['tarnvelde._exceptions'] = None
        try:
            m._test_raise_core_error('invalid_data')
        except BaseException as e:
            print(isinstance(e, Exception), '|', e, '|', isinstance(e.__cause__, ImportError))
        sys.modules['tarnvelde._exceptions'] = saved
        try:
            m._test_raise_core_error('invalid_data')
        except BaseException as e:
            print(type(e).__name__)
        """
    )
    assert r.returncode == 0, r.stderr
    first, second = r.stdout.splitlines()
    assert first.startswith(
        "False | failed to import exception tarnvelde._exceptions.InvalidDataError: import of "
    )
    assert first.endswith("| True")
    assert second == "InvalidDataError"


def test_borrows_refuse_writing_what_another_borrow_reads():
    a = np.zeros(10, np.float32)
    b = np.zeros(10, np.float32)
    m._test_borrow(a, b)
    m._test_borrow(a[:5], a[5:])  # disjoint halves of one buffer
    for read, write in [(a, a), (a[:6], a[5:]), (a[::2], a[1::2]), (a.reshape(2, 5), a[3:4])]:
        with pytest.raises(BaseException) as info:
            m._test_borrow(read, write)
        assert type(info.value).__name__ == "InternalError"
    # Borrows end with the call: the same arrays can be borrowed again.
    m._test_borrow(a, b)
    ro = np.zeros(3, np.float32)
    ro.flags.writeable = False
    with pytest.raises(TypeError) as info:
        m._test_borrow(a, ro)
    assert info.value.__notes__ == ["while processing 'write'"]


ARGUMENT_ERRORS = [
    (lambda X: m.DMatrix.dense(X), "DMatrix.dense() missing 2 required positional arguments: 'missing' and 'info'"),
    (lambda X: m.DMatrix.dense(), "DMatrix.dense() missing 3 required positional arguments: 'data', 'missing', and 'info'"),
    (lambda X: m.DMatrix.dense(X, 0, {}, 1), "DMatrix.dense() takes 3 positional arguments but 4 were given"),
    (lambda X: m.DMatrix.dense(X, 0, {}, bogus=1), "DMatrix.dense() got an unexpected keyword argument 'bogus'"),
    (lambda X: m.DMatrix.dense(X, 0, {}, data=X), "DMatrix.dense() got multiple values for argument 'data'"),
    (lambda X: m.DMatrix.dense(X, 0, {}).with_info(), "DMatrix.with_info() missing 1 required positional argument: 'info'"),
    (lambda X: m.Params({}).to_dict(1), "Params.to_dict() takes 0 positional arguments but 1 was given"),
    (lambda X: m.Params(), "Params.__new__() missing 1 required positional argument: 'params'"),
    (lambda X: m.Params({}, {}), "Params.__new__() takes 1 positional arguments but 2 were given"),
]


@pytest.mark.parametrize("call, text", ARGUMENT_ERRORS)
def test_argument_parsing_errors(call, text):
    X = np.ones((2, 2), np.float32)
    with pytest.raises(TypeError) as info:
        call(X)
    assert str(info.value) == text


def test_keyword_arguments_are_accepted():
    X = np.ones((2, 2), np.float32)
    d = m.DMatrix.dense(info={}, missing=0.5, data=X)
    assert (d.num_row, d.num_col) == (2, 2)
    assert m.Params(params={"eta": 0.5}).to_dict()["eta"] == 0.5

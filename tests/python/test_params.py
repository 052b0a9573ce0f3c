"""Params: taking the mapping apart, value conversion, the fixed-value and
alias rules, and to_dict."""

import collections.abc
import sys

import numpy as np
import pytest

from tarnvelde import Params, TarnveldeError


def raised(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


class ParamMap(collections.abc.Mapping):
    def __init__(self, data):
        self.data = data

    def __getitem__(self, key):
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


def test_defaults_and_to_dict():
    d = Params({}).to_dict()
    assert list(d) == sorted(d, key=lambda k: k.encode())
    assert d["eta"] == 0.3 and d["booster"] == "gbtree"
    p = Params(params={})
    assert p.to_dict() == d and p.to_dict() is not p.to_dict()


@pytest.mark.parametrize(
    "params, expected",
    [
        ({"eta": 0.1}, {"eta": 0.1}),
        ({"learning_rate": 0.2}, {"eta": 0.2}),
        (ParamMap({"max_depth": 3}), {"max_depth": 3}),
        ({"max_depth": np.int64(3)}, {"max_depth": 3}),
        ({"eta": np.float32(0.5)}, {"eta": 0.5}),
        ({"eta": np.float64(0.25)}, {"eta": 0.25}),
        ({"max_cat_to_onehot": 4}, {}),
        ({"max_cat_threshold": np.int64(64)}, {}),
        ({"booster": "gblinear", "updater": "coord_descent"}, {"booster": "gblinear"}),
        ({"seed": 2**64 - 1}, {"seed": 2**64 - 1}),
    ],
)
def test_accepted(params, expected):
    d = Params(params).to_dict()
    for key, value in expected.items():
        assert d[key] == value


def test_numpy_array_value_behaves_as_its_list():
    a = Params({"monotone_constraints": np.array([1, -1, 0])}).to_dict()
    b = Params({"monotone_constraints": [1, -1, 0]}).to_dict()
    assert a == b


@pytest.mark.parametrize(
    "params, cls, text",
    [
        ([("eta", 0.1)], TypeError, "params must be a mapping, got list"),
        (None, TypeError, "params must be a mapping, got NoneType"),
        ({1: 2}, TypeError, "parameter names must be str, got 1"),
        ({b"eta": 2}, TypeError, "parameter names must be str, got b'eta'"),
        ({"e\udc80ta": 2}, TypeError, "parameter names must be str, got 'e\\udc80ta'"),
        ({"missing": 0.0}, TarnveldeError,
         "`missing` is not a training parameter: pass it to DMatrix(data, missing=...)"),
        ({"eta": 0.1, "learning_rate": 0.2}, TarnveldeError,
         "invalid parameter `eta`: is set twice (through an alias)"),
        ({"max_cat_to_onehot": 4.0}, TarnveldeError,
         "invalid parameter `max_cat_to_onehot`: is only implemented as 4, got 4.0"),
        ({"updater": "shotgun"}, TarnveldeError,
         'invalid parameter `updater`: is only implemented as "coord_descent", got "shotgun"'),
        ({"updater": "coord_descent"}, TarnveldeError,
         "invalid parameter `updater`: `coord_descent` is gblinear's updater; tree boosters take no `updater`"),
        ({"seed": 2**64}, TarnveldeError, "parameter `seed`: 18446744073709551616 does not fit in 64 bits"),
        ({"seed": -(2**63) - 1}, TarnveldeError,
         "parameter `seed`: -9223372036854775809 does not fit in 64 bits"),
        ({"eta": float("nan")}, TarnveldeError, "parameter `eta` must be finite, got NaN"),
        ({"eta": float("-inf")}, TarnveldeError, "parameter `eta` must be finite, got -inf"),
        ({"eta": [1.0, float("inf")]}, TarnveldeError, "parameter `eta` must be finite, got inf"),
        ({"eta": {}}, TypeError, "parameter `eta` has unsupported type dict"),
        ({"eta": b"x"}, TypeError, "parameter `eta` has unsupported type bytes"),
        ({"eta": {1}}, TypeError, "parameter `eta` has unsupported type set"),
        ({"objective": "\udc80"}, UnicodeEncodeError,
         "'utf-8' codec can't encode character '\\udc80' in position 0: surrogates not allowed"),
        ({"etaa": 0.1}, TarnveldeError, "unknown parameter `etaa` (did you mean `eta`?)"),
    ],
)
def test_refused(params, cls, text):
    e = raised(lambda: Params(params))
    assert type(e) is cls
    assert str(e) == text


def test_values_are_converted_before_names_are_looked_at():
    e = raised(lambda: Params({"no_such_name": 1, "eta": float("nan")}))
    assert str(e) == "parameter `eta` must be finite, got NaN"
    # ... but `missing` is refused before its value is looked at.
    e = raised(lambda: Params({"missing": float("nan")}))
    assert str(e).startswith("`missing` is not a training parameter")


class SelfList:
    """An object whose tolist returns itself: no further conversion."""

    def tolist(self):
        return self


class BadToList:
    def tolist(self):
        raise RuntimeError("tolist failed")


def test_tolist_rules():
    e = raised(lambda: Params({"eta": SelfList()}))
    assert type(e) is TypeError and str(e) == "parameter `eta` has unsupported type SelfList"
    e = raised(lambda: Params({"eta": BadToList()}))
    assert type(e) is RuntimeError and str(e) == "tolist failed"


def test_deep_and_self_containing_values_are_refused():
    loop = []
    loop.append(loop)
    deep = 1
    for _ in range(100_000):
        deep = [deep]
    for value in (loop, deep, (loop,)):
        e = raised(lambda: Params({"interaction_constraints": value}))
        assert type(e) is TarnveldeError
        assert str(e) == ("parameter `interaction_constraints` nests lists or tuples "
                          "more than 128 levels deep")


def test_mapping_whose_check_raises_counts_as_no_mapping(monkeypatch):
    class Weird:
        @property
        def __class__(self):
            raise RuntimeError("no class")

    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
    e = raised(lambda: Params(Weird()))
    assert type(e) is TypeError and str(e) == "params must be a mapping, got Weird"
    assert e.__notes__ == ["while processing 'params'"]
    assert [str(x) for x in seen] == ["no class"]


def test_non_pair_items_are_refused():
    class Pairs(ParamMap):
        def items(self):
            return [("eta", 0.1, "extra")]

    e = raised(lambda: Params(Pairs({})))
    assert type(e) is ValueError

"""`Booster.load`, `Booster.save` and `Booster.slice`: format names, "auto"
detection, round trips through every saving format, and the slice rules."""

import numpy as np
import pytest

from tarnvelde import Booster, DMatrix, IncompatibleModelError, ModelFormatError, Params, TarnveldeError, train

NAN = float("nan")
SAVING_FORMATS = ["binary", "json", "xgboost-json", "xgboost-ubjson"]


def data(n=300, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4)).astype(np.float32)
    x[rng.random(size=x.shape) < 0.05] = NAN
    y = (np.nan_to_num(x[:, 0]) - 0.5 * np.nan_to_num(x[:, 1]) > 0).astype(np.float32)
    return DMatrix.dense(x, NAN, {"label": y})


@pytest.fixture(scope="module")
def model():
    d = data()
    booster, _ = train({"params": Params({"objective": "binary:logistic", "max_depth": 3}), "dtrain": d,
                        "num_boost_round": 5})
    return booster, d


@pytest.mark.parametrize("fmt", SAVING_FORMATS)
def test_round_trip_predicts_identically(model, fmt):
    booster, d = model
    blob = booster.save(fmt)
    assert isinstance(blob, bytes)
    for how in (fmt, "auto"):
        back = Booster.load(blob, how)
        assert back.num_trees == booster.num_trees
        assert back.num_boosted_rounds == 5
        np.testing.assert_array_equal(back.predict(d, "margin"), booster.predict(d, "margin"))
        np.testing.assert_array_equal(back.predict(d, "value"), booster.predict(d, "value"))


def test_json_save_layout_and_binary_magic(model):
    booster, _ = model
    text = booster.save("json")
    assert text.startswith(b"{\n  \"") and not text.endswith(b"\n")
    assert booster.save("binary")[:4] in (b"TVM\0", b"\x28\xb5\x2f\xfd")
    # A JSON model may be followed by a newline, not by a form feed.
    Booster.load(text + b"\n", "json")
    with pytest.raises(ModelFormatError, match="trailing characters"):
        Booster.load(text + b"\x0c", "json")


def test_format_argument_errors(model):
    booster, _ = model
    expected = ('; expected "binary", "json", "xgboost-json", "xgboost-ubjson" or (to load) "lightgbm"')
    with pytest.raises(ValueError) as e:
        booster.save("auto")
    assert str(e.value) == 'unknown model format "auto"' + expected
    with pytest.raises(ValueError) as e:
        Booster.load(b"{}", "AUTO")
    assert str(e.value) == 'unknown model format "AUTO"' + expected
    with pytest.raises(ValueError) as e:
        Booster.load(b"{}", 'a"\\\t\x01')
    assert str(e.value) == 'unknown model format "a\\"\\\\\\t\\u{1}"' + expected
    with pytest.raises(TarnveldeError) as e:
        booster.save("lightgbm")
    assert str(e.value) == ("invalid parameter `format`: LightGBM text is an import-only format: LightGBM models "
                            "load, but do not save")
    with pytest.raises(TypeError):
        Booster.load(bytearray(b"{}"), "json")
    with pytest.raises(TypeError):
        Booster.load(memoryview(b"{}"), "json")
    with pytest.raises(TypeError):
        booster.save()
    with pytest.raises(TypeError):
        Booster.load(b"{}", format="json", extra=1)


class Blob(bytes):
    pass


def test_auto_detection_errors_and_bytes_subclass(model):
    booster, d = model
    unrecognized = ("unrecognized model format: the bytes match none of tarnvelde's binary and JSON formats, "
                    "XGBoost's JSON and UBJSON, and LightGBM's text format; pass an explicit format to decode "
                    "them as one")
    for blob in (b"", b"  \n", b"[1]", b"{", b"{ U"):
        with pytest.raises(ModelFormatError) as e:
            Booster.load(blob, "auto")
        assert str(e.value) == unrecognized
    back = Booster.load(Blob(booster.save("binary")), "auto")
    np.testing.assert_array_equal(back.predict(d, "margin"), booster.predict(d, "margin"))


def test_text_formats_refuse_invalid_utf8():
    with pytest.raises(ModelFormatError) as e:
        Booster.load(b'{"learner": "\xff"}', "xgboost-json")
    assert str(e.value) == "model format error: XgboostJson model is not UTF-8: invalid utf-8 sequence of 1 bytes from index 13"
    with pytest.raises(ModelFormatError) as e:
        Booster.load(b"tree\n\xe2\x82", "lightgbm")
    assert str(e.value) == "model format error: LightgbmText model is not UTF-8: incomplete utf-8 byte sequence from index 5"


ZSTD_BOMB = """
import struct
import tarnvelde as tv

def rle_frame(blocks):
    # One zstd frame of RLE blocks of 128 KiB, four input bytes each.
    out = bytearray(struct.pack("<I", 0xFD2FB528)) + bytes([0x00, 0x38])
    for i in range(blocks):
        h = (131072 << 3) | (1 << 1) | (i == blocks - 1)
        out += bytes([h & 0xFF, (h >> 8) & 0xFF, (h >> 16) & 0xFF, 0])
    return bytes(out)

def status_kib(field):
    # The peak of this process's own memory: ru_maxrss would also count the
    # forking parent's (Linux carries it across exec).
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(field + ":"))

bomb = rle_frame(16384)  # 64 KiB decoding to 2 GiB; the cap is 256 MiB
before = status_kib("VmRSS")
try:
    {call}
    print("loaded")
except tv.ModelFormatError as e:
    print(e)
print((status_kib("VmHWM") - before) >> 10)
"""


@pytest.mark.parametrize("call", ["tv.Booster.load(bomb, 'binary')", "tv.Booster.load(bomb, 'auto')",
                                  "tv.DiffusionModel.decode(bomb, 'auto')", "tv.ForestModel.decode(bomb, 'auto')"])
def test_refused_zstd_frame_holds_no_more_than_the_cap(py, call):
    r = py(ZSTD_BOMB.replace("{call}", call))
    assert r.returncode == 0, r.stderr
    message, grown_mib = r.stdout.splitlines()
    assert message == "model format error: zstd frame expands too far"
    # The output reached the cap of 256 MiB before it was refused, and no
    # more than that (with the input and some slack) was ever resident.
    assert 250 <= int(grown_mib) <= 256 + 16, grown_mib


def test_slice_keeps_every_step_th_round():
    d = data()
    params = Params({"objective": "reg:squarederror", "max_depth": 2, "eta": 0.5})
    booster, _ = train({"params": params, "dtrain": d, "num_boost_round": 5})
    sliced = booster.slice(0, 5, 2)
    assert sliced.num_boosted_rounds == 3
    # The rounds kept are 0, 2 and 4: the sum of their contributions.
    parts = [booster.predict(d, "margin", (r, r + 1)) for r in (0, 2, 4)]
    expected = parts[0] + (parts[1] - booster.base_margins[0]) + (parts[2] - booster.base_margins[0])
    np.testing.assert_allclose(sliced.predict(d, "margin"), expected, rtol=1e-6, atol=1e-6)
    np.testing.assert_array_equal(booster.slice(0, 3, 1).predict(d, "margin"), booster.predict(d, "margin", (0, 3)))


@pytest.mark.parametrize("args, exc, text", [
    ((0, 0, 1), TarnveldeError, "invalid parameter `slice`: empty slice 0..0 is not allowed"),
    ((0, 5, 0), TarnveldeError, "invalid parameter `slice`: step must be at least 1"),
    ((3, 2, 1), TarnveldeError, "invalid parameter `slice`: 3..2 is an inverted range"),
    ((0, 6, 1), IncompatibleModelError,
     "incompatible model for `slice`: 0..6 is out of range for a model with 5 iterations"),
    ((2, 2, 1), TarnveldeError, "invalid parameter `slice`: empty slice 2..2 is not allowed"),
])
def test_slice_errors(model, args, exc, text):
    booster, _ = model
    with pytest.raises(exc) as e:
        booster.slice(*args)
    assert str(e.value) == text


def test_slice_refusals_in_order():
    d = data()
    linear, _ = train({"params": Params({"booster": "gblinear"}), "dtrain": d, "num_boost_round": 3})
    with pytest.raises(IncompatibleModelError) as e:
        linear.slice(0, 0, 0)
    assert str(e.value) == "incompatible model for `slice`: gblinear models have no boosting iterations to slice"
    booster, _ = train({"params": Params({}), "dtrain": d, "num_boost_round": 2})
    with pytest.raises(OverflowError):
        booster.slice(-1, 1, 1)
    with pytest.raises(OverflowError):
        booster.slice(0, 2**64, 1)
    with pytest.raises(TarnveldeError, match="step must be at least 1"):
        booster.slice(0, 9, 0)

"""tarnvelde: gradient boosting with a C++ core."""

from tarnvelde import _tarnvelde
from tarnvelde._exceptions import (
    IncompatibleModelError,
    InvalidDataError,
    ModelFormatError,
    TarnveldeError,
)
from tarnvelde._tarnvelde import *  # noqa: F401,F403

__version__ = "0.1.0"

__all__ = list(getattr(_tarnvelde, "__all__", [])) + [
    "TarnveldeError",
    "ModelFormatError",
    "InvalidDataError",
    "IncompatibleModelError",
]

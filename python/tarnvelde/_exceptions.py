"""Exception classes raised by tarnvelde."""

__all__ = [
    "TarnveldeError",
    "ModelFormatError",
    "InvalidDataError",
    "IncompatibleModelError",
]


class TarnveldeError(Exception):
    """Base class of the errors tarnvelde reports."""


class ModelFormatError(TarnveldeError):
    """A model file or document could not be read."""


class InvalidDataError(TarnveldeError):
    """Input data failed a check (non-finite values, bad labels, ...)."""


class IncompatibleModelError(TarnveldeError):
    """A model does not fit the data or the operation asked of it."""

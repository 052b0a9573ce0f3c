"""A small tour of tarnvelde: what the extension module offers."""

import tarnvelde
import tarnvelde._tarnvelde as native
from tarnvelde._exceptions import TarnveldeError

print("tarnvelde", tarnvelde.__version__)
print("module:", native.__name__)
names = list(getattr(native, "__all__", []))
print("registered names:", ", ".join(names) if names else "(none yet)")
print("error classes:", TarnveldeError.__name__, [c.__name__ for c in TarnveldeError.__subclasses__()])

"""zuv: a quantum random number generator from Python.

- :class:`Device` opens a device through the device library (``emu``, a
  serial path, ``HOST:PORT``) and offers its 17 operations, with typed
  records and :class:`Error` for every result other than success;
- :class:`Share` draws from ``zuv-feed --serve``'s UNIX socket;
- :class:`BitGenerator` drives ``numpy.random.Generator`` from either,
  buffered, with zuv-feed's health rules on a device it reads itself;
- :class:`Random` is a ``random.Random`` drawing from either.

docs/python.md has a session.
"""

from ._errors import RESULTS, Error, HealthError, SourceError
from ._records import Config, Info, Statistics, Status, UpdateStatus
from ._device import Device
from ._share import Share
from ._random import BitGenerator, Random
from . import _zuv


def library_version() -> int:
    """The device library's version number (``zuv_version``): 0x00MMmmpp."""
    return int(_zuv.version())


__all__ = [
    "BitGenerator", "Config", "Device", "Error", "HealthError", "Info", "RESULTS", "Random", "Share",
    "SourceError", "Statistics", "Status", "UpdateStatus", "library_version",
]

"""zuv.BitGenerator and zuv.Random."""


import os
import random as _random
import threading
from typing import Any, NoReturn, Optional, Union

from . import _zuv
from ._device import Device
from ._share import Share

#: Bytes a bit generator buffers by default: one window of the device's, judged as a whole.
DEFAULT_BUFFER = 1 << 20

Source = Union[Device, Share, Any]


class BitGenerator:
    """A numpy bit generator drawing from a device or a share::

        import numpy, zuv
        rng = numpy.random.Generator(zuv.BitGenerator(zuv.Device("emu")))
        rng.normal(size=10)

    ``source`` is a :class:`zuv.Device` (read in continuous mode by this bit
    generator), a :class:`zuv.Share`, or any object whose ``readinto(buffer)``
    fills a buffer and returns the byte count. Bytes are taken
    ``buffer_size`` at a time (1 MiB by default), so no number costs a request.

    Reading a device itself, it applies zuv-feed's health rules to each
    buffer: it waits for the start-up test, then after reading the buffer in
    continuous mode stops it and reads the status and statistics; the buffer
    is withheld (dropped, another read) when a status flag is set, the device
    restarted, the host's repetition count or adaptive proportion test failed
    on the bytes, or the device's health tests failed more often than a
    healthy source's false alarms allow over its recent output. Four withheld
    buffers in a row, or a library error, end the stream: the numpy call that
    met it raises (zuv.HealthError or zuv.Error, possibly wrapped in a
    SystemError by Python) and every later draw raises again. Bytes from a
    share were judged by zuv-feed.

    numpy's Generator holds :attr:`lock` around each call, so threads may
    share one bit generator; :meth:`random_raw` and :meth:`random_bytes` take
    it too. The device must not be read by others while the bit generator
    refills (it takes the device's turn for each refill).
    """

    def __init__(self, source: Source, *, buffer_size: int = DEFAULT_BUFFER) -> None:
        if buffer_size < 64:
            raise ValueError("a bit generator buffers at least 64 bytes")
        self._native = _zuv.NativeBitGenerator(source, buffer_size)
        #: numpy's capsule (named "BitGenerator") holding the bitgen_t.
        self.capsule = self._native.capsule
        #: The lock numpy's Generator holds while it draws.
        self.lock = threading.Lock()

    @property
    def source(self) -> Source:
        """What the bytes come from."""
        return self._native.source

    @property
    def withheld(self) -> int:
        """Buffers withheld by the health rules so far (0 for a share)."""
        return int(self._native.withheld)

    @property
    def bytes_used(self) -> int:
        """Bytes handed out so far."""
        return int(self._native.consumed)

    def random_raw(self, size: Optional[int] = None) -> Any:
        """One 64-bit integer, or a numpy array of ``size`` of them."""
        if size is None:
            with self.lock:
                return self._native.random_raw()
        import numpy

        out = numpy.empty(size, dtype=numpy.uint64)
        with self.lock:
            self._native.readinto(out)
        return out

    def random_bytes(self, size: int) -> bytes:
        """``size`` bytes of the stream."""
        out = bytearray(size)
        if size:
            with self.lock:
                self._native.readinto(out)
        return bytes(out)

    def readinto(self, buffer: Any) -> int:
        """Fills a writable buffer with bytes of the stream; its size in bytes."""
        with self.lock:
            return int(self._native.readinto(buffer))


def _default_source() -> Source:
    device = os.environ.get("ZUV_DEVICE")
    if device:
        return Device(device, os.environ.get("ZUV_INTERFACE") or None)
    share = os.environ.get("ZUV_SHARE")
    if share:
        return Share(share)
    raise ValueError("zuv.Random() needs a source: pass a zuv.Device, zuv.Share or zuv.BitGenerator, "
                     "or set ZUV_DEVICE (and ZUV_INTERFACE) or ZUV_SHARE")


class Random(_random.Random):
    """A ``random.Random`` drawing from a device or a share, as
    ``random.SystemRandom`` draws from the operating system: ``random()``,
    ``getrandbits()``, ``randbytes()`` and everything built on them
    (``randrange``, ``choice``, ``shuffle``, ``sample``) use the source's
    bytes. There is no state: ``seed()`` does nothing, ``getstate()`` and
    ``setstate()`` raise NotImplementedError.

    ``source`` is a :class:`zuv.BitGenerator`, or a :class:`zuv.Device` or
    :class:`zuv.Share` (or anything a BitGenerator takes), which is wrapped in
    a BitGenerator with its health rules and buffering. Without one, the
    device named by the environment variables ``ZUV_DEVICE`` (and
    ``ZUV_INTERFACE``) is opened, or else the share at ``ZUV_SHARE``::

        zuv.Random(zuv.Device("/dev/qrng0")).sample(range(1, 50), 6)
    """

    def __init__(self, source: Optional[Source] = None) -> None:
        if source is None:
            source = _default_source()
        self.bit_generator = source if isinstance(source, BitGenerator) else BitGenerator(source)
        super().__init__()

    def random(self) -> float:
        """A float in [0, 1) with 53 random bits."""
        return (int.from_bytes(self.bit_generator.random_bytes(7), "little") >> 3) * (2.0 ** -53)

    def getrandbits(self, k: int) -> int:
        """An integer of ``k`` random bits."""
        if k < 0:
            raise ValueError("number of bits must be non-negative")
        size = (k + 7) // 8
        value = int.from_bytes(self.bit_generator.random_bytes(size), "little")
        return value >> (size * 8 - k)

    def randbytes(self, n: int) -> bytes:
        """``n`` random bytes."""
        return self.bit_generator.random_bytes(n)

    def seed(self, *args: Any, **kwds: Any) -> None:
        """Does nothing: the bytes come from the source."""
        return None

    def _notimplemented(self, *args: Any, **kwds: Any) -> NoReturn:
        raise NotImplementedError("zuv.Random has no state to get or set")

    getstate = setstate = _notimplemented  # type: ignore[assignment]

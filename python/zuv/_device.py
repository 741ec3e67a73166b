"""zuv.Device: one device opened through the device library."""


import os
import re
from typing import Any, Optional, Union

from . import _zuv
from ._errors import Error
from ._records import Config, Info, Statistics, Status, UpdateStatus

Buffer = Any  # anything with the writable buffer protocol: bytearray, memoryview, numpy array

#: The library's interfaces, as zuv-cli names them.
INTERFACES = {"serial": 0, "tcpudp": 1}

_NETWORK_NAME = re.compile(r"^(tcp:|udp:)|^[^/].*:[0-9]+$")

#: Bytes of one hash-test chunk and one firmware chunk; tries of a chunk the device refuses.
CHUNK_SIZE = 1024
CHUNK_ATTEMPTS = 6


def _interface_number(device: str, interface: Union[str, int, None]) -> int:
    if interface is None:
        # A network address goes over the TCP/UDP link, anything else (a path, emu) the serial one.
        emulated = device == "emu" or device.startswith("emu:")
        return 1 if not emulated and _NETWORK_NAME.search(device) else 0
    if isinstance(interface, str):
        if interface not in INTERFACES:
            raise ValueError(f"invalid interface {interface!r}: use 'serial' or 'tcpudp'")
        return INTERFACES[interface]
    if interface not in (0, 1):
        raise ValueError(f"invalid interface {interface!r}: use 0 (serial) or 1 (tcpudp)")
    return int(interface)


class Device(_zuv.NativeDevice):
    """A QRNG device opened through the device library, as zuv-cli opens it.

    ``device`` is a name zuv-cli takes: ``"emu"`` or ``"emu:seed=1,..."`` (the
    emulated device inside this process), a serial device's path
    (``"/dev/ttyACM0"``), or ``"HOST:PORT"``, ``"tcp:HOST:PORT"``,
    ``"udp:HOST:PORT"`` for a device over the network. ``interface`` is
    ``"serial"`` or ``"tcpudp"`` (or 0 and 1); by default a network address
    takes ``"tcpudp"`` and anything else ``"serial"``. The library takes the
    interface at its word: a name that does not suit it fails with -2.
    ``timeout_ms`` and ``max_read_size`` are zuv-cli's ``--timeout`` and
    ``--max-read-size``.

    Every method is one or a few of the library's 17 operations; a result other
    than success raises :class:`zuv.Error` with its number and name. Calls
    release the GIL while the device works, and threads sharing a Device take
    turns at it. Use it as a context manager, or call :meth:`close`::

        with zuv.Device("emu") as device:
            print(device.statistics().generated_bytes)
            data = device.read(1024)
    """

    def __init__(
        self,
        device: Union[str, "os.PathLike[str]"],
        interface: Union[str, int, None] = None,
        *,
        timeout_ms: int = 500,
        max_read_size: int = 1760,
    ) -> None:
        name = os.fspath(device)
        super().__init__(name, _interface_number(name, interface), timeout_ms, max_read_size)
        self._streaming = False

    # -- lifetime -------------------------------------------------------

    def close(self) -> None:
        """Closes the device (``zuv_close``); later calls do nothing."""
        super().close()

    @property
    def closed(self) -> bool:
        """True once the device is closed."""
        return not self.is_open

    @property
    def interface(self) -> str:
        """The interface the device was opened on: ``"serial"`` or ``"tcpudp"``."""
        return "tcpudp" if self.interface_number == 1 else "serial"

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<zuv.Device {self.name!r} interface={self.interface!r} {state}>"

    # -- queries and configuration -------------------------------------

    def status(self) -> Status:
        """The device's status (``zuv_cmd_get_status``). The device refuses it
        (-6) while continuous mode runs."""
        return Status(*self._get_status())

    def info(self) -> Info:
        """The device's information (``zuv_cmd_get_info``)."""
        return Info(*self._get_info())

    def config(self) -> Config:
        """The device's configuration (``zuv_cmd_get_config``)."""
        return Config(*self._get_config())

    def set_config(self, config: Config) -> None:
        """Writes a whole configuration (``zuv_cmd_set_config``); the device
        refuses (-6) one it does not accept. A value that does not fit its field
        raises ValueError before anything is sent."""
        fields = (
            config.postprocess, config.initial_level, config.startup_test, config.auto_calibration,
            config.repetition_count, config.adaptive_proportion, config.bit_count,
            config.generate_on_error, config.reserved, config.n_lsbits, config.hash_input_size,
            config.block_size, config.autocalibration_target,
        )
        self._set_config(fields)

    def change_config(self, **changes: Any) -> Config:
        """Reads the configuration, changes the fields named and writes it back,
        as zuv-cli's configuration options do; the configuration written.

        ``device.change_config(postprocess=1, n_lsbits=4)``"""
        config = self.config().replace(**changes)
        self.set_config(config)
        return config

    def statistics(self) -> Statistics:
        """The device's statistics (``zuv_cmd_get_statistics``)."""
        return Statistics(*self._get_statistics())

    # -- random bytes --------------------------------------------------

    @property
    def streaming(self) -> bool:
        """True between :meth:`start` and :meth:`stop` of this object: reads
        then come from continuous mode."""
        return self._streaming

    def start(self) -> None:
        """Starts continuous mode (``zuv_cmd_start`` mode 0)."""
        self._start()
        self._streaming = True

    def stop(self) -> None:
        """Stops continuous mode (``zuv_cmd_stop``)."""
        self._stop()
        self._streaming = False

    def reset(self) -> None:
        """Resets the device (``zuv_cmd_reset``); its start-up test runs again."""
        self._reset()
        self._streaming = False

    def read(self, size: int, *, continuous: Optional[bool] = None) -> bytes:
        """``size`` random bytes. From continuous mode (``zuv_read_continuous``)
        while it runs (see :meth:`start`) or when ``continuous`` is true;
        otherwise as one-shot requests (``zuv_cmd_start`` mode 1) of at most
        65535 bytes each, as zuv-cli reads without ``--start``. The bytes are
        read straight into the returned object."""
        return self._read(size, self._streaming if continuous is None else continuous)

    def readinto(self, buffer: Buffer, *, continuous: Optional[bool] = None) -> int:
        """Fills a writable, contiguous buffer (``bytearray``, ``memoryview``,
        a numpy array of any dtype) with random bytes, in place, as
        :meth:`read` reads them; its size in bytes."""
        return self._readinto(buffer, self._streaming if continuous is None else continuous)

    # -- hash test and firmware update ---------------------------------

    def hash_test_init(self) -> None:
        """Starts a hash test (``zuv_cmd_hash_test_init``)."""
        self._hash_test_init()

    def hash_test_accumulate(self, data: bytes) -> None:
        """Adds up to 1024 bytes to the hash test (``zuv_cmd_hash_test_accumulate``)."""
        self._hash_test_accumulate(bytes(data))

    def hash_test_digest(self) -> bytes:
        """The 32-byte digest of the bytes added (``zuv_cmd_hash_test_digest``)."""
        return self._hash_test_digest()

    def hash_test(self, data: bytes) -> bytes:
        """The digest that the device computes (SHA-256) of ``data``, sent in
        chunks of 1024 bytes, as ``zuv-cli --hash-test`` sends a file."""
        data = bytes(data)
        try:
            self._hash_test_digest()  # answered before any init; the answer means nothing here
        except Error:
            pass
        self._hash_test_init()
        for start in range(0, len(data), CHUNK_SIZE):
            self._hash_test_accumulate(data[start:start + CHUNK_SIZE])
        return self._hash_test_digest()

    def update_init(self, image_size: int) -> UpdateStatus:
        """Prepares a firmware update of ``image_size`` bytes (``zuv_cmd_update_init``)."""
        return UpdateStatus(*self._update_init(image_size))

    def update_chunk(self, data: bytes) -> UpdateStatus:
        """Sends one chunk of the image (``zuv_cmd_update_chunk``); the device
        took it when its ``status`` is 1 or 2."""
        return UpdateStatus(*self._update_chunk(bytes(data)))

    def update_firmware(self, image: bytes) -> UpdateStatus:
        """Sends a whole firmware image, as ``zuv-cli --update`` does: chunks of
        1024 bytes, each tried up to 6 times, until the device expects no more
        or the image ends. Raises :class:`zuv.Error` when a chunk is refused
        every time (``ZUV_ERR_NACK`` when the device answered each try)."""
        image = bytes(image)
        status = self.update_init(len(image))
        for start in range(0, len(image), CHUNK_SIZE):
            chunk = image[start:start + CHUNK_SIZE]
            failure: Optional[Error] = None
            for _ in range(CHUNK_ATTEMPTS):
                try:
                    status = self.update_chunk(chunk)
                except Error as error:
                    failure = error
                    continue
                if status.status in (1, 2):
                    failure = None
                    break
                failure = Error(-6, "zuv_cmd_update_chunk")
            if failure is not None:
                raise failure
            if status.remaining == 0:
                break
        return status

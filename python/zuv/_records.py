"""The device's records, field for field as the library names them."""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass


@dataclass(frozen=True)
class Status:
    """The device's status (``zuv_status``): its flags, and the bytes ready for
    one-shot reads."""

    initialized: int
    startup_test_in_progress: int
    voltage_low: int
    voltage_high: int
    voltage_undefined: int
    bitcount: int
    repetition_count: int
    adaptive_proportion: int
    ready_bytes: int


@dataclass(frozen=True)
class Info:
    """The device's information (``zuv_info``); ``serial`` and ``hw_info`` are
    the record's text up to its first NUL."""

    core_version: int
    fw_version: int
    serial: bytes
    hw_info: bytes


@dataclass(frozen=True)
class Config:
    """The device's configuration (``zuv_config``). Change one with
    ``dataclasses.replace`` (or ``config.replace(...)``) and write it with
    ``Device.set_config``. The flags are 0 or 1; ``reserved`` 0 to 3."""

    postprocess: int
    initial_level: float
    startup_test: int
    auto_calibration: int
    repetition_count: int
    adaptive_proportion: int
    bit_count: int
    generate_on_error: int
    reserved: int
    n_lsbits: int
    hash_input_size: int
    block_size: int
    autocalibration_target: int

    def replace(self, **changes: object) -> "Config":
        """A copy with the fields named changed."""
        return dataclasses.replace(self, **changes)  # type: ignore[arg-type]


@dataclass(frozen=True)
class Statistics:
    """The device's statistics (``zuv_statistics``)."""

    generated_bytes: int
    repetition_count_failures: int
    adaptive_proportion_failures: int
    bitcount_failures: int
    speed: int
    sensif_average: int
    ledctrl_level: float


@dataclass(frozen=True)
class UpdateStatus:
    """What the device says of a firmware update (``zuv_update_status``):
    ``status`` 1 or 2 when it took the chunk, ``remaining`` the bytes it still
    expects."""

    status: int
    remaining: int

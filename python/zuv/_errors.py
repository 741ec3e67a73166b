"""The exceptions of the zuv package."""

from __future__ import annotations

#: The library's results: number, name and what it means.
RESULTS: dict[int, tuple[str, str]] = {
    0: ("ZUV_OK", "success"),
    -2: ("ZUV_ERR_INVALID_ARGUMENT", "invalid argument or device name"),
    -3: ("ZUV_ERR_CANNOT_OPEN", "the device could not be opened"),
    -4: ("ZUV_ERR_TIMEOUT", "no answer within the timeout"),
    -6: ("ZUV_ERR_NACK", "the device refused the command"),
    -7: ("ZUV_ERR_LINK", "the link failed or was closed"),
    -8: ("ZUV_ERR_PROTOCOL", "an answer that breaks the protocol"),
    -9: ("ZUV_ERR_NO_SUCH_DEVICE", "the device does not exist"),
    -10: ("ZUV_ERR_PERMISSION", "access to the device denied"),
    -11: ("ZUV_ERR_REFUSED", "connection refused"),
    -12: ("ZUV_ERR_NOT_A_DEVICE", "the path is not a serial device"),
}


class Error(Exception):
    """A device library operation returned a result other than success.

    ``result`` is the library's number (-6: the device refused the command),
    ``name`` its name as ``zuv.h`` spells it (``"ZUV_ERR_NACK"``), ``operation``
    the library call that returned it (``"zuv_cmd_get_status"``).
    """

    def __init__(self, result: int, operation: str = "") -> None:
        self.result = int(result)
        self.name, meaning = RESULTS.get(self.result, (f"result {self.result}", "unknown result"))
        self.operation = operation
        where = f"{operation}: " if operation else ""
        super().__init__(f"{where}{self.name} ({self.result}): {meaning}")


class HealthError(Exception):
    """A device's bytes were withheld by the health rules: its status flags, a
    restart, the host's own tests or its failure counters said they are not to
    be used."""


class SourceError(Exception):
    """A bit generator's source (a share, or an object with ``readinto``) gave
    no bytes."""

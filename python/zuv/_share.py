"""zuv.Share: a client of zuv-feed's share."""


import ipaddress
import os
import pwd
import socket
import ssl
import struct
from typing import Any, Optional, Union

#: The share's own requests (docs/share.md): a bulk read of N bytes, the entropy per byte.
BULK_READ = 0x20
ENTROPY_PER_BYTE = 0x21
ENTROPY_LEVEL = 0x00
#: The largest bulk read one request may ask for.
BULK_LIMIT = 1 << 30


def _user_id(user: Union[str, int]) -> int:
    if isinstance(user, int):
        return user
    if user.isdigit():
        return int(user)
    return pwd.getpwnam(user).pw_uid  # KeyError for a user the system does not know


def _is_address(host: str) -> bool:
    try:
        ipaddress.ip_address(host)
        return True
    except ValueError:
        return False


class Share:
    """Random bytes from ``zuv-feed --serve PATH``, the one owner of a device,
    over its UNIX socket, or from ``zuv-feed --serve tls:...`` over TLS 1.3.
    Every byte it hands out passed zuv-feed's health rules and goes to this
    reader alone.

    ``path`` is the socket's path (``/run/zuv-feed/qrng0.sock``), or
    ``tls://HOST:PORT`` (an IPv6 HOST in brackets) with ``ca`` (the CA file
    the server's certificate must chain to; the certificate must also name
    HOST) and ``cert`` and ``key`` (this client's certificate and key, which
    zuv-feed's CA issued). Any other URL raises ValueError. ``timeout`` (seconds, or None to wait for as long as
    zuv-feed has no healthy bytes) bounds each request; a request that runs out
    of time raises ``TimeoutError`` and closes the connection, whose bytes in
    flight are lost. A Share is not for several threads at once; use one each,
    or a :class:`zuv.BitGenerator` over it.

    Anyone may make a socket at a path in a folder they can write to, so once
    connected the client asks the kernel who serves the socket (the user that
    made the listening socket) and takes bytes only from root or from
    ``server_user`` (a user name or number), as the OpenSSL provider does with
    its ``share_user``; any other server raises PermissionError. zuv-feed
    started by systemd gets its socket from root through socket activation:
    give ``server_user`` only for a zuv-feed that makes its socket itself as a
    user of its own. Over TLS the server is known by its certificate instead,
    and one the CA does not vouch for raises ``ssl.SSLError``.
    """

    def __init__(
        self,
        path: Union[str, "os.PathLike[str]"],
        *,
        timeout: Optional[float] = None,
        server_user: Union[str, int, None] = None,
        ca: Union[str, "os.PathLike[str]", None] = None,
        cert: Union[str, "os.PathLike[str]", None] = None,
        key: Union[str, "os.PathLike[str]", None] = None,
    ) -> None:
        where = os.fspath(path)
        self.path = where
        self._socket: Optional[socket.socket] = None
        if where.startswith("tls://"):
            self._connect_tls(where, timeout, ca, cert, key)
            return
        if "://" in where:
            raise ValueError(f"not a UNIX socket's path: {where!r}")
        if ca is not None or cert is not None or key is not None:
            raise ValueError("ca, cert and key are for a tls:// share")
        trusted = {0} if server_user is None else {0, _user_id(server_user)}
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._socket.settimeout(timeout)
        try:
            self._socket.connect(where)
            credentials = self._socket.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
            server = struct.unpack("3i", credentials)[1]
            if server not in trusted:
                others = "" if server_user is None else f" or uid {_user_id(server_user)}"
                raise PermissionError(f"{where} is served by uid {server}, not by root{others}: its bytes are not taken")
        except BaseException:
            self._socket.close()
            self._socket = None
            raise

    def _connect_tls(self, where: str, timeout: Optional[float], ca: Any, cert: Any, key: Any) -> None:
        host, _, port = where[len("tls://"):].rpartition(":")
        bracketed = host.startswith("[") and host.endswith("]")
        if bracketed:
            host = host[1:-1]
        if not host or not port.isdigit() or not 0 < int(port) < 65536 or (":" in host) != (bracketed and _is_address(host)):
            raise ValueError(f"not tls://HOST:PORT: {where!r}")
        if ca is None or cert is None or key is None:
            raise ValueError("a tls:// share takes ca, cert and key")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        context.load_verify_locations(os.fspath(ca))
        context.load_cert_chain(os.fspath(cert), os.fspath(key))
        connection = socket.create_connection((host, int(port)), timeout=timeout)
        try:
            self._socket = context.wrap_socket(connection, server_hostname=host)
        except BaseException:
            connection.close()
            raise

    def close(self) -> None:
        """Closes the connection; later calls do nothing."""
        if self._socket is not None:
            self._socket.close()
            self._socket = None

    @property
    def closed(self) -> bool:
        return self._socket is None

    def __enter__(self) -> "Share":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<zuv.Share {self.path!r}{' closed' if self.closed else ''}>"

    def _connection(self) -> socket.socket:
        if self._socket is None:
            raise ValueError("the share's connection is closed")
        return self._socket

    def _receive_into(self, view: memoryview) -> None:
        connection = self._connection()
        try:
            while len(view) > 0:
                got = connection.recv_into(view)
                if got == 0:
                    raise ConnectionError("zuv-feed closed the connection")
                view = view[got:]
        except BaseException:
            # Part of an answer was lost: the stream no longer lines up with the requests.
            self.close()
            raise

    def _exchange(self, request: bytes, answer: memoryview) -> None:
        try:
            self._connection().sendall(request)
        except BaseException:
            self.close()
            raise
        self._receive_into(answer)

    def readinto(self, buffer: Any) -> int:
        """Fills a writable buffer (``bytearray``, ``memoryview``, numpy array)
        with the share's bytes, read straight into it with bulk reads of at most
        2^30 bytes; its size in bytes."""
        view = memoryview(buffer).cast("B")
        for start in range(0, len(view), BULK_LIMIT):
            part = view[start:start + BULK_LIMIT]
            self._exchange(struct.pack(">BI", BULK_READ, len(part)), part)
        return len(view)

    def read(self, size: int) -> bytes:
        """``size`` bytes of the share's."""
        if size < 0:
            raise ValueError("a read takes a size of 0 or more")
        out = bytearray(size)
        self.readinto(out)
        return bytes(out)

    def entropy_per_byte(self) -> float:
        """The entropy each byte served carries, in bits (0 to 8; 0 when they
        may not be credited), once zuv-feed has read the device's configuration."""
        answer = bytearray(4)
        self._exchange(bytes([ENTROPY_PER_BYTE]), memoryview(answer))
        return struct.unpack(">I", answer)[0] / 1000.0

    def entropy_level(self) -> int:
        """The bits of entropy waiting in zuv-feed's reserve now."""
        answer = bytearray(4)
        self._exchange(bytes([ENTROPY_LEVEL]), memoryview(answer))
        return int(struct.unpack(">I", answer)[0])

"""What the blocking face and the asyncio face share: the defaults, the checks of what a
caller gives, the joining of frames into writes, the words of a failed connect, and the
part of a connection that never waits."""

from __future__ import annotations

import os
import socket
import ssl as _ssl
from typing import Deque, Iterable, List, NamedTuple, Optional, Union

from ._address import host_and_port, parse_host
from ._frame import Frame, FrameLike, encode

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 1958

# Up to this size a frame's header and payload are joined and written at once; a larger
# payload is written apart, the blocking face's straight from where it lies.
JOIN_LIMIT = 64 * 1024
# send_many() joins small frames into writes of about this size.
BATCH_BYTES = 256 * 1024

Buffer = Union[bytes, memoryview]


def check_timeout(timeout: Optional[float]) -> Optional[float]:
    if timeout is not None:
        timeout = float(timeout)
        if not timeout >= 0:
            raise ValueError("a timeout is None or at least 0 seconds, not %r" % timeout)
    return timeout


def batch(frames: Iterable[FrameLike]) -> List[Buffer]:
    """Every frame checked and encoded, small ones joined into writes of about
    BATCH_BYTES, before any is sent."""
    out: List[Buffer] = []
    run: List[Buffer] = []
    size = 0
    for payload, kind, user in frames:
        header, data = encode(payload, kind, user)
        if len(data) > JOIN_LIMIT:
            if run:
                out.append(b"".join(run))
                run, size = [], 0
            out += (header, data if type(data) is bytes else bytes(data))
            continue
        run += (header, data)
        size += len(header) + len(data)
        if size >= BATCH_BYTES:
            out.append(b"".join(run))
            run, size = [], 0
    if run:
        out.append(b"".join(run))
    return out


def connect_error(error: OSError, where: str) -> OSError:
    """The system's error in connecting, of its own class, saying where it connected to:
    "cannot connect to 127.0.0.1:1958: Connection refused"."""
    code = error.errno
    if isinstance(code, int) and code > 0 and not isinstance(error, socket.gaierror):
        reason = os.strerror(code)
    else:
        reason = error.strerror or str(error)
    text = "cannot connect to %s: %s" % (where, reason)
    try:
        return type(error)(code, text) if code is not None else type(error)(text)
    except Exception:  # a class made otherwise: its own message must do
        return error


def check_tls(context: Optional[_ssl.SSLContext], server_hostname: Optional[str],
              host: str) -> Optional[str]:
    """The name a relay's certificate must carry: `server_hostname`, else the host."""
    if context is None:
        if server_hostname is not None:
            raise ValueError("server_hostname is only for a connection with ssl")
        return None
    if not isinstance(context, _ssl.SSLContext):
        raise TypeError("ssl must be an ssl.SSLContext, not %s" % type(context).__name__)
    return server_hostname if server_hostname is not None else parse_host(host)


class Target(NamedTuple):
    """What a connect() is asked for, checked."""

    timeout: Optional[float]
    # The name the relay's certificate must carry; None without TLS.
    tls_name: Optional[str]
    # An IPv6 address without its brackets.
    host: str
    # "host:port", for what a failure says; "" for a socket given.
    where: str


def connect_target(host: str, port: int, timeout: Optional[float],
                   sock: Optional[socket.socket], context: Optional[_ssl.SSLContext],
                   server_hostname: Optional[str]) -> Target:
    """connect()'s arguments checked before anything is done with them, in the order both
    faces check them."""
    timeout = check_timeout(timeout)
    tls_name = check_tls(context, server_hostname, host)
    if sock is not None:
        return Target(timeout, tls_name, host, "")
    host = parse_host(host)
    return Target(timeout, tls_name, host, host_and_port(host, port))


class ConnectionBase:
    """What both faces' connections keep alike: the frames received and not yet
    asked for, and the timeout of their waits."""

    _frames: Deque[Frame]
    _timeout: Optional[float]

    @property
    def timeout(self) -> Optional[float]:
        """Seconds that ``recv`` and iteration wait at most, and the blocking ``send``;
        None waits for good.

        ``connect(timeout=...)`` sets it; ``recv(timeout=...)`` overrides it for one call.
        """
        return self._timeout

    @timeout.setter
    def timeout(self, value: Optional[float]) -> None:
        self._timeout = check_timeout(value)

    def pending(self) -> int:
        """How many whole frames have been received and wait for ``recv``."""
        return len(self._frames)

    def _timeout_for(self, timeout: Optional[float]) -> Optional[float]:
        """The bound of one ``recv``: its own `timeout`, else :attr:`timeout`."""
        return self._timeout if timeout is None else check_timeout(timeout)

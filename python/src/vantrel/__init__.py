"""A client library for the Vantrel relay, in pure Python.

The relay passes every frame a client sends on to every connected client, the sender
included, whole and in one order for all. This package sends and receives those frames,
blocking::

    import vantrel

    with vantrel.connect("127.0.0.1", 1958) as conn:
        conn.send(b"hello", kind=7, user=42)
        frame = conn.recv(timeout=5)
        print(frame.payload, frame.kind, frame.user)

or with asyncio, under the same names in :mod:`vantrel.aio`.
"""

from ._blocking import Connection, connect
from ._common import DEFAULT_HOST, DEFAULT_PORT
from ._errors import ClosedError, Error, InvalidFrameError, ProtocolError, TruncatedFrameError
from ._frame import HEADER_SIZE, MAX_KIND, MAX_PAYLOAD, MAX_USER, Frame

__version__ = "0.1.0"

__all__ = [
    "connect",
    "Connection",
    "Frame",
    "Error",
    "InvalidFrameError",
    "ProtocolError",
    "ClosedError",
    "TruncatedFrameError",
    "DEFAULT_HOST",
    "DEFAULT_PORT",
    "HEADER_SIZE",
    "MAX_PAYLOAD",
    "MAX_KIND",
    "MAX_USER",
]

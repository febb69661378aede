"""The exceptions of both faces, under one base class, :class:`Error`."""

from __future__ import annotations

from typing import Optional

__all__ = ["Error", "InvalidFrameError", "ProtocolError", "ClosedError", "TruncatedFrameError"]


class Error(Exception):
    """Base class of every error this package raises of its own.

    Timeouts raise the built-in :class:`TimeoutError`, and the system's socket errors
    (:class:`OSError`, such as :class:`ConnectionRefusedError`) pass through as they are.
    """


class InvalidFrameError(Error, ValueError):
    """What was handed to ``send`` cannot be a frame: an empty payload, one longer than
    16,777,215 bytes, a kind outside 0..255 or a user word outside 0..2**32-1.

    Nothing of such a frame is sent, and the connection stays as it was.
    """


class ProtocolError(Error):
    """The relay sent something that is no relay frame: a header with the wrong
    signature, or one announcing an empty payload.

    Every frame that came before it has been handed out first; after it the connection
    receives nothing more (each later receive raises this again), so close it.
    :attr:`header` holds the 12 bytes that were refused, where there were 12.
    """

    def __init__(self, message: str, header: Optional[bytes] = None) -> None:
        super().__init__(message)
        self.header = header


class ClosedError(Error, ConnectionError):
    """The connection has ended: the relay closed it, or it was closed here.

    Iterating over a connection ends quietly when the relay closes it between frames;
    ``recv`` raises this instead.
    """


class TruncatedFrameError(ProtocolError, ClosedError):
    """The relay closed the connection in the middle of a frame (its header or payload)."""

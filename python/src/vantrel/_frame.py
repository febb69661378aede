"""The frame, its header and the reader of the relay's byte stream, shared by both faces.

A frame on the wire is a 12-byte little-endian header and then its payload:

=======  =====  ==============================================================
Offset   Width  Field
=======  =====  ==============================================================
0        1      kind, passed through
1        3      signature: 5A 5A 5A from clients, A5 A5 A5 from the relay
4        1      spare, passed through (sent as 0 here, ignored on receipt)
5        3      payload length, 1 to 16,777,215
8        4      user word, passed through
=======  =====  ==============================================================

This module is the one place in the package that spells those bytes.
"""

from __future__ import annotations

import struct
from typing import Deque, NamedTuple, Optional, Tuple, Union

from ._errors import InvalidFrameError, ProtocolError, TruncatedFrameError

__all__ = [
    "Frame",
    "HEADER_SIZE",
    "MAX_PAYLOAD",
    "MAX_KIND",
    "MAX_USER",
    "INBOUND_SIGNATURE",
    "OUTBOUND_SIGNATURE",
]

HEADER_SIZE = 12
MAX_PAYLOAD = 0xFFFFFF
MAX_KIND = 0xFF
MAX_USER = 0xFFFFFFFF
INBOUND_SIGNATURE = 0x5A5A5A
OUTBOUND_SIGNATURE = 0xA5A5A5

# Three little-endian words: kind and signature; spare byte and length; user word.
_HEADER = struct.Struct("<III")
_INBOUND_WORD = INBOUND_SIGNATURE << 8

Payload = Union[bytes, bytearray, memoryview]
# What send_many() takes: a Frame, or any (payload, kind, user) tuple.
FrameLike = Tuple[Payload, int, int]


class Frame(NamedTuple):
    """One frame: its payload and the two numbers that travel with it.

    An immutable value: frames compare equal when their fields do, hash, and unpack as
    ``payload, kind, user = frame``. The order of the fields follows
    ``send(payload, kind=0, user=0)``.
    """

    payload: bytes
    """The payload, 1 to 16,777,215 bytes."""
    kind: int = 0
    """The kind byte, 0 to 255; the relay passes it on unread."""
    user: int = 0
    """The user word, 0 to 4,294,967,295; the relay passes it on unread."""

    def __repr__(self) -> str:
        payload = self.payload
        shown = repr(payload[:64])
        if len(payload) > 64:
            shown += "... (%d bytes)" % len(payload)
        return "Frame(payload=%s, kind=%d, user=%d)" % (shown, self.kind, self.user)


def pack_header(length: int, kind: int = 0, user: int = 0,
                signature: int = INBOUND_SIGNATURE) -> bytes:
    """A header with these fields, unchecked: the test peers use it to forge bad ones."""
    return _HEADER.pack(kind | signature << 8, length << 8, user)


def encode(payload: Payload, kind: int, user: int) -> Tuple[bytes, Union[bytes, memoryview]]:
    """The inbound header for a frame, and its payload as a flat buffer of bytes.

    Raises :class:`TypeError` for a payload that is no bytes-like object or numbers that
    are no integers, and :class:`InvalidFrameError` for anything the relay would refuse.
    """
    if type(payload) is bytes:
        data: Union[bytes, memoryview] = payload
        length = len(payload)
    else:
        data = _flat(payload)
        length = data.nbytes
    if not 0 < length <= MAX_PAYLOAD:
        if length == 0:
            raise InvalidFrameError("the payload is empty; a frame carries 1 to 16777215 bytes")
        raise InvalidFrameError("the payload is %d bytes; a frame carries at most 16777215"
                                % length)
    if type(kind) is not int or not 0 <= kind <= MAX_KIND:
        _check_number("kind", kind, MAX_KIND)
    if type(user) is not int or not 0 <= user <= MAX_USER:
        _check_number("user", user, MAX_USER)
    return _HEADER.pack(kind | _INBOUND_WORD, length << 8, user), data


def _flat(payload: object) -> memoryview:
    if isinstance(payload, str):
        raise TypeError("the payload must be bytes, bytearray or memoryview, not str: "
                        "encode it first, e.g. text.encode()")
    try:
        view = memoryview(payload)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError("the payload must be a bytes-like object, not %s"
                        % type(payload).__name__) from None
    if view.ndim != 1 or view.itemsize != 1 or view.format != "B":
        # Raises TypeError for a buffer that is not contiguous.
        view = view.cast("B")
    return view


def _check_number(name: str, value: object, most: int) -> None:
    # Only reached when the fast test in encode() failed: a bool or an int subclass
    # in range passes.
    if not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
    if not 0 <= value <= most:
        raise InvalidFrameError("%s must be 0 to %d, not %d" % (name, most, value))


def _hex(data: bytes) -> str:
    return " ".join("%02x" % b for b in data)


# Reads land in one buffer of this size, many frames at a time; a larger frame grows it
# to its own size for as long as it is being read.
CHUNK = 256 * 1024
# Below this much free room at the end, what is left of a frame moves to the front first.
_LOW_ROOM = 16 * 1024


class Decoder:
    """Turns the relay's byte stream into frames.

    The caller reads straight into :meth:`space` (``recv_into`` or a buffered protocol's
    ``get_buffer``) and then tells :meth:`feed` how many bytes came; every frame those
    bytes complete is appended to a deque. A header that no outbound frame may carry is
    kept in :attr:`error`, after the frames before it, and the decoder takes nothing more.
    """

    __slots__ = ("_buffer", "_view", "_start", "_end", "_need", "error")

    def __init__(self) -> None:
        self._buffer = bytearray(CHUNK)
        self._view = memoryview(self._buffer)
        self._start = 0  # first byte not yet handed out as a frame
        self._end = 0  # end of the bytes read
        self._need = 0  # size of the frame at _start when its header is known, else 0
        self.error: Optional[ProtocolError] = None

    @property
    def partial(self) -> bool:
        """Whether part of a frame has been read and the rest has not."""
        return self._start != self._end

    def space(self) -> memoryview:
        """Free room at the end of the buffer, enough for the frame being read."""
        start, end, need = self._start, self._end, self._need
        size = len(self._buffer)
        if start == end:
            start = end = self._start = self._end = 0
            if size > CHUNK:
                self._resize(CHUNK)
                size = CHUNK
        if need > size:
            self._resize(need)
        elif start and (size - end < _LOW_ROOM or start + need > size):
            held = end - start
            self._view[:held] = self._view[start:end]
            self._start, self._end = 0, held
        return self._view[self._end:]

    def _resize(self, size: int) -> None:
        held = self._end - self._start
        buffer = bytearray(size)
        buffer[:held] = self._view[self._start:self._end]
        self._view.release()
        self._buffer, self._view = buffer, memoryview(buffer)
        self._start, self._end = 0, held

    def feed(self, count: int, frames: Deque[Frame]) -> None:
        """Takes in `count` bytes just read into :meth:`space`."""
        end = self._end + count
        self._end = end
        pos = self._start
        if end - pos < self._need or self.error is not None:
            return
        buffer = self._buffer
        view = self._view
        unpack = _HEADER.unpack_from
        append = frames.append
        make = tuple.__new__
        need = 0
        while end - pos >= HEADER_SIZE:
            first, second, user = unpack(buffer, pos)
            length = second >> 8
            if first >> 8 != OUTBOUND_SIGNATURE or not length:
                self.error = self._refused(pos)
                break
            stop = pos + HEADER_SIZE + length
            if stop > end:
                need = stop - pos
                break
            append(make(Frame, (view[pos + HEADER_SIZE:stop].tobytes(), first & 0xFF, user)))
            pos = stop
        self._start = pos
        self._need = need

    def _refused(self, pos: int) -> ProtocolError:
        header = bytes(self._buffer[pos:pos + HEADER_SIZE])
        first, second, _ = _HEADER.unpack(header)
        if first >> 8 != OUTBOUND_SIGNATURE:
            what = "the signature %s where a5 a5 a5 belongs" % _hex(header[1:4])
        else:
            what = "an empty payload"
        return ProtocolError("the relay sent a header with %s, which is no relay frame "
                             "(header %s)" % (what, _hex(header)), header)

    def end_error(self) -> Optional[TruncatedFrameError]:
        """At the end of the stream: the error for a frame left unfinished, if any."""
        held = self._end - self._start
        if not held or self.error is not None:
            return None
        if held < HEADER_SIZE:
            where = "after %d of its %d header bytes" % (held, HEADER_SIZE)
        else:
            where = "after %d of its %d payload bytes" % (held - HEADER_SIZE,
                                                          self._need - HEADER_SIZE)
        return TruncatedFrameError("the relay closed the connection inside a frame, " + where)


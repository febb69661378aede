"""The asyncio face: the same names as the blocking one, awaited.

::

    import vantrel.aio

    async def main():
        async with await vantrel.aio.connect() as conn:
            await conn.send(b"hello", kind=7)
            async for frame in conn:
                print(frame.kind, frame.payload)

Frames are read by a buffered protocol straight into one buffer, many at a time, and
kept until they are asked for; past a few MiB of frames nobody has asked for, reading
pauses, so a slow consumer is held back by TCP rather than by memory.
"""

from __future__ import annotations

import asyncio
import contextlib
import socket
import ssl as _ssl
from collections import deque
from types import TracebackType
from typing import Any, AsyncIterator, Deque, Dict, Iterable, List, Optional, Type, cast

from ._common import (BATCH_BYTES, DEFAULT_HOST, DEFAULT_PORT, JOIN_LIMIT, ConnectionBase, batch,
                      connect_error, connect_target)
from ._errors import (ClosedError, Error, InvalidFrameError, ProtocolError,
                      TruncatedFrameError)
from ._frame import Decoder, Frame, FrameLike, Payload, encode

__all__ = ["Connection", "connect", "Frame", "Error", "InvalidFrameError", "ProtocolError",
           "ClosedError", "TruncatedFrameError"]

# Reading pauses once this many bytes have come in since the consumer last found no
# frame waiting.
_READ_PAUSE = 4 * 1024 * 1024
_EXPIRED = object()


class _Protocol(asyncio.BufferedProtocol):
    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.transport: Optional[asyncio.Transport] = None
        self.decoder = Decoder()
        self.frames: Deque[Frame] = deque()
        self.waiter: Optional[asyncio.Future[object]] = None
        # Set once the stream has ended: the error that says how, and whether it ended
        # between frames (or was closed here), which ends an iteration quietly.
        self.ended: Optional[BaseException] = None
        self.clean = False
        self.taken_in = 0
        self.reading_paused = False
        self.writing_paused = False
        self.drainers: Deque[asyncio.Future[None]] = deque()
        self.lost: asyncio.Future[None] = loop.create_future()
        # Small frames sent in one turn of the loop go out in one write at its end.
        self.outgoing: List[bytes] = []
        self.outgoing_size = 0
        self.flush_due = False

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self.transport = cast(asyncio.Transport, transport)

    def get_buffer(self, sizehint: int) -> memoryview:
        return self.decoder.space()

    def buffer_updated(self, nbytes: int) -> None:
        frames = self.frames
        decoder = self.decoder
        decoder.feed(nbytes, frames)
        self.taken_in += nbytes
        if decoder.error is not None:
            self.pause_reading()  # nothing after it can be read
        elif self.taken_in > _READ_PAUSE and frames:
            # Only while frames wait: the consumer who takes them resumes reading.
            self.pause_reading()
        if frames or decoder.error is not None:
            self.wake()

    def queue(self, data: bytes) -> None:
        self.outgoing.append(data)
        self.outgoing_size += len(data)
        if self.outgoing_size >= BATCH_BYTES:
            self.flush()
        elif not self.flush_due:
            self.flush_due = True
            self.loop.call_soon(self.flush)

    def flush(self) -> None:
        self.flush_due = False
        outgoing = self.outgoing
        if outgoing and self.transport is not None and not self.transport.is_closing():
            self.transport.write(outgoing[0] if len(outgoing) == 1 else b"".join(outgoing))
        outgoing.clear()
        self.outgoing_size = 0

    async def drain(self) -> None:
        if self.writing_paused and not self.lost.done():
            drainer: asyncio.Future[None] = self.loop.create_future()
            self.drainers.append(drainer)
            await drainer

    def eof_received(self) -> bool:
        self.end(self.decoder.end_error() or ClosedError("the relay closed the connection"))
        return False

    def connection_lost(self, exc: Optional[Exception]) -> None:
        self.outgoing.clear()
        if exc is not None:
            self.end(exc)
        else:
            self.end(ClosedError("the connection is closed"))
        for drainer in self.drainers:
            if not drainer.done():
                drainer.set_result(None)
        self.drainers.clear()
        if not self.lost.done():
            self.lost.set_result(None)

    def end(self, error: BaseException) -> None:
        if self.ended is None:
            self.ended = error
            self.clean = type(error) is ClosedError
        self.wake()

    def wake(self) -> None:
        waiter = self.waiter
        if waiter is not None:
            self.waiter = None
            if not waiter.done():
                waiter.set_result(None)

    def pause_reading(self) -> None:
        if not self.reading_paused and self.transport is not None:
            self.reading_paused = True
            self.transport.pause_reading()

    def resume_reading(self) -> None:
        self.taken_in = 0
        if self.reading_paused and self.decoder.error is None:
            self.reading_paused = False
            assert self.transport is not None
            if not self.transport.is_closing():
                self.transport.resume_reading()

    def pause_writing(self) -> None:
        self.writing_paused = True

    def resume_writing(self) -> None:
        self.writing_paused = False
        for drainer in self.drainers:
            if not drainer.done():
                drainer.set_result(None)
        self.drainers.clear()


def _expire(waiter: "asyncio.Future[object]") -> None:
    if not waiter.done():
        waiter.set_result(_EXPIRED)


class Connection(ConnectionBase):
    """An asyncio connection to a relay, made by :func:`connect`.

    ``await send(...)`` writes one frame, ``await recv()`` returns the next frame the
    relay passes on, ``async for`` gives every frame until the relay closes the
    connection, and ``async with`` closes it at the end. Several tasks may send at once;
    receiving is for one task at a time.
    """

    def __init__(self, transport: asyncio.Transport, protocol: _Protocol,
                 timeout: Optional[float]) -> None:
        self._transport = transport
        self._protocol = protocol
        self._frames = protocol.frames
        self._timeout = timeout
        self._closed = False

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` has been called."""
        return self._closed

    async def send(self, payload: Payload, kind: int = 0, user: int = 0) -> None:
        """Sends one frame with this payload (1 to 16,777,215 bytes), kind and user word.

        Small frames sent in one turn of the event loop go out together in one write at
        its end; a frame is never split or delayed past that. This waits only while the
        transport holds more than it wants to (TCP flow control), and a cancelled wait
        leaves the frame to go out. Raises :class:`InvalidFrameError` (nothing sent) for
        what can be no frame, and :class:`ClosedError` once the connection has ended.
        """
        header, data = encode(payload, kind, user)
        protocol = self._protocol
        if self._transport.is_closing():
            raise ClosedError("the connection is closed")
        if len(data) <= JOIN_LIMIT:
            protocol.queue(header + data)
        else:
            protocol.flush()
            self._transport.write(header)
            # The transport may keep what it cannot write at once: never a buffer that
            # the caller may change once this returns.
            self._transport.write(data if type(data) is bytes else bytes(data))
        if protocol.writing_paused:
            await protocol.drain()

    async def send_many(self, frames: Iterable[FrameLike]) -> None:
        """Sends these frames, in order, in as few writes as it takes.

        Each item is a :class:`Frame` or any ``(payload, kind, user)`` tuple. Every frame
        is checked before any is sent: when one cannot be a frame, none is sent.
        Otherwise as :meth:`send`.
        """
        buffers = batch(frames)
        if self._transport.is_closing():
            raise ClosedError("the connection is closed")
        protocol = self._protocol
        protocol.flush()
        for data in buffers:
            self._transport.write(data)
        if protocol.writing_paused:
            await protocol.drain()

    async def recv(self, timeout: Optional[float] = None) -> Frame:
        """Returns the next frame the relay passes on.

        Waits at most `timeout` seconds (by default :attr:`timeout`), then raises
        :class:`TimeoutError`; no byte is lost, and the connection can be used on; a
        cancelled wait loses nothing either. Raises :class:`ClosedError` once the relay
        has closed the connection and every frame before that has been returned,
        :class:`TruncatedFrameError` when it closed it inside a frame, and
        :class:`ProtocolError` when it sent something that is no frame.
        """
        frames = self._frames
        if frames:
            return frames.popleft()
        if not await self._more(self._timeout_for(timeout)):
            assert self._protocol.ended is not None
            raise self._protocol.ended
        return frames.popleft()

    def __aiter__(self) -> AsyncIterator[Frame]:
        """Every frame the relay passes on, until it closes the connection between frames
        or it is closed here. Each wait is bounded by :attr:`timeout`; errors are those of
        :meth:`recv`."""
        return self._iterate()

    async def _iterate(self) -> AsyncIterator[Frame]:
        frames = self._frames
        while True:
            while frames:
                yield frames.popleft()
            if not await self._more(self._timeout):
                return

    async def _more(self, timeout: Optional[float]) -> bool:
        """Waits until a frame is there; False when the stream has ended cleanly."""
        protocol = self._protocol
        frames = self._frames
        loop = protocol.loop
        deadline = None if timeout is None else loop.time() + timeout
        while not frames:
            error = protocol.decoder.error
            if error is not None:
                raise error
            if protocol.ended is not None:
                if protocol.clean:
                    return False
                raise protocol.ended
            protocol.resume_reading()
            waiter: asyncio.Future[object] = loop.create_future()
            protocol.waiter = waiter
            if deadline is None:
                await waiter
                continue
            expiry = loop.call_at(deadline, _expire, waiter)
            try:
                await waiter
            finally:
                expiry.cancel()
            if waiter.result() is _EXPIRED and not frames:
                raise TimeoutError("no frame came within %s s" % timeout)
        return True

    async def close(self) -> None:
        """Closes the connection once what was sent has been written, and waits until it
        is closed. Frames received and not yet returned are dropped. Closing again does
        nothing more."""
        self._closed = True
        transport = self._transport
        if not transport.is_closing():
            self._protocol.flush()
            transport.close()
            sock = transport.get_extra_info("socket")
            if transport.get_extra_info("sslcontext") is not None and sock is not None:
                # A TLS relay may keep its side open after this side's close_notify, as
                # TLS 1.3 lets it, and asyncio would wait for the relay's: reading ends
                # here instead, and what was sent is still written before the socket
                # closes.
                with contextlib.suppress(OSError):
                    sock.shutdown(socket.SHUT_RD)
        self._frames.clear()
        await asyncio.shield(self._protocol.lost)

    async def __aenter__(self) -> "Connection":
        return self

    async def __aexit__(self, kind: Optional[Type[BaseException]],
                        value: Optional[BaseException],
                        traceback: Optional[TracebackType]) -> None:
        await self.close()

    def __repr__(self) -> str:
        if self._closed:
            return "<vantrel.aio.Connection closed>"
        return "<vantrel.aio.Connection to %s>" % (self._transport.get_extra_info("peername"),)


async def connect(host: str = DEFAULT_HOST, port: int = DEFAULT_PORT,
                  timeout: Optional[float] = None, *,
                  sock: Optional[socket.socket] = None,
                  ssl: Optional[_ssl.SSLContext] = None,
                  server_hostname: Optional[str] = None) -> Connection:
    """Connects to the relay at `host` and `port`, as :func:`vantrel.connect` does.

    `host` is a name, an IPv4 address, or an IPv6 address bare or in brackets ("::1",
    "[::1]"); one with a port in it ("127.0.0.1:1958") raises ValueError, as the port goes
    in `port` alone. `timeout` bounds the connecting and becomes the connection's
    :attr:`Connection.timeout`. A failure raises the system's error (such as
    :class:`ConnectionRefusedError`) with a message that names host and port. With `sock`,
    a socket already connected to a relay is taken over instead, and `host` and `port` are
    not used. The relay passes frames only to clients it has taken in; a client knows it
    has been once its first frame has come back to it.

    `ssl` and `server_hostname` are those of :func:`vantrel.connect`: TLS with this
    :class:`ssl.SSLContext`, the handshake done within `timeout`, the certificate checked
    against `server_hostname` (by default `host`).
    """
    timeout, tls_name, host, where = connect_target(host, port, timeout, sock, ssl,
                                                    server_hostname)
    tls: Dict[str, Any] = {} if ssl is None else {"ssl": ssl, "server_hostname": tls_name}
    loop = asyncio.get_running_loop()

    def factory() -> _Protocol:
        return _Protocol(loop)

    if sock is None:
        connecting = loop.create_connection(factory, host, port, **tls)
    else:
        connecting = loop.create_connection(factory, sock=sock, **tls)
    try:
        if timeout is None:
            transport, protocol = await connecting
        else:
            transport, protocol = await asyncio.wait_for(connecting, timeout)
    except asyncio.TimeoutError as error:
        # Only before Python 3.11 is that not TimeoutError already.
        raise TimeoutError("cannot connect to %s within %s s" % (where, timeout)) from error
    except OSError as error:
        # The ssl module's errors say best why a certificate was refused.
        if sock is not None or isinstance(error, _ssl.SSLError):
            raise
        raise connect_error(error, where) from error
    return Connection(transport, protocol, timeout)

"""The blocking face: :func:`connect` and :class:`Connection`."""

from __future__ import annotations

import math
import select
import socket
import ssl as _ssl
import threading
from collections import deque
from time import monotonic
from types import TracebackType
from typing import Deque, Iterable, Iterator, List, Optional, Type, cast

from ._common import (BATCH_BYTES, DEFAULT_HOST, DEFAULT_PORT, JOIN_LIMIT, Buffer,
                      ConnectionBase, batch, check_timeout, connect_error, connect_target)
from ._errors import ClosedError
from ._frame import Decoder, Frame, FrameLike, Payload, encode

__all__ = ["Connection", "connect", "DEFAULT_HOST", "DEFAULT_PORT"]

# The most buffers one sendmsg() takes on Linux.
_IOV_MAX = 1024


def _milliseconds(seconds: float) -> int:
    # poll() rounds down to whole milliseconds; waking early would only wait again.
    return max(0, math.ceil(seconds * 1000))


def _consume(buffers: List[Buffer], sent: int) -> None:
    """Drops the first `sent` bytes from a list of buffers, in place."""
    while sent:
        first = buffers[0]
        if sent >= len(first):
            sent -= len(first)
            del buffers[0]
        else:
            buffers[0] = memoryview(first)[sent:]
            sent = 0


class Connection(ConnectionBase):
    """A blocking connection to a relay.

    Made by :func:`connect`, or around a socket that is already connected, which it then
    owns. ``send`` writes one frame; ``recv`` returns the next frame the relay passes on;
    iterating gives every frame until the relay closes the connection::

        with vantrel.connect() as conn:
            conn.send(b"hello", kind=7)
            for frame in conn:
                print(frame.kind, frame.payload)

    Reads take in as much as the socket has, many frames at a time, so a frame may have
    been received before its descriptor reads as ready: see :meth:`pending`.

    One thread may send while another receives; sends from several threads are written
    one whole frame after another. Receiving is for one thread at a time.

    Over TLS (an :class:`ssl.SSLSocket`, as ``connect(ssl=...)`` makes) every call works
    the same; the socket is then non-blocking, and each call into the TLS layer is made
    under a lock of the connection's own, never held while waiting.
    """

    def __init__(self, sock: socket.socket, timeout: Optional[float] = None) -> None:
        # The socket stays blocking; each call's timeout is kept here, not on the socket,
        # so that a send and a receive in two threads cannot change each other's. A TLS
        # socket takes no flags, so it is made non-blocking instead, and waited on here.
        self._tls = isinstance(sock, _ssl.SSLSocket)
        self._tls_lock = threading.Lock()
        if self._tls:
            sock.setblocking(False)
        else:
            sock.settimeout(None)
        if sock.family in (socket.AF_INET, socket.AF_INET6):
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._sock: Optional[socket.socket] = sock
        self._timeout = check_timeout(timeout)
        self._decoder = Decoder()
        self._frames: Deque[Frame] = deque()
        # Set once the stream has ended: the error that says how.
        self._ended: Optional[ClosedError] = None
        # What a send that timed out left unwritten; it goes out before anything else.
        self._unsent: List[Buffer] = []
        self._send_lock = threading.Lock()
        self._readable = select.poll()
        self._readable.register(sock, select.POLLIN)
        self._writable = select.poll()
        self._writable.register(sock, select.POLLOUT)

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` has been called."""
        return self._sock is None

    def fileno(self) -> int:
        """The socket's descriptor, for select() and its kin; -1 once closed.

        Check :meth:`pending` before waiting on it: frames already read are not on it.
        """
        return -1 if self._sock is None else self._sock.fileno()

    def send(self, payload: Payload, kind: int = 0, user: int = 0) -> None:
        """Sends one frame with this payload (1 to 16,777,215 bytes), kind and user word.

        The relay passes it on to every connected client, this one included. Raises
        :class:`InvalidFrameError` (nothing sent) for what can be no frame, and
        :class:`TimeoutError` when the relay has not taken the whole frame within
        :attr:`timeout`: the frame is not lost then, but kept, and what the relay did not
        take goes out before the next frame sent, so the stream stays whole.
        """
        header, data = encode(payload, kind, user)
        with self._send_lock:
            sock = self._sock
            if sock is None:
                raise ClosedError("the connection is closed")
            if (self._timeout is None and not self._unsent and len(data) <= JOIN_LIMIT
                    and not self._tls):
                sock.sendall(header + data)
                return
            buffers = self._unsent
            if len(data) <= JOIN_LIMIT:
                buffers.append(header + data)
            else:
                buffers += (header, data)
            self._write(sock, buffers)

    def send_many(self, frames: Iterable[FrameLike]) -> None:
        """Sends these frames, in order, in as few writes as it takes.

        Each item is a :class:`Frame` or any ``(payload, kind, user)`` tuple. Every frame
        is checked before any is sent: when one cannot be a frame, none is sent. Timeouts
        are those of :meth:`send`. For many small frames this is several times faster
        than a ``send`` each, which costs the system one write per frame.
        """
        buffers = batch(frames)
        if not buffers:
            return
        with self._send_lock:
            sock = self._sock
            if sock is None:
                raise ClosedError("the connection is closed")
            self._unsent += buffers
            self._write(sock, self._unsent)

    def _write(self, sock: socket.socket, buffers: List[Buffer]) -> None:
        if self._tls:
            self._write_tls(cast(_ssl.SSLSocket, sock), buffers)
            return
        timeout = self._timeout
        deadline = None if timeout is None else monotonic() + timeout
        while buffers:
            try:
                some = buffers if len(buffers) <= _IOV_MAX else buffers[:_IOV_MAX]
                if deadline is None:
                    sent = sock.sendmsg(some)
                else:
                    sent = sock.sendmsg(some, (), socket.MSG_DONTWAIT)
            except BlockingIOError:
                assert deadline is not None
                left = deadline - monotonic()
                if left <= 0 or not self._writable.poll(_milliseconds(left)):
                    # What is kept must not change under it after this call returns.
                    buffers[:] = [b if type(b) is bytes else bytes(b) for b in buffers]
                    raise TimeoutError("the relay took not the whole frame within %s s; the "
                                       "rest goes out first with the next send" % timeout)
                continue
            _consume(buffers, sent)

    def _write_tls(self, sock: _ssl.SSLSocket, buffers: List[Buffer]) -> None:
        timeout = self._timeout
        deadline = None if timeout is None else monotonic() + timeout
        while buffers:
            # Small buffers go out joined, the join kept in their place: a write the TLS
            # layer could not finish is offered again from the same byte on.
            if len(buffers) > 1 and len(buffers[0]) < JOIN_LIMIT:
                count, size = 0, 0
                while count < len(buffers) and size < BATCH_BYTES:
                    size += len(buffers[count])
                    count += 1
                buffers[:count] = [b"".join(buffers[:count])]
            try:
                with self._tls_lock:
                    sent = sock.send(buffers[0])
            except (_ssl.SSLWantWriteError, _ssl.SSLWantReadError) as want:
                ready = self._writable if isinstance(want, _ssl.SSLWantWriteError) \
                    else self._readable
                left = None if deadline is None else deadline - monotonic()
                if left is not None and (left <= 0 or not ready.poll(_milliseconds(left))):
                    buffers[:] = [b if type(b) is bytes else bytes(b) for b in buffers]
                    raise TimeoutError("the relay took not the whole frame within %s s; the "
                                       "rest goes out first with the next send" % timeout) \
                        from None
                if left is None:
                    ready.poll()
                continue
            _consume(buffers, sent)

    def _receive_tls(self, sock: _ssl.SSLSocket, deadline: Optional[float]) -> Optional[int]:
        """Bytes read into the decoder, 0 at the end; None when nothing came before the
        deadline (None: wait as long as it takes)."""
        decoder = self._decoder
        while True:
            try:
                with self._tls_lock:
                    count = sock.recv_into(decoder.space())
                break
            except (_ssl.SSLWantReadError, _ssl.SSLWantWriteError) as want:
                ready = self._writable if isinstance(want, _ssl.SSLWantWriteError) \
                    else self._readable
                if deadline is None:
                    ready.poll()
                    continue
                left = deadline - monotonic()
                if left <= 0 or not ready.poll(_milliseconds(left)):
                    return None
        if count:
            frames = self._frames
            decoder.feed(count, frames)
            # What the TLS layer has decrypted and not handed out is on no descriptor:
            # taken now, so that a caller may wait on fileno() once pending() is 0.
            while True:
                with self._tls_lock:
                    more = sock.recv_into(decoder.space()) if sock.pending() else 0
                if not more:
                    break
                decoder.feed(more, frames)
        return count

    def recv(self, timeout: Optional[float] = None) -> Frame:
        """Returns the next frame the relay passes on.

        Waits at most `timeout` seconds (by default :attr:`timeout`), then raises
        :class:`TimeoutError`; no byte is lost, and the connection can be used on. Raises
        :class:`ClosedError` once the relay has closed the connection and every frame
        before that has been returned, :class:`TruncatedFrameError` when it closed it
        inside a frame, and :class:`ProtocolError` when it sent something that is no
        frame.
        """
        frames = self._frames
        if frames:
            return frames.popleft()
        if not self._fill(self._timeout_for(timeout)):
            assert self._ended is not None
            raise self._ended
        return frames.popleft()

    def __iter__(self) -> Iterator[Frame]:
        """Every frame the relay passes on, until it closes the connection between frames.

        Each wait is bounded by :attr:`timeout`; errors are those of :meth:`recv`.
        """
        frames = self._frames
        while True:
            while frames:
                yield frames.popleft()
            if not self._fill(self._timeout):
                return

    def _fill(self, timeout: Optional[float]) -> bool:
        """Reads until a frame is there; False when the stream has ended between frames."""
        frames = self._frames
        decoder = self._decoder
        deadline = None
        while not frames:
            if decoder.error is not None:
                raise decoder.error
            ended = self._ended
            if ended is not None:
                if type(ended) is ClosedError:
                    return False
                raise ended
            sock = self._sock
            if sock is None:
                self._ended = ClosedError("the connection is closed")
                continue
            if self._tls:
                if deadline is None and timeout is not None:
                    deadline = monotonic() + timeout
                got = self._receive_tls(cast(_ssl.SSLSocket, sock), deadline)
                if got is None:
                    raise TimeoutError("no frame came within %s s" % timeout)
                if got:
                    continue
                count = 0
            elif timeout is None:
                count = sock.recv_into(decoder.space())
            else:
                try:
                    count = sock.recv_into(decoder.space(), 0, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    if deadline is None:
                        deadline = monotonic() + timeout
                    left = deadline - monotonic()
                    if left <= 0 or not self._readable.poll(_milliseconds(left)):
                        raise TimeoutError("no frame came within %s s" % timeout) from None
                    continue
            if count:
                decoder.feed(count, frames)
            elif self._sock is None:  # closed in another thread
                self._ended = ClosedError("the connection is closed")
            else:
                self._ended = decoder.end_error() or ClosedError(
                    "the relay closed the connection")
        return True

    def close(self) -> None:
        """Closes the connection; frames received and not yet returned are dropped, and
        so is the rest of a frame whose send timed out. A thread waiting in ``recv`` or
        iterating is woken: its iteration ends. Closing again does nothing."""
        sock, self._sock = self._sock, None
        if sock is not None:
            self._frames.clear()
            self._unsent.clear()
            try:
                # Unlike close() alone, this wakes a read blocked in another thread.
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()

    def __enter__(self) -> "Connection":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __repr__(self) -> str:
        sock = self._sock
        if sock is None:
            return "<vantrel.Connection closed>"
        try:
            peer = sock.getpeername()
        except OSError:
            peer = "?"
        return "<vantrel.Connection to %s>" % (peer,)


def connect(host: str = DEFAULT_HOST, port: int = DEFAULT_PORT,
            timeout: Optional[float] = None, *,
            sock: Optional[socket.socket] = None,
            ssl: Optional[_ssl.SSLContext] = None,
            server_hostname: Optional[str] = None) -> Connection:
    """Connects to the relay at `host` and `port`.

    `host` is a name, an IPv4 address, or an IPv6 address bare or in brackets ("::1",
    "[::1]"); one with a port in it ("127.0.0.1:1958") raises ValueError, as the port goes
    in `port` alone. `timeout` bounds the connecting and becomes the connection's
    :attr:`Connection.timeout`. A failure raises the system's error (such as
    :class:`ConnectionRefusedError`) with a message that names host and port. With `sock`,
    a socket already connected to a relay is taken over instead, and `host` and `port` are
    not used. The relay passes frames only to clients it has taken in; a client knows it
    has been once its first frame has come back to it.

    With `ssl`, an :class:`ssl.SSLContext` (such as ``ssl.create_default_context(cafile=
    "ca.pem")``, with ``load_cert_chain`` for a relay that asks for a client certificate),
    the connection speaks TLS to the relay's TLS port; the handshake is done, within
    `timeout`, before this returns. The certificate must carry `server_hostname`, by
    default `host` (also with `sock`); one that does not verify raises the ssl module's
    :class:`ssl.SSLCertVerificationError`.
    """
    timeout, tls_name, host, where = connect_target(host, port, timeout, sock, ssl,
                                                    server_hostname)
    if sock is None:
        try:
            sock = socket.create_connection((host, port), timeout)
        except socket.timeout as error:
            # Only before Python 3.10 is that not TimeoutError already.
            raise TimeoutError("cannot connect to %s within %s s" % (where, timeout)) \
                from error
        except OSError as error:
            raise connect_error(error, where) from error
    try:
        if ssl is not None:
            sock.settimeout(timeout)
            sock = ssl.wrap_socket(sock, server_hostname=tls_name)
        return Connection(sock, timeout)
    except BaseException:
        sock.close()
        raise

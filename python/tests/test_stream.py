"""Both faces reading streams a stand-in relay shapes: split anywhere, many frames in one
read, bad headers, ends in and between frames, timeouts and cancelled waits."""

from __future__ import annotations

import asyncio
import socket
import threading
import time
from typing import Any, List, Optional, Type

import pytest

import vantrel
import vantrel.aio
from conftest import BOUND, StandIn, collect, inbound, outbound, wait_for
from vantrel import Frame, ProtocolError, TruncatedFrameError
from vantrel._frame import OUTBOUND_SIGNATURE, pack_header

FRAMES = [Frame(b"a", 1, 2), Frame(bytes(range(40)), 0xFF, 0xFFFFFFFF), Frame(b"z" * 300, 0, 7)]
LARGE = Frame(bytes(range(256)) * 800, 4, 5)  # several reads' worth


def stream_of(frames: List[Frame]) -> bytes:
    return b"".join(outbound(*frame) for frame in frames)


def test_every_split_point() -> None:
    stream = stream_of(FRAMES)
    for cut in range(1, len(stream)):
        near, far = socket.socketpair()
        with near, vantrel.connect(sock=far, timeout=BOUND) as conn:
            near.sendall(stream[:cut])
            got = []
            with pytest.raises(TimeoutError):
                while True:
                    got.append(conn.recv(timeout=0))
            near.sendall(stream[cut:])
            got += collect(conn, len(FRAMES) - len(got))
            assert got == FRAMES, "split after byte %d" % cut


@pytest.mark.parametrize("piece, frames", [(1, FRAMES), (7, FRAMES), (4093, FRAMES + [LARGE])],
                         ids=["1 byte", "7 bytes", "4093 bytes"])
def test_dribbled_stream(face: Any, piece: int, frames: List[Frame]) -> None:
    stream = stream_of(frames)
    steps: List[Any] = []
    for start in range(0, len(stream), piece):
        steps += [stream[start:start + piece], 0.0005]
    with StandIn(steps) as peer, face.connect(peer.port) as conn:
        assert list(conn) == frames


class CountingSocket(socket.socket):
    """Counts the reads made on it."""

    reads = 0

    def recv_into(self, *args: Any) -> int:  # type: ignore[override]
        self.reads += 1
        return super().recv_into(*args)


def test_many_frames_in_one_read(face: Any) -> None:
    frames = [Frame(b"%05d" % n + bytes(59), 0, n) for n in range(1000)]
    near, far = socket.socketpair()
    counted = CountingSocket(fileno=far.detach())
    with near:
        near.settimeout(BOUND)
        near.sendall(stream_of(frames))  # all there before the first read
        with face.connect(sock=counted) as conn:
            assert collect(conn, len(frames)) == frames
            assert counted.reads <= 2, "%d reads for %d frames" % (counted.reads, len(frames))


def test_long_stream_of_mixed_sizes(face: Any) -> None:
    # Frames of every size up to past the read buffer's, so that reads end inside
    # headers and payloads anywhere in it, and the buffer both moves and grows.
    sizes = [1 + (n * 7919) % 5000 for n in range(600)] + [300_000, 12, 600_000, 1]
    sizes = sizes[:300] + sizes[600:602] + sizes[300:]
    frames = [Frame(bytes([n % 251]) * size, n % 256, n) for n, size in enumerate(sizes)]
    near, far = socket.socketpair()
    writer = threading.Thread(target=near.sendall, args=(stream_of(frames),), daemon=True)
    near.settimeout(BOUND)
    with near:
        writer.start()
        with face.connect(sock=far) as conn:
            assert collect(conn, len(frames)) == frames
        writer.join(BOUND)


GOOD = Frame(b"good", 1, 2)
ENDINGS = [
    pytest.param(inbound(b"xy"), ProtocolError, id="inbound signature"),
    pytest.param(pack_header(2, 0, 0, 0) + b"xy", ProtocolError, id="zero signature"),
    pytest.param(pack_header(0, 0, 0, OUTBOUND_SIGNATURE), ProtocolError, id="empty frame"),
    pytest.param(outbound(b"abc")[:5], TruncatedFrameError, id="ends inside a header"),
    pytest.param(outbound(b"abcdef")[:15], TruncatedFrameError, id="ends inside a payload"),
    pytest.param(b"", None, id="ends between frames"),
]


@pytest.mark.parametrize("tail, error", ENDINGS)
def test_how_a_stream_ends(face: Any, tail: bytes, error: Optional[Type[Exception]]) -> None:
    with StandIn([outbound(*GOOD) + tail]) as peer, face.connect(peer.port) as conn:
        got = []
        if error is None:
            got = list(conn)
            error = vantrel.ClosedError
        else:
            with pytest.raises(error) as raised:
                for frame in conn:
                    got.append(frame)
            assert type(raised.value) is error
            if error is ProtocolError:
                assert isinstance(raised.value, ProtocolError)
                assert raised.value.header == tail[:12]
        assert got == [GOOD]
        # It stays so.
        with pytest.raises(error) as again:
            conn.recv()
        assert type(again.value) is error


@pytest.mark.parametrize("wait", ["recv(timeout)", "connect(timeout)", "iteration"])
def test_timeout_loses_no_byte(face: Any, wait: str) -> None:
    frame = Frame(b"p" * 1000, 5, 6)
    raw = outbound(*frame)
    release = threading.Event()
    # Half a frame is there when the wait runs out; the rest comes after.
    steps: List[Any] = [raw[:500], release, raw[500:]]
    with StandIn(steps, hold=True) as peer, \
            face.connect(peer.port, timeout=BOUND if wait == "recv(timeout)" else 0.3) as conn:
        start = time.monotonic()
        with pytest.raises(TimeoutError):
            if wait == "recv(timeout)":
                conn.recv(timeout=0.3)
            elif wait == "connect(timeout)":
                conn.recv()
            else:
                next(iter(conn))
        waited = time.monotonic() - start
        assert 0.25 <= waited < BOUND / 3
        release.set()
        assert conn.recv(timeout=BOUND) == frame


def test_send_timeout_keeps_the_stream_whole() -> None:
    release = threading.Event()
    payloads = [bytes([n]) * (1 << 20) for n in range(256)]
    with StandIn([release], hold=True) as peer:
        conn = vantrel.connect(port=peer.port, timeout=0.5)
        # The stand-in reads nothing yet: the socket buffers fill up.
        with pytest.raises(TimeoutError):
            for sent, payload in enumerate(payloads):
                conn.send(payload, user=sent)
        release.set()
        conn.timeout = BOUND
        conn.send(b"last", kind=1)
        conn.close()
    expected = b"".join(inbound(payloads[n], 0, n) for n in range(sent + 1))
    assert bytes(peer.received) == expected + inbound(b"last", 1)


def test_cancelled_receive_loses_nothing() -> None:
    raw = outbound(*LARGE)
    release = threading.Event()
    steps: List[Any] = [raw[:1000], release, raw[1000:], outbound(*GOOD)]

    async def main(port: int) -> None:
        async with await vantrel.aio.connect(port=port, timeout=BOUND) as conn:
            waiting = asyncio.ensure_future(conn.recv())
            await asyncio.sleep(0.2)
            waiting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiting
            release.set()
            assert [frame async for frame in conn] == [LARGE, GOOD]

    with StandIn(steps) as peer:
        asyncio.run(asyncio.wait_for(main(peer.port), BOUND))


def test_close_ends_an_iteration_elsewhere() -> None:
    with StandIn([outbound(*GOOD)], hold=True) as peer:
        conn = vantrel.connect(port=peer.port, timeout=BOUND)
        got: List[Frame] = []
        reader = threading.Thread(target=lambda: got.extend(conn))
        reader.start()
        wait_for(lambda: got, "the first frame")
        conn.close()  # while the reader waits for the next
        reader.join(BOUND)
        assert not reader.is_alive() and got == [GOOD]
        with pytest.raises(vantrel.ClosedError):
            conn.recv()

    async def main(port: int) -> None:
        conn = await vantrel.aio.connect(port=port, timeout=BOUND)

        got: List[Frame] = []

        async def read() -> None:
            async for frame in conn:
                got.append(frame)

        reader = asyncio.ensure_future(read())
        while not got:
            await asyncio.sleep(0.005)
        await conn.close()  # while the reader waits for the next
        await reader
        assert got == [GOOD]
        with pytest.raises(vantrel.ClosedError):
            await conn.recv()

    with StandIn([outbound(*GOOD)], hold=True) as peer:
        asyncio.run(asyncio.wait_for(main(peer.port), BOUND))

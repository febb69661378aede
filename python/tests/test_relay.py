"""Both faces against the real relay: what goes through, what is refused, how it ends."""

from __future__ import annotations

from typing import Any, Type

import pytest

import vantrel
from conftest import Relay, collect, joined, registered
from vantrel import MAX_PAYLOAD, Frame, InvalidFrameError


def test_frames_reach_every_client_in_one_order(face: Any, relay: Relay) -> None:
    with joined(face, relay.port, 2) as (a, b):
        large = bytes(range(256)) * 400  # past the size up to which a send joins its parts
        a.send(b"x")
        a.send(bytearray(b"hello"), kind=7, user=42)
        a.send(memoryview(large), kind=255, user=0xFFFFFFFF)
        a.send_many([Frame(b"one", 1, 1), (b"two", 2, 2), (large, 3, 3), (b"three", 4, 4)])
        expected = [Frame(b"x"), Frame(b"hello", 7, 42), Frame(large, 255, 0xFFFFFFFF),
                    Frame(b"one", 1, 1), Frame(b"two", 2, 2), Frame(large, 3, 3),
                    Frame(b"three", 4, 4)]
        assert collect(a, len(expected)) == expected
        got = collect(b, len(expected))
        assert got == expected
        assert all(type(frame.payload) is bytes for frame in got)
        b.send(b"back", kind=9)
        assert a.recv() == b.recv() == Frame(b"back", 9)
        assert a.pending() == b.pending() == 0


def test_largest_payload_round_trip(face: Any, relay: Relay) -> None:
    payload = (bytes(range(251)) * (MAX_PAYLOAD // 251 + 1))[:MAX_PAYLOAD]
    with joined(face, relay.port, 2) as (a, b):
        a.send(payload, kind=3, user=9)
        for conn in (a, b):
            frame = conn.recv()
            assert (len(frame.payload), frame.kind, frame.user) == (MAX_PAYLOAD, 3, 9)
            assert frame.payload == payload


REFUSED = [
    pytest.param(b"", 0, 0, InvalidFrameError, id="empty payload"),
    pytest.param(bytes(MAX_PAYLOAD + 1), 0, 0, InvalidFrameError, id="payload over 16777215"),
    pytest.param(b"x", -1, 0, InvalidFrameError, id="kind -1"),
    pytest.param(b"x", 256, 0, InvalidFrameError, id="kind 256"),
    pytest.param(b"x", 0, -1, InvalidFrameError, id="user -1"),
    pytest.param(b"x", 0, 1 << 32, InvalidFrameError, id="user 2**32"),
    pytest.param("text", 0, 0, TypeError, id="str payload"),
    pytest.param(b"x", 1.0, 0, TypeError, id="float kind"),
    pytest.param(b"x", 0, "1", TypeError, id="str user"),
]


@pytest.mark.parametrize("many", [False, True], ids=["send", "send_many"])
@pytest.mark.parametrize("payload, kind, user, error", REFUSED)
def test_refused_frames_send_nothing(face: Any, relay: Relay, payload: Any, kind: Any,
                                     user: Any, error: Type[Exception], many: bool) -> None:
    with face.connect(relay.port) as conn:
        registered(conn)
        with pytest.raises(error) as raised:
            if many:
                # Every frame is checked before any goes out.
                conn.send_many([(b"first", 0, 0), (payload, kind, user)])
            else:
                conn.send(payload, kind=kind, user=user)
        if error is InvalidFrameError:
            assert isinstance(raised.value, ValueError)
            assert isinstance(raised.value, vantrel.Error)
        # Had any byte of it gone out, the relay would not read this one.
        conn.send(b"after")
        assert conn.recv() == Frame(b"after")


def test_iteration_ends_when_the_relay_stops(face: Any, relay: Relay) -> None:
    with joined(face, relay.port, 2) as (listener, sender):
        sent = [Frame(b"frame %d" % n, 0, n) for n in range(3)]
        sender.send_many(sent)
        # Back at the sender, they have been handed to the listener's connection too.
        assert collect(sender, 3) == sent
        assert relay.stop() == 0
        assert list(listener) == sent
        with pytest.raises(vantrel.ClosedError) as raised:
            listener.recv()
        assert type(raised.value) is vantrel.ClosedError

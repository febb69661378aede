"""Both faces over TLS against the real relay: frames both ways beside a plain client,
timeouts that lose nothing, and certificates that do not verify."""

from __future__ import annotations

import contextlib
import ssl
import time
from typing import Any, Iterator, List, Tuple

import pytest

import vantrel
from conftest import PROBE, Certificates, Relay, collect, registered
from vantrel import Frame


@contextlib.contextmanager
def tls_and_plain(face: Any, relay: Relay, certificates: Certificates,
                  **tls: Any) -> Iterator[Tuple[Any, Any]]:
    """A TLS client and a plain one, both taken in, nothing left to receive."""
    context = ssl.create_default_context(cafile=certificates["ca.pem"])
    with face.connect(relay.tls_port, ssl=context, **tls) as secure:
        registered(secure)
        with face.connect(relay.port) as plain:
            registered(plain)
            assert secure.recv() == PROBE
            yield secure, plain


@pytest.mark.parametrize("tls", [{}, {"server_hostname": "localhost"}],
                         ids=["the address", "a name"])
def test_frames_pass_both_ways_beside_a_plain_client(face: Any, tls_relay: Relay,
                                                     certificates: Certificates,
                                                     tls: Any) -> None:
    # Past one TLS record, past the size up to which a send joins its parts, and many
    # small ones that go out joined.
    large = bytes(range(256)) * 16385
    small: List[Frame] = [Frame(b"%d" % i, i % 256, i) for i in range(2000)]
    with tls_and_plain(face, tls_relay, certificates, **tls) as (secure, plain):
        for sender in (secure, plain):
            sender.send(large, kind=5, user=6)
            sender.send_many(small)
            sender.send(b"last", kind=7)
            expected = [Frame(large, 5, 6), *small, Frame(b"last", 7)]
            for receiver in (secure, plain):
                assert collect(receiver, len(expected)) == expected
        assert secure.pending() == plain.pending() == 0


def test_a_receive_that_times_out_loses_nothing(face: Any, tls_relay: Relay,
                                                certificates: Certificates) -> None:
    with tls_and_plain(face, tls_relay, certificates) as (secure, plain):
        with pytest.raises(TimeoutError):
            secure.recv(timeout=0.2)
        plain.send(b"after the timeout", kind=1)
        assert secure.recv() == Frame(b"after the timeout", 1)


@pytest.mark.parametrize("ca, tls, reason", [
    ("other-ca.pem", {}, "unable to get local issuer certificate"),
    ("ca.pem", {"server_hostname": "wrong.example"}, "(?i)hostname mismatch"),
    ("ca.pem", {"host": "localhost", "server_hostname": "127.0.0.2"}, "IP address mismatch"),
], ids=["another CA", "another name", "another address"])
def test_a_certificate_that_does_not_verify_raises(face: Any, tls_relay: Relay,
                                                   certificates: Certificates, ca: str,
                                                   tls: Any, reason: str) -> None:
    context = ssl.create_default_context(cafile=certificates[ca])
    with pytest.raises(ssl.SSLCertVerificationError, match=reason):
        face.connect(tls_relay.tls_port, ssl=context, **tls)


def test_server_hostname_needs_ssl(face: Any, tls_relay: Relay) -> None:
    with pytest.raises(ValueError, match="server_hostname"):
        face.connect(tls_relay.port, server_hostname="localhost")
    with pytest.raises(TypeError, match="SSLContext"):
        face.connect(tls_relay.tls_port, ssl=True)


def test_a_relay_that_asks_for_a_client_certificate_takes_one_and_refuses_none(
        face: Any, tmp_path: Any, certificates: Certificates) -> None:
    relay = Relay(tmp_path / "relay.log", tls=[
        "--tls-cert", certificates["server.pem"], "--tls-key", certificates["server.key"],
        "--tls-client-ca", certificates["ca.pem"]])
    try:
        context = ssl.create_default_context(cafile=certificates["ca.pem"])
        context.load_cert_chain(certificates["client.pem"], certificates["client.key"])
        with face.connect(relay.tls_port, ssl=context) as conn:
            registered(conn)
        assert "certificate CN=alice" in relay.log()
        # Without one, the relay ends the connection once the handshake is done: the
        # TLS layer's error, or, when asyncio's transport keeps that to itself, the end.
        bare = ssl.create_default_context(cafile=certificates["ca.pem"])
        refused = ssl.SSLError if face.name == "blocking" else (ssl.SSLError, vantrel.ClosedError)
        with pytest.raises(refused):
            with face.connect(relay.tls_port, ssl=bare) as conn:
                registered(conn)
    finally:
        assert relay.stop() == 0, relay.log()


def test_what_is_sent_before_closing_arrives_and_closing_is_prompt(
        face: Any, tls_relay: Relay, certificates: Certificates) -> None:
    # The relay may keep its side open after a client's close_notify; closing waits
    # neither for it nor past what was sent.
    large = bytes(range(256)) * 32768
    context = ssl.create_default_context(cafile=certificates["ca.pem"])
    with face.connect(tls_relay.port) as plain:
        registered(plain)
        secure = face.connect(tls_relay.tls_port, ssl=context)
        registered(secure)
        assert plain.recv() == PROBE
        secure.send(large, kind=2)
        started = time.monotonic()
        secure.close()
        assert time.monotonic() - started < 10
        assert plain.recv() == Frame(large, 2)

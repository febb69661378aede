"""Hosts as users write them, and connection errors that say where: the rules of the C++
library, in both faces."""

from __future__ import annotations

import contextlib
import socket
from pathlib import Path
from typing import Any, Iterator, List

import pytest

from conftest import PROBE, Relay, need_ipv6_loopback, need_private_network, registered
from vantrel import Frame
from vantrel._address import HOST, MALFORMED, WITH_PORT, check_host, host_and_port, parse_host

HOSTS = [
    ("127.0.0.1", HOST, "127.0.0.1"),
    ("relay.example", HOST, "relay.example"),
    ("::1", HOST, "::1"),
    ("::", HOST, "::"),
    ("[::1]", HOST, "::1"),
    ("[fe80::1%lo]", HOST, "fe80::1%lo"),
    # Eight groups: one address, not an address and a port.
    ("::1:1958", HOST, "::1:1958"),
    ("127.0.0.1:1958", WITH_PORT, "has a port in it"),
    ("relay.example:80", WITH_PORT, "has a port in it"),
    ("[::1]:1958", WITH_PORT, "has a port in it"),
    ("", MALFORMED, "is empty"),
    ("[::1", MALFORMED, "has no closing bracket"),
    ("[]", MALFORMED, "has nothing between its brackets"),
    ("[[::1]]", MALFORMED, "has a bracket out of place"),
    ("::1]", MALFORMED, "has a bracket out of place"),
    ("[::1]:", MALFORMED, "has more after its closing bracket"),
    ("[::1]:http", MALFORMED, "has more after its closing bracket"),
    ("[127.0.0.1]", MALFORMED, "has brackets, which only an IPv6 address takes"),
    ("127.0.0.1:", MALFORMED, "has a single colon, which no host name or address has"),
    (":1958", MALFORMED, "has a single colon, which no host name or address has"),
    # Digits of other scripts are no port.
    ("relay:\u0661\u0662", MALFORMED, "has a single colon, which no host name or address has"),
]


@pytest.mark.parametrize("text, kind, expected", HOSTS, ids=[repr(h[0]) for h in HOSTS])
def test_check_host(text: str, kind: str, expected: str) -> None:
    assert check_host(text) == (kind, expected)
    if kind == HOST:
        assert parse_host(text) == expected
    else:
        with pytest.raises(ValueError) as raised:
            parse_host(text)
        hint = "; give the port apart" if kind == WITH_PORT else ""
        assert str(raised.value) == "the host %r %s%s" % (text, expected, hint)


@pytest.mark.parametrize("host, written", [
    ("127.0.0.1", "127.0.0.1:1958"), ("relay.example", "relay.example:1958"),
    ("::1", "[::1]:1958"), ("fe80::1%lo", "[fe80::1%lo]:1958"), ("[::1]", "[::1]:1958")])
def test_host_and_port(host: str, written: str) -> None:
    assert host_and_port(host, 1958) == written
    # Written back with its port, it is a host no longer.
    assert check_host(written)[0] == WITH_PORT


@pytest.fixture
def relay_on_ipv6(tmp_path: Path) -> Iterator[Relay]:
    need_private_network()
    need_ipv6_loopback()
    server = Relay(tmp_path / "relay.log", bind="[::1]")
    yield server
    assert server.stop() == 0, server.log()


def test_a_relay_on_ipv6_loopback_by_either_spelling(face: Any, relay_on_ipv6: Relay) -> None:
    # It listens on ::1 alone: a connection that went to IPv4 instead is refused.
    assert "listening on [::1]:%d" % relay_on_ipv6.port in relay_on_ipv6.log()
    with contextlib.ExitStack() as stack:
        first = stack.enter_context(face.connect(relay_on_ipv6.port, host="[::1]"))
        registered(first)
        second = stack.enter_context(face.connect(relay_on_ipv6.port, host="::1"))
        registered(second)
        assert first.recv() == PROBE
        second.send(b"over six", kind=6)
        assert first.recv() == second.recv() == Frame(b"over six", 6)


@pytest.mark.parametrize("host", ["127.0.0.1:1958", "[::1]:1958", "[::1"])
def test_a_host_that_is_none_is_refused_before_connecting(face: Any, host: str) -> None:
    with pytest.raises(ValueError, match=r"^the host '%s' " % host.replace("[", r"\[")):
        face.connect(1958, host=host)


def _unused_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_refused_names_host_and_port(face: Any) -> None:
    need_private_network()
    port = _unused_port()
    with pytest.raises(ConnectionRefusedError) as raised:
        face.connect(port)
    assert str(raised.value).endswith(
        "cannot connect to 127.0.0.1:%d: Connection refused" % port), raised.value


def test_unknown_name_names_host_and_port(face: Any) -> None:
    need_private_network()
    with pytest.raises(socket.gaierror) as raised:
        face.connect(1958, host="no-such-host.invalid")
    assert "cannot connect to no-such-host.invalid:1958: " in str(raised.value), raised.value


def test_timeout_names_host_and_port(face: Any) -> None:
    need_private_network()
    # A listener whose backlog is full lets no more connections complete.
    with socket.socket() as full, contextlib.ExitStack() as stack:
        full.bind(("127.0.0.1", 0))
        full.listen(0)
        port = full.getsockname()[1]
        filling: List[socket.socket] = []
        for _ in range(8):
            try:
                filling.append(stack.enter_context(
                    socket.create_connection(("127.0.0.1", port), 0.3)))
            except (socket.timeout, TimeoutError):
                break
        else:
            pytest.fail("every connection completed")
        with pytest.raises(TimeoutError) as raised:
            face.connect(port, timeout=0.5)
        assert str(raised.value) == "cannot connect to 127.0.0.1:%d within 0.5 s" % port

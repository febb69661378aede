"""Hosts as users write them, for both faces: the same rules as the C++ library's."""

from __future__ import annotations

from typing import Tuple

__all__ = ["parse_host", "host_and_port"]

HOST = "host"
WITH_PORT = "with port"
MALFORMED = "malformed"


def check_host(text: str) -> Tuple[str, str]:
    """(HOST, the host) for a name, an IPv4 address, or an IPv6 address bare ("::1") or in
    brackets ("[::1]"), which come off; else (WITH_PORT or MALFORMED, what is wrong, worded
    to follow the text: "has a port in it")."""
    if not text:
        return MALFORMED, "is empty"
    if text[0] == "[":
        close = text.find("]")
        if close < 0:
            return MALFORMED, "has no closing bracket"
        inside, after = text[1:close], text[close + 1:]
        if not inside:
            return MALFORMED, "has nothing between its brackets"
        if "[" in inside:
            return MALFORMED, "has a bracket out of place"
        if after:
            if after[0] == ":" and _digits(after[1:]):
                return WITH_PORT, "has a port in it"
            return MALFORMED, "has more after its closing bracket"
        # Names and IPv4 addresses have no colon that brackets would keep apart.
        if ":" not in inside:
            return MALFORMED, "has brackets, which only an IPv6 address takes"
        return HOST, inside
    if "[" in text or "]" in text:
        return MALFORMED, "has a bracket out of place"
    # Two colons or more make an IPv6 address, which may end in what looks like a port
    # ("::1:1958" is one address).
    if text.count(":") == 1:
        colon = text.index(":")
        if colon > 0 and _digits(text[colon + 1:]):
            return WITH_PORT, "has a port in it"
        return MALFORMED, "has a single colon, which no host name or address has"
    return HOST, text


def _digits(text: str) -> bool:
    # str.isdigit() takes other scripts' digits too.
    return bool(text) and all("0" <= c <= "9" for c in text)


def parse_host(text: str) -> str:
    """The host `connect` goes to; ValueError for anything else, a host with a port in it
    ("127.0.0.1:1958") included: the port is given apart."""
    if not isinstance(text, str):
        raise TypeError("the host must be a str, not %s" % type(text).__name__)
    kind, found = check_host(text)
    if kind == HOST:
        return found
    if kind == WITH_PORT:
        raise ValueError("the host %r %s; give the port apart" % (text, found))
    raise ValueError("the host %r %s" % (text, found))


def host_and_port(host: str, port: int) -> str:
    """"127.0.0.1:1958", "[::1]:1958": brackets keep an IPv6 address apart from the port."""
    if ":" in host and not host.startswith("["):
        return "[%s]:%d" % (host, port)
    return "%s:%d" % (host, port)

"""What the tests share: a private network, the real relay, a stand-in for it, both faces.

The whole test process moves into a network namespace of its own as this file loads,
before any thread exists, so that every relay it starts may take any port, 1958 included,
beside other test processes and beside a relay running on this machine.
"""

from __future__ import annotations

import asyncio
import contextlib
import ctypes
import fcntl
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Iterator, List, Optional, Sequence, Union

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE.parent / "src"))

import vantrel  # noqa: E402
import vantrel.aio  # noqa: E402
from vantrel._frame import OUTBOUND_SIGNATURE, pack_header  # noqa: E402

# Every wait in the tests is bounded by this, so that a fault fails rather than hangs.
BOUND = 30.0


def _enter_private_network() -> Optional[str]:
    """Moves this process into a new network namespace with loopback up; None when that
    worked, else why not."""
    clone_newnet, clone_newuser = 0x40000000, 0x10000000
    libc = ctypes.CDLL(None, use_errno=True)
    uid, gid = os.geteuid(), os.getegid()
    flags = clone_newnet if uid == 0 else clone_newuser | clone_newnet
    if libc.unshare(flags) != 0:
        return "unshare: " + os.strerror(ctypes.get_errno())
    if uid != 0:
        try:
            with open("/proc/self/setgroups", "w") as f:
                f.write("deny")
        except OSError:
            pass
        try:
            for name, own in (("uid_map", uid), ("gid_map", gid)):
                with open("/proc/self/" + name, "w") as f:
                    f.write("%d %d 1" % (own, own))
        except OSError as error:
            return "cannot map the user into the new namespace: %s" % error
    siocgifflags, siocsifflags, iff_up, iff_running = 0x8913, 0x8914, 0x1, 0x40
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as control:
            request = struct.pack("16sH22x", b"lo", 0)
            flags_now = struct.unpack("16sH22x", fcntl.ioctl(control, siocgifflags, request))[1]
            fcntl.ioctl(control, siocsifflags,
                        struct.pack("16sH22x", b"lo", flags_now | iff_up | iff_running))
    except OSError as error:
        return "bringing lo up: %s" % error
    return None


NO_PRIVATE_NETWORK = _enter_private_network()


def build_dir() -> Path:
    given = os.environ.get("VANTREL_BUILD_DIR")
    return Path(given) if given else ROOT / "build"


def program(name: str) -> Path:
    """A program of the build; under CTest a missing one fails, by hand it skips."""
    path = build_dir() / name
    if not os.access(path, os.X_OK):
        message = "%s is not built: run make build (or set VANTREL_BUILD_DIR)" % path
        if os.environ.get("VANTREL_BUILD_DIR"):
            pytest.fail(message)
        pytest.skip(message)
    return path


def need_private_network() -> None:
    if NO_PRIVATE_NETWORK is not None:
        pytest.skip("the relay tests need a private network namespace, and this process "
                    "could not enter one: " + NO_PRIVATE_NETWORK)


def wait_for(predicate: Any, what: str, bound: float = BOUND) -> Any:
    deadline = time.monotonic() + bound
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up after %g s waiting for %s" % (bound, what))
        time.sleep(0.005)


def need_ipv6_loopback() -> None:
    try:
        socket.create_server(("::1", 0), family=socket.AF_INET6).close()
    except OSError as error:
        pytest.skip("no IPv6 loopback (::1) in this network: %s" % error)


class Relay:
    """A real vantrel-server as a service, its event log in a file. A test may send a
    client the largest frames before it reads any: no send deadline passes meanwhile,
    however loaded the machine."""

    def __init__(self, log_path: Path, port: int = 0, bind: str = "127.0.0.1",
                 tls: Sequence[str] = ()) -> None:
        """`tls`: the server's TLS options but the port, which it chooses, as tls_port."""
        need_private_network()
        self.log_path = log_path
        self._log = open(log_path, "wb")
        arguments = [str(program("vantrel-server")), "--service", "--log-level", "debug", "--port", str(port),
                     "--bind", bind, "--send-deadline", "600"]
        if tls:
            arguments += ["--tls-port", "0", *tls]
        self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self._log)
        found = wait_for(lambda: self._listening("listening on", bool(tls))
                         or self.process.poll() is not None, "the relay to listen")
        if found is True:
            raise AssertionError("the relay ended with status %s:\n%s"
                                 % (self.process.returncode, self.log()))
        self.port = int(found)
        self.tls_port = int(self._listening("listening for TLS on") or 0) if tls else 0

    def _listening(self, what: str, tls_too: bool = False) -> Optional[str]:
        if tls_too and not self._listening("listening for TLS on"):
            return None
        match = re.search(what + r" (?:\[[0-9a-f:]+\]|[0-9.]+):(\d+)$", self.log(), re.M)
        return match.group(1) if match else None

    def log(self) -> str:
        return self.log_path.read_text(errors="replace")

    def stop(self) -> int:
        """Stops it in order, with SIGTERM, and returns its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(BOUND)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise AssertionError("the relay did not stop on SIGTERM:\n" + self.log())
        self._log.close()
        return self.process.returncode


@pytest.fixture
def relay(tmp_path: Path) -> Iterator[Relay]:
    server = Relay(tmp_path / "relay.log")
    yield server
    status = server.stop()
    assert status == 0, "the relay exited with status %d:\n%s" % (status, server.log())


class Certificates:
    """What tests/support/make_certs makes: a private CA, the server's certificate
    (localhost, 127.0.0.1, ::1), a client's (CN=alice), and another CA."""

    def __init__(self, directory: Path) -> None:
        self.directory = directory

    def __getitem__(self, name: str) -> str:
        return str(self.directory / name)


@pytest.fixture(scope="session")
def certificates(tmp_path_factory: Any) -> Certificates:
    directory = tmp_path_factory.mktemp("certificates")
    made = subprocess.run([str(ROOT / "tests/support/make_certs"), str(directory)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    assert made.returncode == 0, "make_certs failed:\n" + made.stdout.decode(errors="replace")
    return Certificates(directory)


@pytest.fixture
def tls_relay(tmp_path: Path, certificates: Certificates) -> Iterator[Relay]:
    """The real relay with a plain port and a TLS one (tls_port)."""
    server = Relay(tmp_path / "relay.log", tls=["--tls-cert", certificates["server.pem"],
                                                "--tls-key", certificates["server.key"]])
    yield server
    status = server.stop()
    assert status == 0, "the relay exited with status %d:\n%s" % (status, server.log())


Step = Union[bytes, threading.Event, float]


class StandIn:
    """A listener that plays the relay for one connection with bytes the test chooses.

    Each step is bytes to send, a number of seconds to pause, or an event to wait for.
    After the last it shuts its side down (the relay closing the connection) unless told
    to `hold`, and reads what the client sent until the client closes: :attr:`received`.
    """

    def __init__(self, steps: Sequence[Step], hold: bool = False) -> None:
        self.steps = steps
        self.hold = hold
        self.received = bytearray()
        self.error: Optional[BaseException] = None
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self) -> "StandIn":
        self.thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.thread.join(BOUND)
        self.listener.close()
        assert not self.thread.is_alive(), "the stand-in relay did not finish"
        if self.error is not None:
            raise self.error

    def _serve(self) -> None:
        try:
            self.listener.settimeout(BOUND)
            peer, _ = self.listener.accept()
            with peer:
                peer.settimeout(BOUND)
                peer.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                for step in self.steps:
                    if isinstance(step, threading.Event):
                        assert step.wait(BOUND), "a stand-in step waited in vain"
                    elif isinstance(step, float):
                        time.sleep(step)
                    else:
                        peer.sendall(step)
                if not self.hold:
                    peer.shutdown(socket.SHUT_WR)
                while True:
                    data = peer.recv(1 << 20)
                    if not data:
                        break
                    self.received += data
        except BaseException as error:  # handed to the test in __exit__
            self.error = error


def outbound(payload: bytes, kind: int = 0, user: int = 0) -> bytes:
    """A frame as the relay sends it."""
    return pack_header(len(payload), kind, user, OUTBOUND_SIGNATURE) + payload


def inbound(payload: bytes, kind: int = 0, user: int = 0) -> bytes:
    """A frame as a client sends it."""
    return pack_header(len(payload), kind, user) + payload


class BlockingFace:
    """The blocking face, as the tests drive both."""

    name = "blocking"

    def connect(self, port: int = vantrel.DEFAULT_PORT, timeout: Optional[float] = BOUND,
                sock: Optional[socket.socket] = None,
                host: str = "127.0.0.1", **tls: Any) -> vantrel.Connection:
        return vantrel.connect(host, port, timeout=timeout, sock=sock, **tls)

    def close(self) -> None:
        pass


class AsyncConnection:
    """A vantrel.aio connection with the blocking one's calls, each run to its end on
    the face's own event loop."""

    def __init__(self, face: "AsyncFace", conn: vantrel.aio.Connection) -> None:
        self.face = face
        self.conn = conn

    def send(self, *args: Any, **kwargs: Any) -> None:
        self.face.run(self.conn.send(*args, **kwargs))

    def send_many(self, frames: Any) -> None:
        self.face.run(self.conn.send_many(frames))

    def recv(self, timeout: Optional[float] = None) -> vantrel.Frame:
        return self.face.run(self.conn.recv(timeout))

    def __iter__(self) -> Iterator[vantrel.Frame]:
        frames = self.conn.__aiter__()
        while True:
            try:
                yield self.face.run(frames.__anext__())
            except StopAsyncIteration:
                return

    def pending(self) -> int:
        return self.conn.pending()

    @property
    def timeout(self) -> Optional[float]:
        return self.conn.timeout

    def close(self) -> None:
        self.face.run(self.conn.close())

    def __enter__(self) -> "AsyncConnection":
        assert self.face.run(self.conn.__aenter__()) is self.conn
        return self

    def __exit__(self, *exc: Any) -> None:
        self.face.run(self.conn.__aexit__(*exc))


class AsyncFace:
    name = "asyncio"

    def __init__(self) -> None:
        self.loop = asyncio.new_event_loop()

    def run(self, awaitable: Any) -> Any:
        return self.loop.run_until_complete(asyncio.wait_for(awaitable, BOUND))

    def connect(self, port: int = vantrel.DEFAULT_PORT, timeout: Optional[float] = BOUND,
                sock: Optional[socket.socket] = None,
                host: str = "127.0.0.1", **tls: Any) -> AsyncConnection:
        return AsyncConnection(self, self.run(
            vantrel.aio.connect(host, port, timeout=timeout, sock=sock, **tls)))

    def close(self) -> None:
        self.loop.run_until_complete(self.loop.shutdown_asyncgens())
        self.loop.close()


@pytest.fixture(params=[BlockingFace, AsyncFace], ids=["blocking", "asyncio"])
def face(request: Any) -> Iterator[Any]:
    chosen = request.param()
    yield chosen
    chosen.close()


PROBE = vantrel.Frame(b"probe", 0xEE, 0)


def registered(conn: Any) -> None:
    """Waits until the relay has taken this connection in: its own frame comes back."""
    conn.send(PROBE.payload, kind=PROBE.kind)
    assert conn.recv() == PROBE


@contextlib.contextmanager
def joined(face: Any, port: int, count: int) -> Iterator[List[Any]]:
    """`count` connections, each taken in by the relay after the one before, with nothing
    left to receive."""
    with contextlib.ExitStack() as stack:
        conns: List[Any] = []
        for _ in range(count):
            conn = stack.enter_context(face.connect(port))
            registered(conn)
            for earlier in conns:
                assert earlier.recv() == PROBE
            conns.append(conn)
        yield conns


def collect(conn: Any, count: int) -> List[vantrel.Frame]:
    return [conn.recv() for _ in range(count)]

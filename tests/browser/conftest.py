"""The monitor page's browser tests: the real relay with its monitor, real traffic, and headless
Chromium, all in a private network of the test process's own, entered as this file loads."""

from __future__ import annotations

import ctypes
import fcntl
import json
import os
import socket
import struct
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path
from typing import Any, Iterator, List, Optional, Sequence

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(HERE))

import devtools  # noqa: E402

BOUND = 30.0
MONITOR_PORT = 9100
URL_ROOT = "http://127.0.0.1:%d/" % MONITOR_PORT


def _enter_private_network() -> Optional[str]:
    """Moves this process into a new network namespace with loopback up; None when that
    worked, else why not."""
    clone_newnet, clone_newuser = 0x40000000, 0x10000000
    libc = ctypes.CDLL(None, use_errno=True)
    uid, gid = os.geteuid(), os.getegid()
    if libc.unshare(clone_newnet if uid == 0 else clone_newuser | clone_newnet) != 0:
        return "unshare: " + os.strerror(ctypes.get_errno())
    if uid != 0:
        try:
            with open("/proc/self/setgroups", "w") as f:
                f.write("deny")
            for name, own in (("uid_map", uid), ("gid_map", gid)):
                with open("/proc/self/" + name, "w") as f:
                    f.write("%d %d 1" % (own, own))
        except OSError as error:
            return "cannot map the user into the new namespace: %s" % error
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as control:
            request = struct.pack("16sH22x", b"lo", 0)
            flags = struct.unpack("16sH22x", fcntl.ioctl(control, siocgifflags, request))[1]
            fcntl.ioctl(control, siocsifflags, struct.pack("16sH22x", b"lo", flags | iff_up))
    except OSError as error:
        return "bringing lo up: %s" % error
    return None


NO_PRIVATE_NETWORK = _enter_private_network()


def program(name: str) -> Path:
    """A program of the build; under CTest a missing one fails, by hand it skips."""
    given = os.environ.get("VANTREL_BUILD_DIR")
    path = Path(given or ROOT / "build") / name
    if not os.access(path, os.X_OK):
        message = "%s is not built: run make build (or set VANTREL_BUILD_DIR)" % path
        if given:
            pytest.fail(message)
        pytest.skip(message)
    return path


def wait_for(predicate: Any, what: str, bound: float = BOUND) -> Any:
    deadline = time.monotonic() + bound
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up after %g s waiting for %s" % (bound, what))
        time.sleep(0.05)


def get(path: str) -> Optional[bytes]:
    """The monitor's answer to a GET, or None while nothing answers."""
    try:
        with urllib.request.urlopen(URL_ROOT + path.lstrip("/"), timeout=5) as answer:
            return answer.read()
    except (urllib.error.URLError, ConnectionError, socket.timeout):
        return None


class Relay:
    """The real vantrel-server on port 1958 with its monitor, its log in a file."""

    def __init__(self, log_path: Path, arguments: Sequence[str] = ()) -> None:
        self.log_path = log_path
        self._log = open(log_path, "ab")
        self.process = subprocess.Popen(
            [str(program("vantrel-server")), "--service", "--log",
             "--monitor", "127.0.0.1:%d" % MONITOR_PORT, *arguments],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self._log)
        wait_for(lambda: self.process.poll() is not None or get("/healthz") is not None,
                 "the monitor to answer")
        if self.process.poll() is not None:
            raise AssertionError("the relay ended with status %s:\n%s"
                                 % (self.process.returncode, log_path.read_text()))

    def stats(self) -> Any:
        return json.loads(get("/stats") or b"null")

    def stop(self) -> None:
        """Stops it in order; it must end with status 0, as SIGTERM asks (a sanitizer's report
        makes it another)."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=BOUND)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()
        assert self.process.returncode == 0, "the relay ended with status %s:\n%s" % (
            self.process.returncode, self.log_path.read_text(errors="replace")[-4000:])


@pytest.fixture
def chromium() -> str:
    if NO_PRIVATE_NETWORK is not None:
        pytest.skip("the browser tests need a private network namespace, and this process "
                    "could not enter one: " + NO_PRIVATE_NETWORK)
    path = devtools.find_chromium()
    if not path:
        pytest.skip("no Chromium: install the chromium package (scripts/setup does) or set "
                    "VANTREL_CHROMIUM to a Chromium binary")
    return path


@pytest.fixture
def relay(chromium: str, tmp_path: Path) -> Iterator[Relay]:
    started = Relay(tmp_path / "relay.log")
    yield started
    started.stop()


@pytest.fixture
def page(chromium: str, tmp_path: Path) -> Iterator[devtools.Page]:
    browser = devtools.Browser(chromium, tmp_path / "chromium.log")
    try:
        yield browser.open_page()
    finally:
        browser.close()


@pytest.fixture
def traffic(relay: Relay, tmp_path: Path) -> Iterator[List[subprocess.Popen]]:
    """A bench run that sends 200 frames a second to itself and two receivers, for at most a
    minute; ended when the test is."""
    log = open(tmp_path / "bench.log", "wb")
    bench = subprocess.Popen(
        [str(program("vantrel-bench")), "--receivers", "2", "--rate", "200", "--size", "256",
         "--warmup", "0", "--duration", "60", "--quiet"],
        stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    yield [bench]
    if bench.poll() is None:
        bench.terminate()
        try:
            bench.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            bench.kill()
            bench.wait()
    log.close()

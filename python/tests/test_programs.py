"""The package beside the real programs: the C++ client, the chat example, pip."""

from __future__ import annotations

import base64
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import threading
from pathlib import Path
from typing import IO, Any, List

import pytest

import vantrel
from conftest import BOUND, HERE, ROOT, Relay, collect, program, wait_for
from vantrel import Frame


@pytest.fixture
def relay_on_1958(tmp_path: Path) -> Any:
    server = Relay(tmp_path / "relay.log", port=vantrel.DEFAULT_PORT)
    yield server
    assert server.stop() == 0, server.log()


class Lines:
    """A stream's lines, gathered as they come."""

    def __init__(self, stream: IO[str]) -> None:
        self.lines: List[str] = []
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream: IO[str]) -> None:
        for line in stream:
            self.lines.append(line.rstrip("\n"))

    def wait(self, wanted: str) -> None:
        wait_for(lambda: wanted in self.lines, repr(wanted) + " in " + repr(self.lines))


def test_cpp_client_and_python_both_ways(relay_on_1958: Relay) -> None:
    # Nobody names host or port: the defaults of both meet at 127.0.0.1:1958.
    client = str(program("vantrel-client"))
    listen = subprocess.Popen([client, "listen", "--count", "2", "--format", "json", "-v"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        Lines(listen.stderr).wait("vantrel-client: connected to 127.0.0.1:1958")  # type: ignore
        # Taken in after the listener, so it hears this connection's frames.
        with vantrel.connect(timeout=BOUND) as conn:
            sent = [Frame(bytes(range(256)), 7, 0x2A), Frame(b"\x00second\xff", 255, 0xFFFFFFFF)]
            conn.send_many(sent)
            assert collect(conn, 2) == sent
            out, _ = listen.communicate(timeout=BOUND)
            assert listen.returncode == 0
            heard = [json.loads(line) for line in out.splitlines()]
            assert heard == [{"kind": f.kind, "user": f.user, "length": len(f.payload),
                              "payload": base64.b64encode(f.payload).decode()} for f in sent]

            run = subprocess.run([client, "send", "--kind", "7", "--user", "0x2A", "hello",
                                  "second frame"], capture_output=True, timeout=BOUND)
            assert run.returncode == 0, run.stderr
            assert collect(conn, 2) == [Frame(b"hello", 7, 42), Frame(b"second frame", 7, 42)]
    finally:
        if listen.poll() is None:
            listen.kill()
            listen.wait()


def test_chat_example(relay: Relay) -> None:
    chat = ROOT / "examples" / "chat.py"
    env = dict(os.environ, PYTHONPATH=str(HERE.parent / "src"), PYTHONUNBUFFERED="1")
    people = {}
    try:
        for name in ("alice", "bob"):
            process = subprocess.Popen(
                [sys.executable, str(chat), name, "--port", str(relay.port)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                text=True, env=env)
            out, err = Lines(process.stdout), Lines(process.stderr)  # type: ignore[arg-type]
            err.wait("* in as %s; type lines, end with Ctrl+D" % name)
            people[name] = (process, out)
        alice, alice_hears = people["alice"]
        bob, bob_hears = people["bob"]
        alice_hears.wait("* bob is here")
        alice.stdin.write("hi bob\n")  # type: ignore[union-attr]
        alice.stdin.flush()  # type: ignore[union-attr]
        bob_hears.wait("alice: hi bob")
        bob.stdin.write("hi alice\n")  # type: ignore[union-attr]
        bob.stdin.flush()  # type: ignore[union-attr]
        alice_hears.wait("bob: hi alice")
        for process, _ in people.values():
            process.stdin.close()  # type: ignore[union-attr]
            assert process.wait(BOUND) == 0
        # Nobody heard their own lines.
        assert alice_hears.lines == ["* bob is here", "bob: hi alice"]
        assert bob_hears.lines == ["alice: hi bob"]
    finally:
        for process, _ in people.values():
            if process.poll() is None:
                process.kill()
                process.wait()


def test_the_package_tells_the_projects_version() -> None:
    # The version is typed in the package for pip to read; the project's is the one truth.
    project = re.search(r"project\(vantrel VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text())
    assert project, "no version in the project's CMakeLists.txt"
    assert vantrel.__version__ == project.group(1)


def test_pip_installs_it_offline(tmp_path: Path) -> None:
    for module in ("pip", "setuptools", "wheel"):
        if importlib.util.find_spec(module) is None:
            message = "installing needs %s for %s" % (module, sys.executable)
            if os.environ.get("VANTREL_BUILD_DIR"):
                pytest.fail(message)
            pytest.skip(message)
    # Built from a copy, so that nothing lands in the source tree.
    source = tmp_path / "source"
    shutil.copytree(HERE.parent, source,
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    target = tmp_path / "installed"
    run = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
         "--no-deps", "--no-cache-dir", "--disable-pip-version-check", "--target",
         str(target), str(source)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert (target / "vantrel" / "py.typed").is_file()
    check = subprocess.run(
        [sys.executable, "-c", "import vantrel, vantrel.aio; print(vantrel.__file__, "
         "vantrel.__version__, vantrel.aio.connect.__name__)"],
        capture_output=True, text=True, timeout=BOUND, cwd=tmp_path,
        env=dict(os.environ, PYTHONPATH=str(target)))
    assert check.returncode == 0, check.stderr
    where, version, name = check.stdout.split()
    assert Path(where).parent == target / "vantrel"
    assert (version, name) == (vantrel.__version__, "connect")


"""What the chat page's test and its picture share: the relay with its WebSocket listener, the
page driven as a person types, and `vantrel-client chat` over TCP."""

from __future__ import annotations

import json
import subprocess
import threading
import urllib.error
import urllib.request
from pathlib import Path
from typing import List, Optional

import devtools
from conftest import BOUND, Relay, program, wait_for

WEBSOCKET_PORT = 8080
CHAT_URL = "http://127.0.0.1:%d/chat" % WEBSOCKET_PORT


def page_answer() -> Optional[bytes]:
    try:
        with urllib.request.urlopen(CHAT_URL, timeout=5) as answer:
            return answer.read()
    except (urllib.error.URLError, ConnectionError, OSError):
        return None


def start_relay(log_path: Path) -> Relay:
    """The relay with its WebSocket listener too, once that serves the page."""
    relay = Relay(log_path, ["--websocket", "127.0.0.1:%d" % WEBSOCKET_PORT])
    try:
        wait_for(lambda: relay.process.poll() is not None or page_answer() is not None,
                 "the WebSocket listener to serve the page")
    except AssertionError:
        relay.stop()
        raise
    return relay


class ChatPage:
    """The page at /chat in one tab, typed into through the browser's input events."""

    def __init__(self, page: devtools.Page, name: str) -> None:
        self.page = page
        page.navigate(CHAT_URL)
        page.wait_for("document.getElementById('status').textContent", "the page to connect",
                      check=lambda text: text == "connected")
        self.type_into("name", name)
        self.page.evaluate("document.getElementById('name').dispatchEvent(new Event('change'))")

    def type_into(self, element_id: str, text: str) -> None:
        self.page.evaluate("(e => { e.focus(); e.select(); })(document.getElementById(%s))"
                           % json.dumps(element_id))
        self.page.command("Input.insertText", {"text": text})

    def say(self, line: str) -> None:
        self.type_into("line", line)
        for kind in ("keyDown", "keyUp"):
            self.page.command("Input.dispatchKeyEvent", {
                "type": kind, "key": "Enter", "code": "Enter", "windowsVirtualKeyCode": 13,
                **({"text": "\r"} if kind == "keyDown" else {})})

    def lines(self) -> List[str]:
        return self.page.evaluate("[...document.querySelectorAll('#log li')].map(li => li.textContent)")

    def status(self) -> str:
        return self.page.evaluate("document.getElementById('status').textContent")


class TerminalChat:
    """`vantrel-client chat` over TCP, its lines read as they come."""

    def __init__(self, name: str, log_path: Path) -> None:
        self._log = open(log_path, "wb")
        self.process = subprocess.Popen(
            [str(program("vantrel-client")), "chat", "--name", name, "--verbose"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._log)
        self._lines: List[str] = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        assert self.process.stdout is not None
        for raw in self.process.stdout:
            with self._lock:
                self._lines.append(raw.decode().rstrip("\n"))

    def say(self, line: str) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def lines(self) -> List[str]:
        with self._lock:
            return list(self._lines)

    def finish(self) -> int:
        """Ends its input; it exits once its lines are back."""
        if self.process.stdin and not self.process.stdin.closed:
            self.process.stdin.close()
        try:
            status = self.process.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self._reader.join(timeout=BOUND)
        self._log.close()
        return status

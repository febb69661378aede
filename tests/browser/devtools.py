"""Headless Chromium driven over the DevTools protocol on a pipe: no port, no WebSocket, no
package beyond the browser. Chromium reads commands on its descriptor 3 and writes answers and
events on its descriptor 4, each message JSON ended by a NUL byte."""

from __future__ import annotations

import base64
import json
import os
import select
import shutil
import signal
import tempfile
import time
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional

# The flags that keep a headless browser to itself: no GPU, no QUIC, no first-run work, no
# calls home for updates, components or sync.
QUIET_FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--disable-default-apps", "--disable-extensions", "--hide-scrollbars",
               "--force-device-scale-factor=1", "--mute-audio"]


def find_chromium() -> Optional[str]:
    """VANTREL_CHROMIUM when set, else the first Chromium on PATH."""
    given = os.environ.get("VANTREL_CHROMIUM")
    if given:
        return given
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


class DevToolsError(Exception):
    pass


class Browser:
    """One headless Chromium with a profile of its own, ended and removed by close()."""

    def __init__(self, executable: str, log_path: Path, width: int = 1280,
                 height: int = 900) -> None:
        self._profile = tempfile.mkdtemp(prefix="vantrel-chromium-")
        flags = QUIET_FLAGS + ["--user-data-dir=" + self._profile, "--remote-debugging-pipe",
                               "--window-size=%d,%d" % (width, height)]
        # Chromium refuses to run as root with its sandbox; anyone else keeps it. Inside the
        # tests' own user namespace one is root too.
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        to_browser_read, self._to_browser = os.pipe()
        self._from_browser, from_browser_write = os.pipe()
        self._log = open(log_path, "wb")
        # Every other descriptor of this process is closed on exec, as Python makes them.
        self.pid = os.posix_spawn(executable, [executable, *flags, "about:blank"], os.environ,
                                  file_actions=[
                                      (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                                      (os.POSIX_SPAWN_DUP2, self._log.fileno(), 1),
                                      (os.POSIX_SPAWN_DUP2, self._log.fileno(), 2),
                                      (os.POSIX_SPAWN_DUP2, to_browser_read, 3),
                                      (os.POSIX_SPAWN_DUP2, from_browser_write, 4)])
        self.status: Optional[int] = None
        os.close(to_browser_read)
        os.close(from_browser_write)
        self._next_id = 0
        self._buffer = b""
        self.events: List[Dict[str, Any]] = []
        self.log_path = log_path

    def close(self) -> None:
        try:
            self.command("Browser.close", bound=10)
        except (DevToolsError, OSError):
            pass
        deadline = time.monotonic() + 10
        while self.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        if self.poll() is None:
            os.kill(self.pid, signal.SIGKILL)
            self.status = os.waitpid(self.pid, 0)[1]
        for fd in (self._to_browser, self._from_browser):
            try:
                os.close(fd)
            except OSError:
                pass
        self._log.close()
        shutil.rmtree(self._profile, ignore_errors=True)

    def poll(self) -> Optional[int]:
        """The browser's wait status once it has ended, else None."""
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = status
        return self.status

    def command(self, method: str, params: Optional[Dict[str, Any]] = None,
                session: Optional[str] = None, bound: float = 30) -> Dict[str, Any]:
        """Sends one command and waits for its answer; events that come first are kept."""
        self._next_id += 1
        message: Dict[str, Any] = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self._to_browser, data):]
        deadline = time.monotonic() + bound
        while True:
            answer = self._read(deadline, method)
            if answer.get("id") == self._next_id:
                if "error" in answer:
                    raise DevToolsError("%s: %s" % (method, answer["error"]))
                return answer.get("result", {})
            if "method" in answer:
                self.events.append(answer)

    def _read(self, deadline: float, waiting_for: str) -> Dict[str, Any]:
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise DevToolsError("no answer to %s in time" % waiting_for)
            ready, _, _ = select.select([self._from_browser], [], [], left)
            if ready:
                chunk = os.read(self._from_browser, 1 << 16)
                if not chunk:
                    raise DevToolsError("the browser ended (status %s) waiting for %s; its log:\n%s"
                                        % (self.poll(), waiting_for,
                                           self.log_path.read_text(errors="replace")[-4000:]))
                self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def open_page(self) -> "Page":
        target = self.command("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.command("Target.attachToTarget",
                               {"targetId": target, "flatten": True})["sessionId"]
        return Page(self, session)


class Page:
    """One tab, its console and its errors."""

    def __init__(self, browser: Browser, session: str) -> None:
        self.browser = browser
        self.session = session
        for domain in ("Page", "Runtime", "Log"):
            self.command(domain + ".enable")

    def poll(self) -> Optional[int]:
        """The browser's wait status once it has ended, else None."""
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = status
        return self.status

    def command(self, method: str, params: Optional[Dict[str, Any]] = None,
                bound: float = 30) -> Dict[str, Any]:
        return self.browser.command(method, params, self.session, bound)

    def navigate(self, url: str) -> None:
        answer = self.command("Page.navigate", {"url": url})
        if answer.get("errorText"):
            raise DevToolsError("loading %s: %s" % (url, answer["errorText"]))
        # The answer comes once loading has begun; the old document may still
        # be the one a script sees for a while on a loaded machine.
        self.wait_for("location.href === %s && document.readyState === 'complete'"
                      % json.dumps(url), "%s to load" % url)

    def evaluate(self, expression: str) -> Any:
        answer = self.command("Runtime.evaluate", {"expression": expression,
                                                   "returnByValue": True})
        if "exceptionDetails" in answer:
            raise DevToolsError("%s threw: %s" % (expression, answer["exceptionDetails"]))
        return answer["result"].get("value")

    def wait_for(self, expression: str, what: str, bound: float = 30,
                 check: Callable[[Any], bool] = bool) -> Any:
        """Evaluates the expression until check() takes its value."""
        deadline = time.monotonic() + bound
        while True:
            value = self.evaluate(expression)
            if check(value):
                return value
            if time.monotonic() > deadline:
                raise AssertionError("gave up after %g s waiting for %s; last value: %r"
                                     % (bound, what, value))
            time.sleep(0.1)

    def errors(self, network_too: bool = True) -> List[str]:
        """What this page reported as errors: uncaught exceptions, console.error and
        console.assert, and the browser's own error entries (failed loads among them, unless
        network_too is false)."""
        found = []
        for event in self.browser.events:
            if event.get("sessionId") != self.session:
                continue
            method, params = event["method"], event.get("params", {})
            if method == "Runtime.exceptionThrown":
                details = params.get("exceptionDetails", {})
                found.append("exception: %s" % details.get("exception", {}).get(
                    "description", details.get("text")))
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                found.append("console.%s: %s" % (params["type"], " ".join(
                    str(a.get("value", a.get("description"))) for a in params.get("args", []))))
            elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
                entry = params["entry"]
                if network_too or entry.get("source") != "network":
                    found.append("%s: %s" % (entry.get("source"), entry.get("text")))
        return found

    def screenshot(self, path: Path) -> None:
        """The whole page as a PNG."""
        size = self.command("Page.getLayoutMetrics")["cssContentSize"]
        image = self.command("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}})
        path.write_bytes(base64.b64decode(image["data"]))

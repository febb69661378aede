"""The chat page in headless Chromium, served by the real relay's WebSocket listener, talking
with another tab and with `vantrel-client chat` over TCP on one hub."""

from __future__ import annotations

import os
import signal
import time
import urllib.request
from collections import Counter
from pathlib import Path
from typing import Iterator

import pytest

import devtools
from chat_support import CHAT_URL, ChatPage, TerminalChat, start_relay
from conftest import BOUND, ROOT, Relay, wait_for

ROUNDS = 6


@pytest.fixture
def chat_relay(chromium: str, tmp_path: Path) -> Iterator[Relay]:
    relay = start_relay(tmp_path / "relay.log")
    yield relay
    relay.stop()


@pytest.fixture
def browser(chromium: str, tmp_path: Path) -> Iterator[devtools.Browser]:
    started = devtools.Browser(chromium, tmp_path / "chromium.log", width=900, height=600)
    try:
        yield started
    finally:
        started.close()


@pytest.mark.parametrize("path, source, content_type", [
    ("/chat", "examples/web/index.html", "text/html"),
    ("/js/index.js", "js/src/index.js", "text/javascript"),
    ("/js/frame.js", "js/src/frame.js", "text/javascript"),
    ("/js/errors.js", "js/src/errors.js", "text/javascript")])
def test_the_page_and_its_client_are_served_whole(chat_relay: Relay, path: str, source: str,
                                                  content_type: str) -> None:
    with urllib.request.urlopen(CHAT_URL.replace("/chat", path), timeout=BOUND) as answer:
        assert answer.headers.get_content_type() == content_type
        assert answer.read() == (ROOT / source).read_bytes()


def test_two_tabs_and_the_terminal_client_see_one_order(
        chat_relay: Relay, browser: devtools.Browser, tmp_path: Path) -> None:
    ada = ChatPage(browser.open_page(), "ada")
    bo = ChatPage(browser.open_page(), "bo")
    cy = TerminalChat("cy", tmp_path / "client.log")
    try:
        # Cy's first line back at all three shows that each is in the relay's fan-out.
        cy.say("hello from the terminal")
        first = "cy: hello from the terminal"
        for view, what in ((ada.lines, "ada"), (bo.lines, "bo"), (cy.lines, "cy")):
            wait_for(lambda: first in view(), "the first line at " + what)

        expected = [first]
        for round_ in range(ROUNDS):
            # Sent without waiting for one another, so the relay decides their order.
            for who, speaker in (("ada", ada), ("cy", cy), ("bo", bo)):
                line = "%s line %d" % (who, round_)
                if round_ == 2:
                    line += ", grüße ✓"
                speaker.say(line)
                expected.append("%s: %s" % (who, line))
        views = {"ada": ada.lines, "bo": bo.lines, "cy": cy.lines}
        for what, view in views.items():
            wait_for(lambda: set(expected) <= set(view()), "every line at " + what)
        # Anything still on its way (a line twice, say) comes before this one.
        cy.say("the end")
        expected.append("cy: the end")
        for what, view in views.items():
            wait_for(lambda: expected[-1] in view(), "the last line at " + what)

        seen = {what: view() for what, view in views.items()}
        assert Counter(seen["cy"]) == Counter(expected), seen["cy"]
        assert seen["ada"] == seen["cy"]
        assert seen["bo"] == seen["cy"]
        for who in ("ada", "bo", "cy"):
            own = [line for line in seen["cy"] if line.startswith(who + ": ")]
            assert own == [line for line in expected if line.startswith(who + ": ")], who

        assert ada.page.evaluate("document.getElementById('line').value") == ""
        ada.page.screenshot(Path(os.environ.get("VANTREL_BUILD_DIR", str(tmp_path)))
                            / "chat-page.png")
    finally:
        status = cy.finish()
    assert status == 0, (tmp_path / "client.log").read_text(errors="replace")
    assert ada.page.errors() == [] and bo.page.errors() == []


def test_a_line_shows_once_the_relay_passes_it_back(
        chat_relay: Relay, browser: devtools.Browser) -> None:
    ada = ChatPage(browser.open_page(), "ada")
    ada.say("first")
    wait_for(lambda: ada.lines() == ["ada: first"], "the first line back")
    # A relay that passes nothing on: the line typed goes out, and must not show yet.
    os.kill(chat_relay.process.pid, signal.SIGSTOP)
    try:
        ada.say("held")
        ada.page.wait_for("document.getElementById('line').value", "the input to be taken",
                          check=lambda value: value == "")
        time.sleep(1.0)
        assert ada.lines() == ["ada: first"]
    finally:
        os.kill(chat_relay.process.pid, signal.SIGCONT)
    wait_for(lambda: ada.lines() == ["ada: first", "ada: held"], "the held line back")
    assert ada.page.errors() == []


def test_the_page_says_why_it_closed_and_connects_again(
        chat_relay: Relay, browser: devtools.Browser, tmp_path: Path) -> None:
    ada = ChatPage(browser.open_page(), "ada")
    chat_relay.stop()
    ada.page.wait_for("document.getElementById('status').textContent", "the page to see it go",
                      check=lambda text: text.startswith("closed"))
    assert ada.status() == "closed: the relay went away (1001)"
    assert ada.page.evaluate("getComputedStyle(document.getElementById('again')).display") != "none"

    again = start_relay(tmp_path / "relay-again.log")
    try:
        ada.page.evaluate("document.getElementById('again').click()")
        ada.page.wait_for("document.getElementById('status').textContent",
                          "the page to connect again", check=lambda text: text == "connected")
        ada.say("back")
        wait_for(lambda: ada.lines() == ["ada: back"], "a line over the new connection")
    finally:
        again.stop()
    assert ada.page.errors() == []

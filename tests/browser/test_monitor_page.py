"""The monitor's page in headless Chromium, served by the real relay while real frames flow."""

from __future__ import annotations

import math
import os
import re
from pathlib import Path
from typing import Optional

import pytest

from conftest import URL_ROOT as URL, Relay, wait_for

HEADINGS = ["Vantrel relay monitor", "Frames per second", "Bytes per second", "Clients",
            "Pending output", "Clients, most pending output first"]
MULTIPLES = {"": 1, "k": 1e3, "M": 1e6, "G": 1e9, "B": 1, "KiB": 1024, "MiB": 1024 ** 2,
             "GiB": 1024 ** 3, "TiB": 1024 ** 4}


def amount(text: str) -> float:
    """A number as the page shows it, '1.20 k/s' or '68.4 KiB', as a plain number; NaN for
    the dash the page shows before it knows."""
    match = re.fullmatch(r"([0-9.]+) ?(k|M|G|B|KiB|MiB|GiB|TiB)?(/s)?", text.strip())
    return float(match.group(1)) * MULTIPLES[match.group(2) or ""] if match else float("nan")


@pytest.mark.parametrize("text, value", [
    ("0/s", 0), ("5 B", 5), ("1.20 k/s", 1200), ("3.60 M/s", 3.6e6), ("68.4 KiB", 68.4 * 1024),
    ("2.50 MiB/s", 2.5 * 1024 ** 2), ("–", None)])
def test_amounts_read_as_the_page_writes_them(text: str, value: Optional[float]) -> None:
    assert math.isnan(amount(text)) if value is None else amount(text) == value


def text_of(element_id: str) -> str:
    return "document.getElementById(%r).textContent" % element_id


def test_page_shows_the_relay_live(relay: Relay, traffic: list, page, tmp_path: Path) -> None:
    page.navigate(URL)
    assert page.evaluate("document.title") == "Vantrel relay monitor"
    shown = page.evaluate("[...document.querySelectorAll('h1, h2')].map(h => h.textContent)")
    assert shown == HEADINGS

    # The bench's sender and its two receivers.
    wait_for(lambda: (relay.stats() or {}).get("clients") == 3, "the bench's three clients")
    page.wait_for(text_of("clients"), "the page to show three clients", check=lambda t: t == "3")
    page.wait_for("document.querySelectorAll('#client-rows tr.client').length",
                  "three rows in the clients table", check=lambda n: n == 3)

    # 200 frames a second in; out, each to all three clients. Bounds wide enough for a
    # loaded machine, narrow enough to catch a rate off by a unit.
    frames_in = page.wait_for(text_of("frames-in-rate"), "a frames-in rate near 200/s",
                              check=lambda t: 50 <= amount(t) <= 800)
    frames_out = amount(page.evaluate(text_of("frames-out-rate")))
    assert amount(frames_in) * 1.5 <= frames_out <= amount(frames_in) * 6, (frames_in, frames_out)
    assert 50 * 256 <= amount(page.evaluate(text_of("bytes-in-rate"))) <= 800 * 300

    assert page.evaluate(text_of("health")).startswith("healthy")
    assert not page.evaluate("document.body.classList.contains('disconnected')")
    pending = page.evaluate("[...document.querySelectorAll('#client-rows tr.client td.pending')]"
                            ".map(td => td.textContent)")
    assert [amount(p) for p in pending] == sorted((amount(p) for p in pending), reverse=True)

    page.screenshot(Path(os.environ.get("VANTREL_BUILD_DIR", str(tmp_path))) / "monitor-page.png")
    assert page.errors() == []


def test_page_shows_a_relay_gone_and_back(relay: Relay, page, tmp_path: Path) -> None:
    page.navigate(URL)
    page.wait_for(text_of("health"), "the relay's health", check=lambda t: t.startswith("healthy"))

    relay.stop()
    page.wait_for("document.body.classList.contains('disconnected')", "the page to see it go")
    assert page.evaluate("getComputedStyle(document.getElementById('banner')).display") != "none"
    assert "Disconnected" in page.evaluate("document.getElementById('banner').innerText")
    assert page.evaluate(text_of("health")) == "disconnected"

    again = Relay(tmp_path / "relay-again.log")
    try:
        page.wait_for("!document.body.classList.contains('disconnected')",
                      "the page to find the relay again")
        page.wait_for(text_of("health"), "the relay's health again",
                      check=lambda t: t.startswith("healthy"))
        banner = page.evaluate("getComputedStyle(document.getElementById('banner')).display")
        assert banner == "none"
    finally:
        again.stop()
    # Refused connections are the browser's to report; the page's script reports nothing.
    assert page.errors(network_too=False) == []

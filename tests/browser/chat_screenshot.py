"""Takes the chat page's picture for the README: the relay of the build with its WebSocket
listener, two tabs and `vantrel-client chat`, talking, in a private network.

    python3 tests/browser/chat_screenshot.py docs/chat.png"""

from __future__ import annotations

import sys
import tempfile
from pathlib import Path

from chat_support import ChatPage, TerminalChat, start_relay
from conftest import NO_PRIVATE_NETWORK, wait_for
import devtools

CONVERSATION = [
    ("cy", "hello from the terminal: vantrel-client chat --name=cy"),
    ("ada", "hello cy, this is a browser tab at /chat"),
    ("bo", "and another one here"),
    ("cy", "your lines come back to you from the relay too, in the one order we all see"),
    ("ada", "so we all read the same thing, lines in the same order"),
    ("bo", "grüße ✓"),
]


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    if NO_PRIVATE_NETWORK is not None:
        print("no private network: " + NO_PRIVATE_NETWORK, file=sys.stderr)
        return 1
    chromium = devtools.find_chromium()
    if not chromium:
        print("no Chromium: install the chromium package or set VANTREL_CHROMIUM", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="vantrel-screenshot-") as scratch:
        work = Path(scratch)
        relay = start_relay(work / "relay.log")
        browser = devtools.Browser(chromium, work / "chromium.log", width=900, height=420)
        cy = None
        try:
            pages = {"ada": ChatPage(browser.open_page(), "ada"),
                     "bo": ChatPage(browser.open_page(), "bo")}
            cy = TerminalChat("cy", work / "client.log")
            wait_for(lambda: cy.process.poll() is not None or
                     "connected" in (work / "client.log").read_text(errors="replace"),
                     "the terminal client to connect")
            for count, (who, line) in enumerate(CONVERSATION, 1):
                (cy if who == "cy" else pages[who]).say(line)
                # One at a time, so the picture reads as a conversation.
                wait_for(lambda: len(pages["ada"].lines()) == count, "line %d" % count)
            pages["ada"].type_into("line", "typing…")
            pages["ada"].page.screenshot(Path(sys.argv[1]))
            errors = pages["ada"].page.errors() + pages["bo"].page.errors()
            if errors:
                print("the page reported errors:", *errors, sep="\n", file=sys.stderr)
                return 1
        finally:
            if cy is not None:
                cy.finish()
            browser.close()
            relay.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Takes the monitor page's picture for the README: the relay of the build with its monitor, a
bench run with a slow reader beside it, and headless Chromium, in a private network.

    python3 tests/browser/screenshot.py docs/monitor.png [SECONDS]

SECONDS (default 75) of traffic are on the charts when the picture is taken."""

from __future__ import annotations

import subprocess
import sys
import tempfile
import time
from pathlib import Path

from conftest import NO_PRIVATE_NETWORK, URL_ROOT, Relay, program
import devtools


def main() -> int:
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    if NO_PRIVATE_NETWORK is not None:
        print("no private network: " + NO_PRIVATE_NETWORK, file=sys.stderr)
        return 1
    chromium = devtools.find_chromium()
    if not chromium:
        print("no Chromium: install the chromium package or set VANTREL_CHROMIUM", file=sys.stderr)
        return 1
    seconds = float(sys.argv[2]) if len(sys.argv) == 3 else 75
    with tempfile.TemporaryDirectory(prefix="vantrel-screenshot-") as scratch:
        work = Path(scratch)
        relay = Relay(work / "relay.log")
        browser = devtools.Browser(chromium, work / "chromium.log", height=1000)
        benches = []
        try:
            page = browser.open_page()
            page.navigate(URL_ROOT)
            # A steady stream, and later a second, faster one with a reader that lags.
            for delay, arguments in ((0, ["--receivers", "3", "--rate", "400", "--size", "512"]),
                                     (seconds / 3, ["--receivers", "2", "--senders", "2",
                                                    "--rate", "300", "--size", "2K",
                                                    "--slow-readers", "1", "--slow-rate", "8K",
                                                    "--slow-hold", str(seconds)])):
                time.sleep(delay)
                benches.append(subprocess.Popen(
                    [str(program("vantrel-bench")), *arguments, "--warmup", "0",
                     "--duration", str(seconds + 10), "--quiet"],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL))
            time.sleep(seconds * 2 / 3)
            page.screenshot(Path(sys.argv[1]))
            errors = page.errors()
            if errors:
                print("the page reported errors:", *errors, sep="\n", file=sys.stderr)
                return 1
        finally:
            for bench in benches:
                bench.terminate()
                bench.wait()
            browser.close()
            relay.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Takes the monitor page's picture for the README: the relay of the build with its monitor, a
bench run, and a busier one with a slow reader, and headless Chromium, in a private network.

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
        logs = open(work / "bench.log", "wb")
        try:
            page = browser.open_page()
            page.navigate(URL_ROOT)
            # Two runs one after the other, since each would take the other's frames for
            # its own: a steady one, then a busier one with a reader that lags.
            steady = seconds / 3
            for arguments in (["--receivers", "3", "--rate", "300", "--size", "512",
                               "--duration", "%g" % steady],
                              ["--receivers", "3", "--senders", "2", "--rate", "500",
                               "--size", "1K", "--slow-readers", "1", "--slow-rate", "16K",
                               "--slow-hold", "%g" % seconds, "--duration", "%g" % seconds]):
                if benches:
                    benches[-1].wait(timeout=steady + 30)
                benches.append(subprocess.Popen(
                    [str(program("vantrel-bench")), *arguments, "--warmup", "0", "--quiet"],
                    stdin=subprocess.DEVNULL, stdout=logs, stderr=logs))
            time.sleep(seconds - steady)
            ended = [bench.returncode for bench in benches[1:] if bench.poll() is not None]
            if ended:
                print("a bench run ended early, status %s:\n%s\n%s" % (
                    ended, (work / "bench.log").read_text(errors="replace"),
                    (work / "relay.log").read_text(errors="replace")[-3000:]), file=sys.stderr)
                return 1
            page.screenshot(Path(sys.argv[1]))
            errors = page.errors()
            if errors:
                print("the page reported errors:", *errors, sep="\n", file=sys.stderr)
                return 1
        finally:
            for bench in benches:
                if bench.poll() is None:
                    bench.terminate()
                bench.wait()
            browser.close()
            relay.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())

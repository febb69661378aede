#!/usr/bin/env python3
"""Checks that every folder and file ARCHITECTURE.md names exists, so the map stays true:
paths in backticks (`relay/gateway.h`, `server/`) and the folders of its pictures."""

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def named_paths(text):
    paths = set()
    for span in re.findall(r"`([^`\s]+)`", text):
        # A path: a slash in it, letters, digits and the usual punctuation only.
        if "/" in span and re.fullmatch(r"[A-Za-z0-9_.*/+-]+", span) and "://" not in span:
            paths.add(span)
    for block in re.findall(r"```\n(.*?)```", text, re.S):
        paths.update(re.findall(r"(?<![\w/-])([a-z][a-z0-9_-]*(?:/[a-z0-9_-]+)*/)(?=\s|$|\))", block))
    return paths


def main():
    text = (ROOT / "ARCHITECTURE.md").read_text()
    missing = []
    for path in sorted(named_paths(text)):
        # "relay/websocket.*" names the files of one stem.
        matches = list(ROOT.glob(path)) if "*" in path else [ROOT / path]
        if not any(each.exists() for each in matches):
            missing.append(path)
    if missing:
        print("ARCHITECTURE.md names what does not exist: " + ", ".join(missing))
        return 1
    print("every one of the %d paths ARCHITECTURE.md names exists" % len(named_paths(text)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

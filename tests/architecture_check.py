#!/usr/bin/env python3
"""Checks that every folder and file ARCHITECTURE.md names exists, so the map stays true:
paths in backticks (`relay/gateway.h`, `server/`) and the folders of its pictures; and that the
one result style it names holds: no header of ours hands an error text out through a string
pointer, where a platform::Status belongs."""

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


# An error text handed out through a pointer parameter: `std::string* error`, `why`, `reason`.
ERROR_OUT_PARAMETER = re.compile(r"std::string\s*\*\s*(error|why|reason|failure|message)\w*\b")
# The installed header is the library's public interface, which keeps its own shape, and so
# does its reader's definition.
PUBLIC_HEADERS = {"include/vantrel/client.h", "libvantrel/frame_reader.cc"}


def error_out_parameters():
    found = []
    for header in sorted([*ROOT.rglob("*.h"), *ROOT.rglob("*.cc")]):
        relative = header.relative_to(ROOT).as_posix()
        if relative.startswith("build") or relative in PUBLIC_HEADERS:
            continue
        for number, line in enumerate(header.read_text().splitlines(), 1):
            if ERROR_OUT_PARAMETER.search(line):
                found.append("%s:%d" % (relative, number))
    return found


def main():
    text = (ROOT / "ARCHITECTURE.md").read_text()
    stray = error_out_parameters()
    if stray:
        print("an error text handed out through a pointer, not a platform::Status: " + ", ".join(stray))
        return 1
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

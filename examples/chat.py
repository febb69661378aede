#!/usr/bin/env python3
"""A line chat over a Vantrel relay: each line typed goes to everyone else.

    python3 examples/chat.py alice [--host HOST] [--port PORT]

Each instance tags its frames with a user word of its own, which is how it knows its own
lines when the relay passes them back. Run with PYTHONPATH=python/src, or with the
package installed.
"""

import argparse
import random
import sys
import threading

import vantrel

parser = argparse.ArgumentParser(description="A line chat over a Vantrel relay.")
parser.add_argument("name")
parser.add_argument("--host", default=vantrel.DEFAULT_HOST)
parser.add_argument("--port", type=int, default=vantrel.DEFAULT_PORT)
args = parser.parse_args()
me = random.getrandbits(32)


def show(conn: vantrel.Connection) -> None:
    for frame in conn:
        if frame.user != me:
            print(frame.payload.decode(errors="replace"), flush=True)
        elif frame.kind == 1:  # our own greeting is back: the relay has taken us in
            print("* in as %s; type lines, end with Ctrl+D" % args.name, file=sys.stderr)
    print("* the relay closed the connection", file=sys.stderr)


with vantrel.connect(args.host, args.port) as conn:
    conn.send(("* %s is here" % args.name).encode(), kind=1, user=me)
    threading.Thread(target=show, args=(conn,), daemon=True).start()
    for line in sys.stdin:
        if line.strip():
            conn.send(("%s: %s" % (args.name, line.rstrip("\n"))).encode(), user=me)

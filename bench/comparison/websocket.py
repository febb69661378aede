"""The WebSocket section: one sender's frames to R receivers, saturated, every connection over
WebSocket (ws://), for vantrel-server and nats-server, with vantrel-server's plain TCP figure
beside. The server and the bench run on CPUs of their own, as in the TLS section."""

import json
import os
import tempfile
import time

from .figures import fmt_rate, median, size_label
from .peers import DRAIN_SECONDS, PEER_TITLES, log, run_planned_cell
from .tls import split_cpus

WEBSOCKET = {"receivers": [10, 100], "sizes": [1024], "reps": 3, "duration": 2.0,
             "warmup": 0.5}

WEBSOCKET_QUICK = {"receivers": [10], "sizes": [1024], "reps": 1, "duration": 1.0,
                   "warmup": 0.3}

# (peer, over WebSocket): the WebSocket peers, then the relay over plain TCP.
WEBSOCKET_CASES = [("vantrel", True), ("nats", True), ("vantrel", False)]
WEBSOCKET_PEERS = ["nats"]

# Neither listener has a usual port; both take this one inside the private network.
WEBSOCKET_PORT = 8080

# The peer starts inside the private network pinned to the server's CPUs, its WebSocket
# listener beside its usual TCP one; the bench runs on the others.
SCRIPT = r"""
set -u
ip link set lo up || exit 3
peer=$1; ws=$2; server=$3; work=$4; log=$5; port=$6; cpus=$7; shift 7
# Started in the background, the function's shell becomes the server, so that $! is its pid
# and the kill at the end reaches it.
pin() { if [ -n "$cpus" ]; then exec taskset -c "$cpus" "$@"; else exec "$@"; fi; }
case $peer/$ws in
  vantrel/plain) pin "$server" --service --log --port "$port" </dev/null >"$log" 2>&1 & pid=$! ;;
  vantrel/ws) pin "$server" --service --log --websocket "127.0.0.1:$port" \
                </dev/null >"$log" 2>&1 & pid=$! ;;
  nats/ws) cat >"$work/nats-$port.conf" <<CONF
listen: 127.0.0.1:4222
websocket { host: 127.0.0.1, port: $port, no_tls: true }
CONF
           pin nats-server -c "$work/nats-$port.conf" >"$log" 2>&1 & pid=$! ;;
  *) echo "no such case: $peer/$ws" >&2; exit 3 ;;
esac
"$@"
status=$?
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit $status
"""


def websocket_estimate_seconds(ws):
    """About how long the section takes, for the time bound of the grid."""
    one = 3 + ws["warmup"] + ws["duration"] + DRAIN_SECONDS
    return one * ws["reps"] * len(ws["receivers"]) * len(ws["sizes"]) * len(WEBSOCKET_CASES)


def run_websocket_cell(args, ws, peer, over_ws, receivers, size, work, cpus):
    bench = [os.path.join(args.build, "vantrel-bench"), "--target", peer, "--json", "--quiet",
             "--receivers", str(receivers), "--size", str(size), "--duration",
             str(ws["duration"]), "--warmup", str(ws["warmup"]), "--window", str(args.window),
             "--drain", str(DRAIN_SECONDS)]
    if over_ws:
        bench += ["--websocket", "--port", str(WEBSOCKET_PORT)]
    name = "%s-%s-r%d-s%d" % (peer, "ws" if over_ws else "plain", receivers, size)
    server_cpus, bench_cpus = cpus
    pinned = ["taskset", "-c", bench_cpus] + bench if bench_cpus else bench
    return run_planned_cell(bench, lambda plan: [
        "sh", "-c", SCRIPT, "websocket-cell", peer, "ws" if over_ws else "plain",
        os.path.join(args.build, "vantrel-server"), work, os.path.join(work, name + ".log"),
        str(plan["port"]), server_cpus] + pinned)


def summarise_websocket(runs):
    good = [r for r in runs if "error" not in r]
    return {
        "runs": len(runs),
        "failed": len(runs) - len(good),
        "errors": sorted({r["error"] for r in runs if "error" in r}),
        "notes": sorted({n for r in good for n in r.get("notes", [])}),
        "delivered_fps": median([r["delivered_fps"] for r in good]),
        "sent_fps": median([r["sent_fps"] for r in good]),
        "p99_us": median([r["latency_us"]["p99"] for r in good]),
        "anomalies": sum(r["lost"] + r["duplicated"] + r["out_of_order"] + r["corrupt"]
                         for r in good),
    }


def run_websocket_section(args, ws, peers, raw, deadline, t0):
    """Every case at every point, repetitions outermost; the medians, by (peer, over
    WebSocket, R, S). Ratios go to the raw file beside the runs."""
    cpus = split_cpus(args.server_cpus, args.bench_cpus)
    log("compare: WebSocket section, server on CPUs %s, bench on %s" % (cpus[0] or "any",
                                                                        cpus[1] or "any"))
    cases = [(peer, over) for peer, over in WEBSOCKET_CASES if peer == "vantrel" or peer in peers]
    plan = [(rep, receivers, size, peer, over) for rep in range(ws["reps"])
            for receivers in ws["receivers"] for size in ws["sizes"] for peer, over in cases]
    runs = {}
    with tempfile.TemporaryDirectory(prefix="vantrel-compare-ws-") as work:
        for done, (rep, receivers, size, peer, over) in enumerate(plan, 1):
            if time.monotonic() > deadline:
                log("compare: time bound reached; %d of %d WebSocket runs left out" %
                    (len(plan) - done + 1, len(plan)))
                break
            result = run_websocket_cell(args, ws, peer, over, receivers, size, work, cpus)
            result.update({"peer": peer, "cell_mode": "websocket" if over else "plain",
                           "section": "websocket", "rep": rep, "server_cpus": cpus[0],
                           "bench_cpus": cpus[1]})
            raw.write(json.dumps(result) + "\n")
            raw.flush()
            runs.setdefault((peer, over, receivers, size), []).append(result)
            if "error" in result:
                status = "FAILED: " + result["error"]
            else:
                status = "%s frames/s%s" % (fmt_rate(result["delivered_fps"]),
                                            "" if result["ok"] else ", NOT CLEAN")
            log("[%3d/%d %5.0fs] %-7s %-5s R=%-3d S=%-7s %s" % (
                done, len(plan), time.monotonic() - t0, peer, "ws" if over else "plain",
                receivers, size_label(size), status))
    results = {key: summarise_websocket(cell_runs) for key, cell_runs in runs.items()}
    for receivers in ws["receivers"]:
        for size in ws["sizes"]:
            ratios = websocket_ratios(results, receivers, size)
            if ratios:
                raw.write(json.dumps(dict(ratios, section="websocket", receivers=receivers,
                                          size=size)) + "\n")
    results["cpus"] = cpus
    return results


def websocket_ratios(results, receivers, size):
    """vantrel over WebSocket against nats-server over WebSocket and against its own plain
    TCP figure."""
    def fps(peer, over):
        s = results.get((peer, over, receivers, size))
        return s["delivered_fps"] if s else None

    ours, plain, nats = fps("vantrel", True), fps("vantrel", False), fps("nats", True)
    ratios = {}
    if ours and nats:
        ratios["vs_nats"] = round(ours / nats, 3)
    if ours and plain:
        ratios["ws_vs_plain"] = round(ours / plain, 3)
    return ratios


def websocket_table(ws, results):
    server_cpus, bench_cpus = results.get("cpus", ("", ""))
    lines = ["### WebSocket", ""]
    lines.append(
        "One sender's frames to R receivers, saturated, every connection over WebSocket "
        "(ws://, each relay frame one binary message, the bench's messages masked as a "
        "client's must be; to nats-server the NATS protocol inside the messages), in delivered "
        "frames/s summed over the receivers (higher is better); vantrel-server's plain TCP "
        "figure beside. Median of %d runs, %.1f s measured after %.1f s of warm-up; the server "
        "on CPUs %s, the bench on %s. nats-server with its own WebSocket listener (`websocket "
        "{ no_tls: true }`). \"vs nats\": vantrel-server over WebSocket as a ratio to "
        "nats-server over WebSocket; \"WS vs plain\": vantrel-server over WebSocket as a "
        "ratio to itself over TCP at the same point." % (
            ws["reps"], ws["duration"], ws["warmup"], server_cpus or "any",
            bench_cpus or "any"))
    lines.append("")
    lines.append("| R | S | vantrel WS | nats WS | vantrel TCP | vs nats | WS vs plain |")
    lines.append("|---:|---:|---:|---:|---:|---:|---:|")
    problems = []
    for receivers in ws["receivers"]:
        for size in ws["sizes"]:
            row = [str(receivers), size_label(size)]
            for peer, over in WEBSOCKET_CASES:
                s = results.get((peer, over, receivers, size))
                if s is None:
                    row.append("not run")
                    continue
                if s["failed"] == s["runs"]:
                    row.append("failed")
                else:
                    text = fmt_rate(s["delivered_fps"])
                    if s["anomalies"]:
                        text += " **%d damaged**" % s["anomalies"]
                    elif s["failed"]:
                        text += " (%d of %d failed)" % (s["failed"], s["runs"])
                    row.append(text)
                for text in s["errors"] + s["notes"]:
                    problems.append("- %s %s, R=%d, S=%s: %s" % (
                        PEER_TITLES[peer], "over WebSocket" if over else "plain", receivers,
                        size_label(size), text))
            ratios = websocket_ratios(results, receivers, size)
            row.append("%.2fx" % ratios["vs_nats"] if "vs_nats" in ratios else "-")
            row.append("%.2fx" % ratios["ws_vs_plain"] if "ws_vs_plain" in ratios else "-")
            lines.append("| " + " | ".join(row) + " |")
    lines.append("")
    if problems:
        lines += ["Problems reported by the runs:", ""] + problems + [""]
    return "\n".join(lines)


def websocket_unclean(results):
    return sum(s["anomalies"] for key, s in results.items() if key != "cpus")

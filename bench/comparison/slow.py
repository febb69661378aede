"""The slow-reader section: R receivers beside one slow reader, each beside a run without it."""

import json
import time

from .figures import fmt_rate, fmt_us, size_label, summarise_slow
from .peers import DRAIN_SECONDS, PEER_TITLES, log, run_cell

# The slow-reader section: R receivers of S bytes, saturated, beside one slow reader. The
# hold gives a target with a 10 s send deadline the time to cut the slow reader off.
SLOW = {"peers": ["vantrel", "nats", "redis"], "receivers": 10, "size": 1024, "reps": 3,
        "duration": 5.0, "warmup": 0.5, "hold": 12.0, "reader_rate": 2000}

SLOW_QUICK = {"reps": 1, "duration": 1.0, "warmup": 0.3, "hold": 4.0}

SLOW_CASES = [("baseline", None), ("stuck", 0), ("slow", SLOW["reader_rate"])]


def slow_estimate_seconds(slow, peers):
    """About how long the slow-reader section takes, for the time bound of the grid."""
    baseline = 2 + slow["warmup"] + slow["duration"] + DRAIN_SECONDS
    held = 2 + max(slow["hold"], slow["warmup"] + slow["duration"]) + 2 * DRAIN_SECONDS
    return slow["reps"] * len(peers) * (baseline + (len(SLOW_CASES) - 1) * held)

def run_slow_section(args, slow, peers, logdir, raw, deadline, t0):
    """Each peer with no slow reader, a stuck one and a slow one, repetitions outermost."""
    plan = [(rep, peer, case, reader_rate) for rep in range(slow["reps"]) for peer in peers
            for case, reader_rate in SLOW_CASES]
    runs = {}
    for done, (rep, peer, case, reader_rate) in enumerate(plan, 1):
        if time.monotonic() > deadline:
            log("compare: time bound reached; %d of %d slow-reader runs left out" %
                (len(plan) - done + 1, len(plan)))
            break
        result = run_cell(args, peer, "saturated", SLOW["receivers"], SLOW["size"], logdir,
                          duration=slow["duration"], warmup=slow["warmup"],
                          slow=None if reader_rate is None else (reader_rate, slow["hold"]))
        result.update({"peer": peer, "cell_mode": "slow", "slow_case": case, "rep": rep})
        raw.write(json.dumps(result) + "\n")
        raw.flush()
        runs.setdefault((peer, case), []).append(result)
        if "error" in result:
            status = "FAILED: " + result["error"]
        else:
            readers = result.get("slow_readers", [])
            status = "%s frames/s, p99 %s, gap %s, lost %d%s" % (
                fmt_rate(result["delivered_fps"]), fmt_us(result["latency_us"]["p99"]),
                fmt_us(result["longest_gap_us"]), result["lost"],
                ", slow one cut off" if any(r["cut_off"] for r in readers) else
                ", slow one kept" if readers else "")
        log("[%3d/%d %5.0fs] %-7s slow: %-8s %s" % (done, len(plan), time.monotonic() - t0,
                                                    peer, case, status))
    return {key: summarise_slow(cell_runs) for key, cell_runs in runs.items()}

def slow_table(slow, peers, results):
    lines = ["### Slow reader", ""]
    lines.append(
        "R=%d receivers of %s frames, one sender, saturated, and beside them one slow reader, "
        "connected first: **stuck** (it reads nothing once the run has started) or reading "
        "**%d bytes/s**; each beside a run without it. Median of %d runs, %.1f s measured after "
        "%.1f s of warm-up. The slow reader stays slow until %.0f s after the start, then reads "
        "what is left: the end of its connection there shows whether the target cut it off. "
        "Frames/s, p99 and the longest gap without a frame are the measured receivers'; lost is "
        "every frame they never got, summed over the runs. \"Last frame\" is when the last "
        "frame that reached the slow reader was sent, from the start of sending." %
        (SLOW["receivers"], size_label(SLOW["size"]), SLOW["reader_rate"], slow["reps"],
         slow["duration"], slow["warmup"], max(slow["hold"], slow["warmup"] + slow["duration"])))
    lines.append("")
    lines.append("| peer | slow reader | frames/s | of baseline | p99 | longest gap | lost | "
                 "slow reader cut off | last frame |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    titles = {"baseline": "none", "stuck": "stuck", "slow": "%d B/s" % SLOW["reader_rate"]}
    problems = []
    for peer in peers:
        base = results.get((peer, "baseline"))
        for case, _ in SLOW_CASES:
            s = results.get((peer, case))
            if s is None:
                continue
            row = [PEER_TITLES[peer], titles[case]]
            if s["failed"] == s["runs"]:
                row += ["failed"] + ["-"] * 6
            else:
                share = "-"
                if base and base["delivered_fps"] and s["delivered_fps"] is not None:
                    share = "%.0f%%" % (100.0 * s["delivered_fps"] / base["delivered_fps"])
                lost = str(s["lost"])
                if s["anomalies"]:
                    lost += " **%d damaged**" % s["anomalies"]
                row += [fmt_rate(s["delivered_fps"]), share, fmt_us(s["p99"]), fmt_us(s["gap"]),
                        lost]
                if s["readers"]:
                    row += ["%d of %d" % (s["cut_off"], s["readers"]),
                            "%.2f s" % s["last_frame_s"] if s["last_frame_s"] is not None else "-"]
                else:
                    row += ["-", "-"]
            lines.append("| " + " | ".join(row) + " |")
            for text in s["errors"] + s["notes"]:
                problems.append("- %s, %s: %s" % (PEER_TITLES[peer], titles[case], text))
            if s["failed"] and s["failed"] < s["runs"]:
                problems.append("- %s, %s: %d of %d runs failed" % (
                    PEER_TITLES[peer], titles[case], s["failed"], s["runs"]))
            if s["held"]:
                problems.append("- %s, %s: the target still held the sender up in a send when "
                                "%d of the runs ended" % (PEER_TITLES[peer], titles[case], s["held"]))
    lines.append("")
    if problems:
        lines += ["Problems reported by the runs:", ""] + problems + [""]
    return "\n".join(lines)

"""The TLS section: one sender's frames to R receivers, saturated, every connection over TLS, for
vantrel-server, nats-server and redis-server, with vantrel-server's plain figure beside. The
server and the bench run on CPUs of their own, so that neither's encryption takes the other's."""

import json
import os
import subprocess
import tempfile
import time

from .figures import fmt_rate, median, size_label
from .peers import DRAIN_SECONDS, PEER_TITLES, ROOT, cpu_ranges, log, run_planned_cell

TLS = {"receivers": [10, 50], "sizes": [1024, 65536], "reps": 3, "duration": 2.0,
       "warmup": 0.5}

TLS_QUICK = {"receivers": [10], "sizes": [1024], "reps": 1, "duration": 1.0, "warmup": 0.3}

# (peer, over TLS): the TLS peers, then the relay's plain figure.
TLS_CASES = [("vantrel", True), ("nats", True), ("redis", True), ("vantrel", False)]
TLS_PEERS = ["nats", "redis"]

# The peer starts inside the private network with its TLS listener on the bench's usual port
# for it, pinned to the server's CPUs; the bench runs on the others. The certificates are the
# section's own, made in a temporary directory.
SCRIPT = r"""
set -u
ip link set lo up || exit 3
peer=$1; tls=$2; server=$3; certs=$4; log=$5; port=$6; cpus=$7; shift 7
# Started in the background, the function's shell becomes the server, so that $! is its pid
# and the kill at the end reaches it.
pin() { if [ -n "$cpus" ]; then exec taskset -c "$cpus" "$@"; else exec "$@"; fi; }
case $peer/$tls in
  vantrel/plain) pin "$server" --service --log --port "$port" </dev/null >"$log" 2>&1 & pid=$! ;;
  vantrel/tls) pin "$server" --service --log --port none --tls-port "$port" \
                 --tls-cert "$certs/server.pem" --tls-key "$certs/server.key" \
                 </dev/null >"$log" 2>&1 & pid=$! ;;
  nats/tls) cat >"$certs/nats-$port.conf" <<CONF
listen: 127.0.0.1:$port
tls { cert_file: "$certs/server.pem", key_file: "$certs/server.key", timeout: 5 }
CONF
            pin nats-server -c "$certs/nats-$port.conf" >"$log" 2>&1 & pid=$! ;;
  redis/tls) pin redis-server --port 0 --tls-port "$port" --bind 127.0.0.1 \
               --tls-cert-file "$certs/server.pem" --tls-key-file "$certs/server.key" \
               --tls-ca-cert-file "$certs/ca.pem" --tls-auth-clients no --save '' \
               --appendonly no --daemonize no </dev/null >"$log" 2>&1 & pid=$! ;;
  *) echo "no such case: $peer/$tls" >&2; exit 3 ;;
esac
"$@"
status=$?
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit $status
"""


def split_cpus(server_cpus, bench_cpus):
    """The server's CPUs and the bench's as taskset takes them: as given, or the usable CPUs
    split in two, the first half for the server. Empty strings on a single CPU."""
    if server_cpus and bench_cpus:
        return server_cpus, bench_cpus
    usable = sorted(os.sched_getaffinity(0))
    if len(usable) < 2:
        return server_cpus or "", bench_cpus or ""
    half = len(usable) // 2
    return (server_cpus or cpu_ranges(usable[:half]), bench_cpus or cpu_ranges(usable[half:]))


def tls_estimate_seconds(tls):
    """About how long the section takes, for the time bound of the grid."""
    one = 3 + tls["warmup"] + tls["duration"] + DRAIN_SECONDS
    return one * tls["reps"] * len(tls["receivers"]) * len(tls["sizes"]) * len(TLS_CASES)


def make_certificates(directory):
    subprocess.run([os.path.join(ROOT, "tests", "support", "make_certs"), directory],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_tls_cell(args, tls, peer, secure, receivers, size, certs, logdir, cpus):
    bench = [os.path.join(args.build, "vantrel-bench"), "--target", peer, "--json", "--quiet",
             "--receivers", str(receivers), "--size", str(size), "--duration",
             str(tls["duration"]), "--warmup", str(tls["warmup"]), "--window", str(args.window),
             "--drain", str(DRAIN_SECONDS)]
    if secure:
        bench += ["--tls", "--tls-ca", os.path.join(certs, "ca.pem")]
    name = "%s-%s-r%d-s%d" % (peer, "tls" if secure else "plain", receivers, size)
    server_cpus, bench_cpus = cpus
    pinned = ["taskset", "-c", bench_cpus] + bench if bench_cpus else bench
    return run_planned_cell(bench, lambda plan: [
        "sh", "-c", SCRIPT, "tls-cell", peer, "tls" if secure else "plain",
        os.path.join(args.build, "vantrel-server"), certs, os.path.join(logdir, name + ".log"),
        str(plan["port"]), server_cpus] + pinned)


def summarise_tls(runs):
    good = [r for r in runs if "error" not in r]
    return {
        "runs": len(runs),
        "failed": len(runs) - len(good),
        "errors": sorted({r["error"] for r in runs if "error" in r}),
        "notes": sorted({n for r in good for n in r.get("notes", [])}),
        "delivered_fps": median([r["delivered_fps"] for r in good]),
        "delivered_mbps": median([r["delivered_mbps"] for r in good]),
        "anomalies": sum(r["lost"] + r["duplicated"] + r["out_of_order"] + r["corrupt"]
                         for r in good),
    }


def run_tls_section(args, tls, peers, raw, deadline, t0):
    """Every case at every point, repetitions outermost; the medians, by (peer, over TLS,
    R, S). Ratios go to the raw file beside the runs."""
    cpus = split_cpus(args.server_cpus, args.bench_cpus)
    log("compare: TLS section, server on CPUs %s, bench on %s" % (cpus[0] or "any",
                                                                  cpus[1] or "any"))
    cases = [(peer, secure) for peer, secure in TLS_CASES if peer == "vantrel" or peer in peers]
    plan = [(rep, receivers, size, peer, secure) for rep in range(tls["reps"])
            for receivers in tls["receivers"] for size in tls["sizes"] for peer, secure in cases]
    runs = {}
    with tempfile.TemporaryDirectory(prefix="vantrel-compare-tls-") as work:
        certs = os.path.join(work, "certs")
        make_certificates(certs)
        for done, (rep, receivers, size, peer, secure) in enumerate(plan, 1):
            if time.monotonic() > deadline:
                log("compare: time bound reached; %d of %d TLS runs left out" %
                    (len(plan) - done + 1, len(plan)))
                break
            result = run_tls_cell(args, tls, peer, secure, receivers, size, certs, work, cpus)
            result.update({"peer": peer, "cell_mode": "tls" if secure else "plain",
                           "section": "tls", "rep": rep, "server_cpus": cpus[0],
                           "bench_cpus": cpus[1]})
            raw.write(json.dumps(result) + "\n")
            raw.flush()
            runs.setdefault((peer, secure, receivers, size), []).append(result)
            if "error" in result:
                status = "FAILED: " + result["error"]
            else:
                status = "%s frames/s%s" % (fmt_rate(result["delivered_fps"]),
                                            "" if result["ok"] else ", NOT CLEAN")
            log("[%3d/%d %5.0fs] %-7s %-5s R=%-3d S=%-7s %s" % (
                done, len(plan), time.monotonic() - t0, peer, "tls" if secure else "plain",
                receivers, size_label(size), status))
    results = {key: summarise_tls(cell_runs) for key, cell_runs in runs.items()}
    for receivers in tls["receivers"]:
        for size in tls["sizes"]:
            ratios = tls_ratios(results, receivers, size)
            if ratios:
                raw.write(json.dumps(dict(ratios, section="tls", receivers=receivers,
                                          size=size)) + "\n")
    results["cpus"] = cpus
    return results


def tls_ratios(results, receivers, size):
    """vantrel over TLS against the faster TLS peer and against its own plain figure."""
    def fps(peer, secure):
        s = results.get((peer, secure, receivers, size))
        return s["delivered_fps"] if s else None

    ours, plain = fps("vantrel", True), fps("vantrel", False)
    peers = [(fps(p, True), p) for p in TLS_PEERS if fps(p, True)]
    ratios = {}
    if ours and peers:
        best, peer = max(peers)
        ratios.update({"vs_faster_tls_peer": round(ours / best, 3), "faster_tls_peer": peer})
    if ours and plain:
        ratios["tls_vs_plain"] = round(ours / plain, 3)
    return ratios


def tls_table(tls, results):
    server_cpus, bench_cpus = results.get("cpus", ("", ""))
    lines = ["### TLS", ""]
    lines.append(
        "One sender's frames to R receivers, saturated, every connection over TLS (the bench "
        "checking the server's certificate against a CA made for the run), in delivered "
        "frames/s summed over the receivers (higher is better); vantrel-server's plain figure "
        "beside. Median of %d runs, %.1f s measured after %.1f s of warm-up; the server on "
        "CPUs %s, the bench on %s. nats-server and redis-server with their own TLS "
        "(redis-server asking no client certificate). \"vs faster peer\": vantrel-server over "
        "TLS as a ratio to the faster of the two peers over TLS; \"TLS vs plain\": "
        "vantrel-server over TLS as a ratio to itself without it at the same point." % (
            tls["reps"], tls["duration"], tls["warmup"], server_cpus or "any",
            bench_cpus or "any"))
    lines.append("")
    lines.append("| R | S | vantrel TLS | nats TLS | redis TLS | vantrel plain | vs faster peer "
                 "| TLS vs plain |")
    lines.append("|---:|---:|---:|---:|---:|---:|---:|---:|")
    problems = []
    for receivers in tls["receivers"]:
        for size in tls["sizes"]:
            row = [str(receivers), size_label(size)]
            for peer, secure in TLS_CASES:
                s = results.get((peer, secure, receivers, size))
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
                        PEER_TITLES[peer], "over TLS" if secure else "plain", receivers,
                        size_label(size), text))
            ratios = tls_ratios(results, receivers, size)
            row.append("%.2fx (%s)" % (ratios["vs_faster_tls_peer"], ratios["faster_tls_peer"])
                       if "vs_faster_tls_peer" in ratios else "-")
            row.append("%.2fx" % ratios["tls_vs_plain"] if "tls_vs_plain" in ratios else "-")
            lines.append("| " + " | ".join(row) + " |")
    lines.append("")
    if problems:
        lines += ["Problems reported by the runs:", ""] + problems + [""]
    return "\n".join(lines)


def tls_unclean(results):
    return sum(s["anomalies"] for key, s in results.items() if key != "cpus")

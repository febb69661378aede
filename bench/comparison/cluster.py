"""The cluster section: frames/s and latency through two and three relay nodes on a three-server
NATS JetStream cluster, receivers spread over the nodes, beside a single relay and beside the
engine alone (vantrel-jetstream-bench publishing to and reading from a stream made the same way).
All of it runs on this one machine, in a private network namespace per run."""

import json
import os
import signal
import subprocess
import sys
import tempfile

from .figures import fmt_rate, fmt_us, size_label
from .peers import DRAIN_SECONDS, log, namespace_prefix

CLUSTER = {"sizes": [64, 1024], "receivers": 6, "reps": 1, "duration": 3.0, "warmup": 1.0,
           "rate": 2000}
CLUSTER_QUICK = {"sizes": [64], "duration": 1.0, "warmup": 0.5}

# What runs: a single relay, a cluster of two or three nodes, and the engine alone with as many
# readers as the cluster has nodes (each node reads the stream once).
SETUPS = [("single", 0), ("cluster", 2), ("cluster", 3), ("bare", 3)]

NATS_CONF = """server_name: n{i}
listen: 127.0.0.1:{port}
max_payload: 32MB
jetstream {{ store_dir: {dir}/n{i}, max_memory_store: 4G, max_file_store: 256M }}
cluster {{ name: bench, listen: 127.0.0.1:{route}, routes: [{routes}] }}
"""

# Starts the NATS servers and the relay nodes inside the namespace, waits until every node
# listens (a node started before the cluster has its leaders exits and is started again), then
# runs the measuring command given after the fixed arguments.
SCRIPT = r"""
set -u
ip link set lo up || exit 3
dir=$1; server=$2; setup=$3; nodes=$4; urls=$5; shift 5
pids=
for conf in "$dir"/n*.conf; do
  [ -e "$conf" ] || continue
  nats-server -c "$conf" >"$conf.log" 2>&1 & pids="$pids $!"
done
[ "$setup" = single ] || sleep 2
[ "$setup" = bare ] && nodes=0
[ "$setup" = single ] && nodes=1
i=0
while [ "$i" -lt "$nodes" ]; do
  port=$((2001 + i)); tries=0
  while :; do
    if [ "$setup" = single ]; then
      "$server" --service --port "$port" </dev/null >>"$dir/relay$i.log" 2>&1 & pid=$!
    else
      "$server" --service --port "$port" --cluster "$urls" --cluster-name bench \
        </dev/null >>"$dir/relay$i.log" 2>&1 & pid=$!
    fi
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break 2
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
    kill "$pid" 2>/dev/null; tries=$((tries + 1))
    [ "$tries" -lt 30 ] || exit 4
    sleep 0.5
  done
  pids="$pids $pid"; i=$((i + 1))
done
"$@"
status=$?
kill $pids 2>/dev/null
wait 2>/dev/null
exit $status
"""


def build_cluster_tools(build_dir):
    subprocess.run(["cmake", "--build", build_dir, "-j", str(len(os.sched_getaffinity(0))), "--target",
                    "vantrel-jetstream-bench"], check=True, stdout=sys.stderr)


def cluster_estimate_seconds(cluster):
    return cluster["reps"] * len(cluster["sizes"]) * len(SETUPS) * 2 * (
        12 + cluster["warmup"] + cluster["duration"] + DRAIN_SECONDS)


def run_setup(args, cluster, setup, nodes, size, mode):
    with tempfile.TemporaryDirectory(prefix="vantrel-cluster-") as tmp:
        urls = ",".join("nats://127.0.0.1:%d" % (4222 + i) for i in range(3))
        if setup != "single":
            routes = ", ".join("nats://127.0.0.1:%d" % (6222 + i) for i in range(3))
            for i in range(3):
                with open(os.path.join(tmp, "n%d.conf" % (i + 1)), "w") as conf:
                    conf.write(NATS_CONF.format(i=i + 1, port=4222 + i, route=6222 + i,
                                                routes=routes, dir=tmp))
        rate = cluster["rate"] if mode == "rate" else 0
        if setup == "bare":
            command = [os.path.join(args.build, "vantrel-jetstream-bench"), "--servers", urls,
                       "--consumers", str(nodes), "--size", str(size),
                       "--duration", str(cluster["duration"]),
                       "--warmup", str(cluster["warmup"]), "--rate", str(rate)]
        else:
            ports = [2001 + i for i in range(max(nodes, 1))]
            command = [os.path.join(args.build, "vantrel-bench"), "--target", "vantrel",
                       "--json", "--quiet", "--port", str(ports[0]),
                       "--receiver-ports", ",".join(map(str, ports)),
                       "--receivers", str(cluster["receivers"]), "--size", str(size),
                       "--duration", str(cluster["duration"]),
                       "--warmup", str(cluster["warmup"]), "--window", str(args.window),
                       "--drain", str(DRAIN_SECONDS), "--connect-wait", "20"]
            if rate:
                command += ["--rate", str(rate)]
        full = namespace_prefix() + ["bash", "-c", SCRIPT, "cluster", tmp,
                                     os.path.join(args.build, "vantrel-server"), setup,
                                     str(nodes), urls] + command
        process = subprocess.Popen(full, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, start_new_session=True, text=True)
        try:
            out, err = process.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            return {"error": "no result within 120 s"}
        for line in out.splitlines():
            if line.startswith("{"):
                result = json.loads(line)
                if setup != "bare":
                    # Per receiver, as the stream carries it to each: the figure the bare
                    # engine gives per reader.
                    result["per_receiver_fps"] = result["delivered_fps"] / cluster["receivers"]
                else:
                    result["per_receiver_fps"] = result["messages_per_s"]
                return result
        return {"error": (err.strip()[-300:] or "no output") + " (exit %d)" % process.returncode}


def run_cluster_section(args, cluster, raw, deadline, t0, now):
    results = {}
    plan = [(size, setup, nodes, mode) for size in cluster["sizes"] for setup, nodes in SETUPS
            for mode in ("saturated", "rate")]
    for done, (size, setup, nodes, mode) in enumerate(plan, 1):
        if now() > deadline:
            log("compare: time bound reached; %d of %d cluster runs left out" %
                (len(plan) - done + 1, len(plan)))
            break
        result = run_setup(args, cluster, setup, nodes, size, mode)
        result.update({"cell_mode": "cluster-" + mode, "setup": setup, "nodes": nodes,
                       "size": size})
        raw.write(json.dumps(result) + "\n")
        raw.flush()
        results[(size, setup, nodes, mode)] = result
        status = ("FAILED: " + result["error"]) if "error" in result else (
            "%s frames/s per receiver, p50 %s, p99 %s" % (
                fmt_rate(result["per_receiver_fps"]), fmt_us(result["latency_us"]["p50"]),
                fmt_us(result["latency_us"]["p99"])))
        log("[%3d/%d %5.0fs] cluster %-7s nodes=%d S=%-4s %-9s %s" % (
            done, len(plan), now() - t0, setup, nodes, size_label(size), mode, status))
    return results


def cluster_table(cluster, results):
    titles = {("single", 0): "single relay", ("cluster", 2): "cluster, 2 nodes",
              ("cluster", 3): "cluster, 3 nodes", ("bare", 3): "JetStream alone (3 readers)"}
    lines = ["### Cluster", "",
             "One sender, %d receivers spread over the nodes (a single relay: all on it), on a "
             "three-server NATS cluster with a memory stream of 3 replicas, all on this machine. "
             "Frames/s per receiver, saturated (the bare engine: messages/s per reader, one frame "
             "a message); p50 and p99 receive latency at %d frames/s. %.1f s measured after "
             "%.1f s of warm-up." % (cluster["receivers"], cluster["rate"], cluster["duration"],
                                     cluster["warmup"]), ""]
    lines.append("| | " + " | ".join("S=%s frames/s | p50 | p99" % size_label(s)
                                      for s in cluster["sizes"]) + " |")
    lines.append("|---|" + "---:|---:|---:|" * len(cluster["sizes"]))
    for key, title in titles.items():
        cells = []
        for size in cluster["sizes"]:
            saturated = results.get((size,) + key + ("saturated",), {})
            rated = results.get((size,) + key + ("rate",), {})
            cells.append(fmt_rate(saturated["per_receiver_fps"]) if "per_receiver_fps" in
                         saturated else "failed")
            for q in ("p50", "p99"):
                cells.append(fmt_us(rated["latency_us"][q]) if "latency_us" in rated else
                             "failed")
        lines.append("| %s | %s |" % (title, " | ".join(cells)))
    return "\n".join(lines) + "\n"

"""The peers a comparison runs, and how one cell is run: in a private network namespace,
with the peer started inside it and vantrel-bench run against it there."""

import json
import os
import platform
import shutil
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(HERE)

PEERS = ["vantrel", "ncat", "nats", "redis", "direct"]

PEER_TITLES = {
    "vantrel": "vantrel-server",
    "ncat": "ncat --broker",
    "nats": "nats-server",
    "redis": "redis-server",
    "direct": "direct (limit)",
}

# The program each peer needs, for the install and for leaving a missing one out.
PEER_TOOLS = {"ncat": "ncat", "nats": "nats-server", "redis": "redis-server"}

# ncat takes 100 connections unless told more; the sender and a few spare come on top of R.
NCAT_MAX_CONNS = 2000

# peer: (most receivers, why). A peer that cannot take more is left out of those cells rather
# than failing them, and the table says why.
PEER_MAX_RECEIVERS = {}

DRAIN_SECONDS = 3

# Started inside the private network, so every peer has its usual port to itself. The relay
# runs as a service, which takes every waiting connection in at once: in the console's 100 ms
# turns, registering 1,000 receivers alone would take 100 s. SIGTERM stops every peer; the
# relay stops in order on it.
CELL_SCRIPT = r"""
set -u
ip link set lo up || exit 3
peer=$1; server=$2; log=$3; port=$4; max_conns=$5; shift 5
case $peer in
  vantrel) "$server" --service --log --port "$port" </dev/null >"$log" 2>&1 & pid=$! ;;
  ncat)    ncat --broker --listen --max-conns "$max_conns" 127.0.0.1 "$port" </dev/null \
             >"$log" 2>&1 & pid=$! ;;
  nats)    nats-server -a 127.0.0.1 -p "$port" >"$log" 2>&1 & pid=$! ;;
  redis)   redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no \
             --daemonize no </dev/null >"$log" 2>&1 & pid=$! ;;
  direct)  pid= ;;
esac
"$@"
status=$?
if [ -n "$pid" ]; then
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
fi
exit $status
"""


def log(message):
    print(message, file=sys.stderr, flush=True)

def cpu_ranges(cpus):
    """9-14 for 9,10,...,14; 1,3-4 for 1,3,4."""
    ranges = []
    for cpu in cpus:
        if ranges and ranges[-1][1] == cpu - 1:
            ranges[-1][1] = cpu
        else:
            ranges.append([cpu, cpu])
    return ",".join("%d" % a if a == b else "%d-%d" % (a, b) for a, b in ranges)

def machine():
    """The machine as the runs see it: the CPUs they may run on (nproc, not all of the
    machine's when pinned), the CPU's name, memory, kernel, commit."""
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = ""
    try:
        with open("/proc/meminfo") as info:
            for line in info:
                if line.startswith("MemTotal:"):
                    memory = "%.0f GiB" % (int(line.split()[1]) / (1 << 20))
                    break
    except OSError:
        pass
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip() or "unknown"
    local = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--", "relay", "server",
                            "protocol", "platform", "threading", "bench/vantrel-bench", "cli"],
                           capture_output=True, text=True).stdout.strip()
    usable = sorted(os.sched_getaffinity(0))
    cpus = "%d CPUs" % len(usable)
    if len(usable) < (os.cpu_count() or 0):
        cpus = "%d of %d CPUs, pinned to %s" % (len(usable), os.cpu_count(), cpu_ranges(usable))
    return {
        "commit": commit + (" with local changes" if local else ""),
        "nproc": len(usable),
        "cpus": cpus,
        "cpu": cpu,
        "kernel": platform.release(),
        "memory": memory,
    }

def ensure_peers(skip_install):
    tools = list(PEER_TOOLS.values()) + ["gnuplot"]
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing and not skip_install:
        log("compare: installing " + " ".join(missing))
        subprocess.run([os.path.join(HERE, "setup")], check=False)
        missing = [tool for tool in tools if shutil.which(tool) is None]
    return missing

def build(build_dir):
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir], check=True, stdout=sys.stderr)
    subprocess.run(
        ["cmake", "--build", build_dir, "-j", str(len(os.sched_getaffinity(0))), "--target",
         "vantrel-server", "vantrel-bench"],
        check=True, stdout=sys.stderr)

def namespace_prefix():
    # As root a plain new network namespace; otherwise one inside a new user namespace.
    return ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]

def run_cell(args, peer, mode, receivers, size, logdir, duration=None, warmup=None, slow=None):
    """One run; `slow` is None or (slow reader's bytes/s, hold seconds)."""
    duration = args.duration if duration is None else duration
    warmup = args.warmup if warmup is None else warmup
    bench = [os.path.join(args.build, "vantrel-bench"), "--target", peer, "--json", "--quiet",
             "--receivers", str(receivers), "--size", str(size), "--duration", str(duration),
             "--warmup", str(warmup), "--window", str(args.window), "--drain", str(DRAIN_SECONDS)]
    if mode == "rate":
        bench += ["--rate", str(args.rate)]
    name = "%s-%s-r%d-s%d" % (peer, mode, receivers, size)
    if slow is not None:
        bench += ["--slow-readers", "1", "--slow-rate", str(slow[0]), "--slow-hold", str(slow[1])]
        name += "-slow%d" % slow[0]
    server_log = os.path.join(logdir, name + ".log")
    return run_planned_cell(bench, lambda plan: [
        "sh", "-c", CELL_SCRIPT, "cell", peer, os.path.join(args.build, "vantrel-server"),
        server_log, str(plan["port"]), str(NCAT_MAX_CONNS)] + bench)


def run_planned_cell(bench, command_for):
    """One cell: the bench's plan first, which names the peer's port and bounds the bench;
    then `command_for(plan)` in a private network. The bench's JSON result, or an error."""
    planned = subprocess.run(bench + ["--plan"], capture_output=True, text=True)
    if planned.returncode != 0:
        return {"error": planned.stderr.strip() or "vantrel-bench --plan failed"}
    plan = json.loads(planned.stdout)
    # Only catches a bench that would not bound itself, with time for the namespace and the
    # peer to start and stop.
    limit = plan["bound_s"] + 30
    command = namespace_prefix() + command_for(plan)
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, start_new_session=True, text=True)
    try:
        out, err = process.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        return {"error": "no result within %.0f s" % limit}
    for line in out.splitlines():
        if line.startswith("{"):
            result = json.loads(line)
            result["exit_status"] = process.returncode
            return result
    return {"error": (err.strip() or "no output") + " (exit %d)" % process.returncode}


def left_out(peer, receivers):
    """Why a peer sits out a cell with this many receivers, or None."""
    most = PEER_MAX_RECEIVERS.get(peer)
    if most is not None and receivers > most[0]:
        return most[1]
    return None

"""What a comparison writes: the tables, the plot and the READMEs' summaries."""

import os
import subprocess

from .figures import cell_text, figure, fmt_rate, fmt_share, fmt_us, share_of_direct, size_label
from .peers import HERE, PEER_TITLES, PEERS, ROOT, left_out, log
from .slow import SLOW


def tables(args, grid, results, info, started, elapsed):
    peers = [p for p in PEERS if p in args.peers and p != "vantrel"]
    lines = []
    lines.append("Fan-out of one sender's frames to R receivers, measured with vantrel-bench on %s."
                 % started.strftime("%Y-%m-%d %H:%M"))
    lines.append("")
    lines.append("Machine: %s, %s, %s memory, Linux %s; every peer and the bench on them." %
                 (info["cpus"], info["cpu"], info["memory"] or "unknown", info["kernel"]))
    lines.append("Code: commit %s." % info["commit"])
    lines.append("Runs: median of %d, %.1f s measured after %.1f s warm-up each; window %s; "
                 "fixed rate %d frames/s; whole comparison %.0f s." %
                 (args.reps, args.duration, args.warmup, size_label(args.window), args.rate, elapsed))
    lines.append("")
    lines.append("Saturated rows: delivered frames/s summed over the receivers (higher is better). "
                 "Fixed-rate rows: p99 receive latency (lower is better). In brackets: the figure "
                 "as a ratio to vantrel-server's. Every run also checks every frame: any lost, "
                 "duplicated, out-of-order or corrupt frame is shown in bold.")
    with_direct = "direct" in peers
    if with_direct:
        threads = sorted({s["threads"] for (peer, _, _, _), s in results.items()
                          if peer == "direct" and s.get("threads")})
        lines.append("")
        lines.append("Direct is the machine's limit: no relay, the bench writing the same "
                     "outbound stream to its receivers itself, from as many threads as the "
                     "relay's fan-out may use (%s here, never more than R). \"Of direct\": "
                     "vantrel-server's saturated frames/s as a share of direct's." %
                     ("/".join(str(t) for t in threads) or "-"))
    lines.append("")
    header = ["mode", "R", "S", "vantrel frames/s", "vantrel MB/s", "vantrel p50 / p99"]
    if with_direct:
        header.append("vantrel of direct")
    header += [PEER_TITLES[p] for p in peers]
    lines.append("| " + " | ".join(header) + " |")
    lines.append("|" + "|".join(["---"] * 3 + ["---:"] * (len(header) - 3)) + "|")
    for mode, receivers, size in grid:
        ours = results.get(("vantrel", mode, receivers, size))
        row = ["saturated" if mode == "saturated" else "%d/s" % args.rate, str(receivers),
               size_label(size)]
        if ours and ours["failed"] < ours["runs"]:
            fps = fmt_rate(ours["delivered_fps"])
            if mode == "rate" and ours["delivered_fps"] is not None and \
                    ours["delivered_fps"] < 0.95 * ours["expected_fps"]:
                fps += " (behind)"
            if ours["anomalies"]:
                fps += " **%s**" % ours["anomaly_text"]
            row += [fps,
                    "%.1f" % ours["delivered_mbps"] if ours["delivered_mbps"] is not None else "-",
                    "%s / %s" % (fmt_us(ours["p50"]), fmt_us(ours["p99"]))]
        else:
            row += ["-", "-", "-"]
        if with_direct:
            direct = results.get(("direct", mode, receivers, size))
            row.append(fmt_share(share_of_direct(mode, ours, direct)))
        for peer in peers:
            if left_out(peer, receivers) is not None:
                row.append("left out")
            else:
                row.append(cell_text(mode, results.get((peer, mode, receivers, size)), ours))
        lines.append("| " + " | ".join(row) + " |")
    lines.append("")
    for peer in peers:
        counts = sorted({r for _, r, _ in grid if left_out(peer, r) is not None})
        if counts:
            lines.append("%s is left out at R=%s: %s." % (
                PEER_TITLES[peer], ",".join(str(r) for r in counts), left_out(peer, counts[0])))
            lines.append("")

    detail = ["## Every figure", "",
              "| peer | mode | R | S | frames/s | MB/s | p50 | p99 | p99.9 | runs | checks |",
              "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    problems = []
    for mode, receivers, size in grid:
        for peer in peers:
            s = results.get((peer, mode, receivers, size))
            if s is None:
                continue
            checks = "clean" if not s["anomalies"] else s["anomaly_text"]
            if s["failed"]:
                checks += ", %d failed" % s["failed"]
            detail.append("| %s | %s | %d | %s | %s | %s | %s | %s | %s | %d | %s |" % (
                PEER_TITLES[peer], mode, receivers, size_label(size), fmt_rate(s["delivered_fps"]),
                "%.1f" % s["delivered_mbps"] if s["delivered_mbps"] is not None else "-",
                fmt_us(s["p50"]), fmt_us(s["p99"]), fmt_us(s["p999"]), s["runs"], checks))
            for text in s["errors"] + s["notes"]:
                problems.append("- %s, %s, R=%d, S=%s: %s" % (PEER_TITLES[peer], mode, receivers,
                                                              size_label(size), text))
    detail.append("")
    if problems:
        detail += ["Problems reported by the runs:", ""] + problems + [""]
    return "\n".join(lines), "\n".join(detail)

def plot(args, grid, results, info, data_path, png_path):
    peers = [p for p in PEERS if p in args.peers]
    with open(data_path, "w") as data:
        for mode in ("saturated", "rate"):
            data.write("# %s: label %s\n" % (mode, " ".join(peers)))
            for m, receivers, size in grid:
                if m != mode:
                    continue
                label = "R%d %s" % (receivers, size_label(size).replace(" ", ""))
                values = []
                for peer in peers:
                    s = results.get((peer, mode, receivers, size))
                    value = figure(mode, s) if s else None
                    if mode == "rate" and value is not None:
                        value /= 1000.0  # milliseconds
                    values.append("%.6g" % value if value else "NaN")
                data.write('"%s" %s\n' % (label, " ".join(values)))
            data.write("\n\n")
    def series(index):
        return ", ".join("'%s' index %d using %d:xtic(1) title '%s'" %
                         (data_path, index, column + 2, PEER_TITLES[peer])
                         for column, peer in enumerate(peers))

    columns, rate_columns = series(0), series(1)
    script = """
set terminal pngcairo size 1400,900 font ',10'
set output '%s'
set multiplot layout 2,1 title 'Fan-out, one sender, median of %d runs (%s, %s)'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y
set grid ytics
set key top right
set title 'Saturated: delivered frames/s, summed over receivers (higher is better)'
set ylabel 'frames/s'
plot %s
set title 'At %d frames/s: p99 receive latency (lower is better)'
set ylabel 'ms'
plot %s
unset multiplot
""" % (png_path, args.reps, info["cpus"], info["cpu"].replace("'", ""),
       columns, args.rate, rate_columns)
    result = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if result.returncode != 0:
        log("compare: gnuplot failed: " + result.stderr.strip())
        return False
    return True

def summary(args, grid, results, slow_results, info, started):
    """A few figures for the top README: one size, the larger fan-outs, and the stuck reader."""
    sizes = sorted({size for _, _, size in grid})
    size = 1024 if 1024 in sizes else sizes[len(sizes) // 2]
    saturated = sorted({r for m, r, s in grid if m == "saturated" and s == size})
    # R=1 is half echo for the relay alone (bench/README.md): no fair one-number comparison.
    saturated = [r for r in saturated if r > 1] or saturated
    rated = sorted({r for m, r, s in grid if m == "rate" and s == size})
    columns = [("saturated", r, "R=%d saturated" % r) for r in saturated]
    if rated:
        columns.append(("rate", rated[-1], "R=%d at %d/s: p99" % (rated[-1], args.rate)))
    peers = [p for p in PEERS if p in args.peers]
    lines = ["Measured on %s (%s, %s; commit %s), median of %d runs: one sender's %s "
             "frames to R receivers, in delivered frames/s summed over the receivers (higher is "
             "better) and p99 receive latency at a fixed rate (lower is better); in brackets, "
             "as a ratio to vantrel-server's." % (
                 started.strftime("%Y-%m-%d"), info["cpus"], info["cpu"], info["commit"],
                 args.reps, size_label(size)), ""]
    lines.append("| | " + " | ".join(title for _, _, title in columns) + " |")
    lines.append("|---|" + "---:|" * len(columns))
    for peer in peers:
        row = [PEER_TITLES[peer]]
        for mode, receivers, _ in columns:
            ours = results.get(("vantrel", mode, receivers, size))
            if left_out(peer, receivers) is not None:
                row.append("left out")
            elif peer == "vantrel":
                if ours is None or ours["failed"] == ours["runs"]:
                    row.append("-")
                else:
                    row.append(fmt_rate(ours["delivered_fps"]) if mode == "saturated"
                               else fmt_us(ours["p99"]))
            else:
                row.append(cell_text(mode, results.get((peer, mode, receivers, size)), ours))
        lines.append("| " + " | ".join(row) + " |")
    if "direct" in peers:
        row = ["vantrel-server, share of direct"]
        for mode, receivers, _ in columns:
            row.append(fmt_share(share_of_direct(
                mode, results.get(("vantrel", mode, receivers, size)),
                results.get(("direct", mode, receivers, size)))))
        lines.append("| " + " | ".join(row) + " |")
    for peer in peers:
        counts = sorted({r for _, r, _ in columns if left_out(peer, r) is not None})
        if counts:
            lines += ["", "%s is left out at R=%s: %s." % (
                PEER_TITLES[peer], ",".join(str(r) for r in counts), left_out(peer, counts[0]))]
    stuck = []
    for peer in peers:
        base, case = slow_results.get((peer, "baseline")), slow_results.get((peer, "stuck"))
        if not base or not case or not base["delivered_fps"] or case["delivered_fps"] is None:
            continue
        fate = ("cut off" if case["readers"] and case["cut_off"] == case["readers"] else
                "kept" if not case["cut_off"] else "cut off in %d of %d runs" % (
                    case["cut_off"], case["readers"]))
        stuck.append("%s %.0f%% (the stuck reader %s)" % (
            PEER_TITLES[peer], 100.0 * case["delivered_fps"] / base["delivered_fps"], fate))
    if stuck:
        lines += ["", "With one stuck reader beside %d receivers of %s frames, saturated, the "
                  "receivers got this share of their rate without it: %s." % (
                      SLOW["receivers"], size_label(SLOW["size"]), "; ".join(stuck))]
    return "\n".join(lines)

def update_readmes(table_text, summary_text, have_plot):
    """Puts the whole table in bench/README.md and the summary in README.md, each with the
    plot, between the markers."""
    begin, end = "<!-- latest comparison: begin -->", "<!-- latest comparison: end -->"
    for readme, results, text_in, more in (
            (os.path.join(HERE, "README.md"), "results", table_text,
             "Every figure: [results/latest.md](results/latest.md)."),
            (os.path.join(ROOT, "README.md"), "bench/results", summary_text,
             "The whole table, every figure and how they are measured: "
             "[bench/README.md](bench/README.md).")):
        try:
            with open(readme) as f:
                text = f.read()
        except OSError:
            continue
        if begin not in text or end not in text:
            continue
        block = begin + "\n" + text_in + "\n"
        if have_plot:
            block += "\n![Latest comparison](%s/latest.png)\n" % results
        block += "\n" + more + "\n" + end
        head, rest = text.split(begin, 1)
        tail = rest.split(end, 1)[1]
        with open(readme, "w") as f:
            f.write(head + block + tail)

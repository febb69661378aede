"""Medians of a cell's runs and the way figures are written."""

import statistics


def parse_size(text):
    text = text.strip()
    for suffix, scale in (("KiB", 1024), ("K", 1024), ("k", 1024), ("MiB", 1 << 20), ("M", 1 << 20)):
        if text.endswith(suffix):
            return int(text[: -len(suffix)]) * scale
    return int(text)

def size_label(size):
    if size >= 1 << 20 and size % (1 << 20) == 0:
        return "%d MiB" % (size >> 20)
    if size >= 1024 and size % 1024 == 0:
        return "%d KiB" % (size >> 10)
    return "%d B" % size

def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None

def summarise(runs, expected_fps):
    good = [r for r in runs if "error" not in r]
    summary = {
        "expected_fps": expected_fps,
        "runs": len(runs),
        "failed": len(runs) - len(good),
        "errors": sorted({r["error"] for r in runs if "error" in r}),
        "notes": sorted({n for r in good for n in r.get("notes", [])}),
    }
    for key in ("delivered_fps", "delivered_mbps", "sent_fps"):
        summary[key] = median([r[key] for r in good])
    # Direct's writing threads, which its runs report.
    summary["threads"] = max([r["threads"] for r in good if "threads" in r], default=None)
    for key in ("p50", "p99", "p999", "max"):
        summary[key] = median([r["latency_us"][key] for r in good if r["latency_us"]["samples"]])
    summary["anomalies"] = sum(r["lost"] + r["duplicated"] + r["out_of_order"] + r["corrupt"]
                               for r in good)
    summary["anomaly_text"] = ", ".join(
        "%s %d" % (key.replace("_", " "), sum(r[key] for r in good))
        for key in ("lost", "duplicated", "out_of_order", "corrupt")
        if sum(r[key] for r in good))
    return summary

def summarise_slow(runs):
    good = [r for r in runs if "error" not in r]
    readers = [(r, s) for r in good for s in r.get("slow_readers", [])]
    return {
        "runs": len(runs),
        "failed": len(runs) - len(good),
        "errors": sorted({r["error"] for r in runs if "error" in r}),
        "notes": sorted({n for r in good for n in r.get("notes", [])}),
        "delivered_fps": median([r["delivered_fps"] for r in good]),
        "p99": median([r["latency_us"]["p99"] for r in good if r["latency_us"]["samples"]]),
        "gap": median([r["longest_gap_us"] for r in good]),
        "lost": sum(r["lost"] for r in good),
        # Damage is a fault whatever a slow reader does; loss is what is measured here.
        "anomalies": sum(r["duplicated"] + r["out_of_order"] + r["corrupt"] for r in good),
        "readers": len(readers),
        "cut_off": sum(1 for _, s in readers if s["cut_off"]),
        # From the start of sending: the warm-up began then.
        "last_frame_s": median([s["last_frame_s"] + r["warmup_s"] for r, s in readers]),
        "held": sum(1 for r in good if r.get("sender_held_at_end")),
    }

def fmt_rate(value):
    if value is None:
        return "-"
    if value >= 1e6:
        return "%.2fM" % (value / 1e6)
    if value >= 1e3:
        return "%.1fk" % (value / 1e3)
    return "%.0f" % value

def fmt_us(value):
    if value is None:
        return "-"
    if value >= 1e6:
        return "%.2f s" % (value / 1e6)
    if value >= 1e3:
        return "%.1f ms" % (value / 1e3)
    return "%.0f us" % value

def figure(mode, summary):
    return summary["delivered_fps"] if mode == "saturated" else summary["p99"]

def cell_text(mode, summary, ours):
    if summary is None:
        return "not run"
    if summary["failed"] == summary["runs"]:
        return "failed"
    value = figure(mode, summary)
    text = fmt_rate(value) if mode == "saturated" else fmt_us(value)
    base = figure(mode, ours) if ours else None
    if value is not None and base:
        text += " (%.2fx)" % (value / base)
    if mode == "rate" and summary["delivered_fps"] is not None and \
            summary["delivered_fps"] < 0.95 * summary["expected_fps"]:
        text += " (behind: %s frames/s)" % fmt_rate(summary["delivered_fps"])
    if summary["anomalies"]:
        text += " **%s**" % summary["anomaly_text"]
    elif summary["failed"]:
        text += " (%d of %d failed)" % (summary["failed"], summary["runs"])
    return text

def share_of_direct(mode, ours, direct):
    """The relay's saturated frames/s as a share of direct's, the machine's limit, in the
    same cell; None where either is missing or the cell runs at a fixed rate, where both
    deliver the rate."""
    if mode != "saturated" or not ours or not direct:
        return None
    if not ours["delivered_fps"] or not direct["delivered_fps"]:
        return None
    return ours["delivered_fps"] / direct["delivered_fps"]

def fmt_share(share):
    return "-" if share is None else "%.0f%%" % (100.0 * share)

def make_grid(parser, modes, receivers, sizes, points):
    """Every (mode, R, S) cell once, in the order of the table: by mode, then R, then S."""
    cells = [(int(r), parse_size(size)) for r in receivers.split(",") if r.strip()
             for size in sizes.split(",") if size.strip()]
    for point in points.split(","):
        if not point.strip():
            continue
        if ":" not in point:
            parser.error("a point is R:S, such as 1000:1K, not " + point)
        r, size = point.split(":", 1)
        cells.append((int(r), parse_size(size)))
    for mode in modes:
        if mode not in ("saturated", "rate"):
            parser.error("unknown mode " + mode)
    order = {"saturated": 0, "rate": 1}
    return sorted({(mode, r, size) for mode in modes for r, size in cells},
                  key=lambda cell: (order[cell[0]], cell[1], cell[2]))

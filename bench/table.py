#!/usr/bin/env python3
"""Turns the JSON lines of the table programs into the benchmark table.

A line is one round of one contender:
  {"suite", "workload", "size", "contender", "round", "value" | "ns_per_op", "unit"?}
Contenders: tavo, lmdb, lmdb_batched, limit (openssl counts as the limit).
Lines with "summary" are the programs' own digests and are ignored: the
medians here are taken over the rounds. Every value is a cost (lower is
better), so both ratios read "Tavo costs this much of the other".

Lines of the suite "procs" (bench_mixed_procs) are a table of their own:
  {"suite":"procs", "workload", "size", "contender", "procs", "round",
   "mops", "p50", "p99", "p999", "max_wait_ns", "timeouts", "runq_share"}
throughput (higher is better) with the scaling over one process, lookup
latency percentiles, and the longest wait at the largest process count.
Lines of the suite "crossdb" (bench_cross_db) are another:
  {"suite":"crossdb", "workload", "size", "contender", "round",
   "lookups", "timeouts", "p50", "p999", "max_wait_ns", "cycles",
   "save_ms", "load_ms", "double_ms", "hold_save_ms", "hold_double_ms"}
"""
import argparse
import collections
import json
import statistics
import sys

COLUMNS = ["tavo", "lmdb", "lmdb_batched", "limit"]
PROCS_COLUMNS = [("tavo", "Tavo, one db"), ("tavo_each", "Tavo, db per process"),
                 ("tavo_shared", "Tavo, shared reads"), ("stripes", "256 stripes"),
                 ("spin", "one spin lock"), ("lmdb", "LMDB")]
ALIASES = {"openssl": "limit", "lmdb_batch": "lmdb_batched"}


def json_lines(paths):
    """Every JSON object line of the files, in order; other lines are skipped."""
    for path in paths:
        with open(path) as f:
            for text in f:
                text = text.strip()
                if not text.startswith("{"):
                    continue
                try:
                    yield json.loads(text)
                except json.JSONDecodeError:
                    continue


def load(paths):
    samples = collections.defaultdict(list)
    units = {}
    order = []
    for line in json_lines(paths):
        if line.get("summary") or line.get("suite") in ("procs", "crossdb"):
            continue
        value = line.get("value", line.get("ns_per_op"))
        if value is None or value < 0:
            continue
        key = (line.get("suite", ""), line["workload"], line.get("size", 0))
        if key not in units:
            order.append(key)
            units[key] = line.get("unit", "ns/op")
        who = ALIASES.get(line["contender"], line["contender"])
        samples[key + (who,)].append(float(value))
    rows = []
    for key in order:
        suite, workload, size = key
        row = {"suite": suite, "workload": workload, "size": size, "unit": units[key]}
        for c in COLUMNS:
            s = samples.get(key + (c,))
            row[c] = statistics.median(s) if s else None
            if s:
                row[c + "_rounds"] = len(s)
        t = row["tavo"]
        row["tavo_over_lmdb"] = t / row["lmdb"] if t and row["lmdb"] else None
        row["tavo_over_limit"] = t / row["limit"] if t and row["limit"] else None
        rows.append(row)
    return rows


def cell(v, digits=2):
    if v is None:
        return "-"
    if v >= 1000:
        return f"{v:,.0f}"
    return f"{v:.{digits}f}"


def size_text(n):
    return f"{n:,}" if isinstance(n, int) else str(n)


def table(rows):
    head = ["workload", "size", "unit", "Tavo", "LMDB", "LMDB batched", "limit",
            "Tavo/LMDB", "Tavo/limit"]
    body = [[r["workload"], size_text(r["size"]), r["unit"], cell(r["tavo"]), cell(r["lmdb"]),
             cell(r["lmdb_batched"]), cell(r["limit"]), cell(r["tavo_over_lmdb"]),
             cell(r["tavo_over_limit"])] for r in rows]
    return markdown(head, body, 3)


def load_suite(paths, suite):
    return [line for line in json_lines(paths) if line.get("suite") == suite]


def med(lines, field):
    v = [float(x[field]) for x in lines if x.get(field) is not None]
    return statistics.median(v) if v else None


def grouped(lines, fields):
    """The lines by the values of 'fields', the groups in order of first sight."""
    groups = {}
    for x in lines:
        groups.setdefault(tuple(x[f] for f in fields), []).append(x)
    return groups


def procs_rows(lines):
    """Medians over the rounds per (workload, records, processes, contender)."""
    groups = grouped(lines, ("workload", "size", "procs", "contender"))
    order = list(dict.fromkeys(k[:3] for k in groups))
    rows = []
    for key in order:
        workload, size, procs = key
        row = {"workload": workload, "size": size, "procs": procs}
        for c, _ in PROCS_COLUMNS:
            g = groups.get(key + (c,))
            if not g:
                continue
            row[c] = {f: med(g, f)
                      for f in ("mops", "p50", "p99", "p999", "max_wait_ns", "runq_share")}
            row[c]["timeouts"] = sum(int(x.get("timeouts", 0)) for x in g)
            row[c]["rounds"] = len(g)
        rows.append(row)
    # Scaling: the total at P over the same contender's total at one process.
    ones = {(r["workload"], r["size"]): r for r in rows if r["procs"] == 1}
    for r in rows:
        one = ones.get((r["workload"], r["size"]))
        for c, _ in PROCS_COLUMNS:
            if c in r and one and c in one and one[c]["mops"]:
                r[c]["scaling"] = r[c]["mops"] / one[c]["mops"]
        if "tavo" in r and "stripes" in r and r["stripes"]["mops"]:
            r["tavo_over_stripes"] = r["tavo"]["mops"] / r["stripes"]["mops"]
    return rows


def markdown(head, body, left):
    widths = [max(len(x[i]) for x in [head] + body) for i in range(len(head))]
    out = ["| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |",
           "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    for b in body:
        out.append("| " + " | ".join(
            (x.ljust(w) if i < left else x.rjust(w)) for i, (x, w) in enumerate(zip(b, widths)))
            + " |")
    return "\n".join(out)


def procs_tables(rows):
    present = [(c, name) for c, name in PROCS_COLUMNS if any(c in r for r in rows)]
    key = lambda r: [r["workload"], size_text(r["size"]), str(r["procs"])]
    head = ["workload", "records", "P"] + [n for _, n in present] + ["Tavo/stripes"]
    body = []
    for r in rows:
        cells = []
        for c, _ in present:
            m = r.get(c)
            if not m:
                cells.append("-")
                continue
            sc = m.get("scaling")
            cells.append(f"{m['mops']:.2f}" + (f" ({sc:.2f}x)" if sc is not None else ""))
        body.append(key(r) + cells + [cell(r.get("tavo_over_stripes"))])
    out = ["Throughput of all processes together, Mops/s (scaling: total / one process)",
           "", markdown(head, body, 3), ""]
    head = ["workload", "records", "P"] + [n for _, n in present]
    body = []
    for r in rows:
        cells = []
        for c, _ in present:
            m = r.get(c)
            cells.append(f"{m['p50']:,.0f} / {m['p99']:,.0f} / {m['p999']:,.0f}" if m else "-")
        body.append(key(r) + cells)
    out += ["Lookup latency p50 / p99 / p99.9, ns", "", markdown(head, body, 3), ""]
    top = max((r["procs"] for r in rows), default=0)
    body = []
    for r in rows:
        if r["procs"] != top:
            continue
        cells = []
        for c, _ in present:
            m = r.get(c)
            q = m.get("runq_share")
            cells.append(f"{m['max_wait_ns'] / 1000:,.1f} ({m['timeouts']})"
                         + (f" [{100 * q:.0f} %]" if q is not None else "") if m else "-")
        body.append(key(r) + cells)
    out += [f"Longest wait of any process for one operation at P = {top}, us "
            "(median of the rounds; in brackets the time-outs of all rounds; in square "
            "brackets the share of the time the processes were runnable but off a CPU)", "",
            markdown(head, body, 3)]
    return "\n".join(out)


def crossdb_rows(lines):
    rows = []
    for key, g in grouped(lines, ("workload", "size", "contender")).items():
        rows.append({"workload": key[0], "size": key[1], "contender": key[2],
                     "rounds": len(g), "lookups": sum(int(x["lookups"]) for x in g),
                     "timeouts": sum(int(x["timeouts"]) for x in g),
                     "cycles": sum(int(x.get("cycles", 0)) for x in g),
                     "p50": med(g, "p50"), "p999": med(g, "p999"),
                     "max_wait_ns": med(g, "max_wait_ns"),
                     "longest_ms": {k: med(g, k) for k in ("save_ms", "load_ms", "double_ms")},
                     "hold_ms": {k: med(g, k) for k in ("hold_save_ms", "hold_double_ms")}})
    return rows


def crossdb_table(rows):
    head = ["beside", "records", "lookups", "time-outs", "p50 ns", "p99.9 ns", "longest us",
            "cycles", "Save ms", "Load ms", "doubling ms"]
    body = []
    holds = []
    for r in rows:
        h = r["longest_ms"]
        if r["contender"] == "hold":
            holds.append([size_text(r["size"]), str(r["cycles"]), cell(r["hold_ms"]["hold_save_ms"], 1),
                          cell(r["hold_ms"]["hold_double_ms"], 1)])
            continue
        beside = {"tavo": "load, save, double", "idle": "an idle process"}.get(r["contender"],
                                                                             r["contender"])
        body.append([beside, size_text(r["size"]), f"{r['lookups']:,}", str(r["timeouts"]),
                     cell(r["p50"], 0), cell(r["p999"], 0), cell((r["max_wait_ns"] or 0) / 1000, 1),
                     str(r["cycles"]), cell(h["save_ms"], 1), cell(h["load_ms"], 1),
                     cell(h["double_ms"], 1)])
    out = ("Lookups of a database of 1,000 records while another process loads, saves and "
           "doubles a database of 'records' back to back (medians of the rounds; time-outs and "
           "cycles summed; the last three columns: the longest Load, Save and doubling call of "
           "the busy process)\n\n" + markdown(head, body, 2))
    if holds:
        out += ("\n\nThe longest wait of a lookup of the busy database itself (a thread of the "
                "busy process) while a Save and while a doubling ran, ms: what its lock was "
                "held against a lookup, or withheld by the hand-off (medians of the rounds)\n\n"
                + markdown(["records", "cycles", "during Save", "during doubling"], holds, 1))
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("lines", nargs="+")
    p.add_argument("--json", help="write the table here as JSON")
    p.add_argument("--machine", default="{}", help="JSON object describing the machine")
    p.add_argument("--quick", action="store_true")
    a = p.parse_args()
    rows = load(a.lines)
    if rows:
        print(table(rows))
    procs = procs_rows(load_suite(a.lines, "procs"))
    if procs:
        print()
        print(procs_tables(procs))
    cross = crossdb_rows(load_suite(a.lines, "crossdb"))
    if cross:
        print()
        print(crossdb_table(cross))
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"machine": json.loads(a.machine), "quick": a.quick, "rows": rows,
                       "procs": procs, "crossdb": cross}, f, indent=1)
            f.write("\n")
    return 0 if rows or procs or cross else 1


if __name__ == "__main__":
    sys.exit(main())

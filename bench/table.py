#!/usr/bin/env python3
"""Turns the JSON lines of the table programs into the benchmark table.

A line is one round of one contender:
  {"suite", "workload", "size", "contender", "round", "value" | "ns_per_op", "unit"?}
Contenders: tavo, lmdb, lmdb_batched, limit (openssl counts as the limit).
Lines with "summary" are the programs' own digests and are ignored: the
medians here are taken over the rounds. Every value is a cost (lower is
better), so both ratios read "Tavo costs this much of the other".
"""
import argparse
import collections
import json
import statistics
import sys

COLUMNS = ["tavo", "lmdb", "lmdb_batched", "limit"]
ALIASES = {"openssl": "limit", "lmdb_batch": "lmdb_batched"}


def load(paths):
    samples = collections.defaultdict(list)
    units = {}
    order = []
    for path in paths:
        with open(path) as f:
            for text in f:
                text = text.strip()
                if not text.startswith("{"):
                    continue
                try:
                    line = json.loads(text)
                except json.JSONDecodeError:
                    continue
                if line.get("summary"):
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
    widths = [max(len(x[i]) for x in [head] + body) for i in range(len(head))]
    out = ["| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |",
           "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    for b in body:
        out.append("| " + " | ".join(
            (x.ljust(w) if i < 3 else x.rjust(w)) for i, (x, w) in enumerate(zip(b, widths))) + " |")
    return "\n".join(out)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("lines", nargs="+")
    p.add_argument("--json", help="write the table here as JSON")
    p.add_argument("--machine", default="{}", help="JSON object describing the machine")
    p.add_argument("--quick", action="store_true")
    a = p.parse_args()
    rows = load(a.lines)
    print(table(rows))
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"machine": json.loads(a.machine), "quick": a.quick, "rows": rows}, f,
                      indent=1)
            f.write("\n")
    return 0 if rows else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Two builds side by side: runs each table program of build A and of build B
in turn (A, B, A, B, ...), then prints per row Tavo's median in each build,
B/A, and the same for Tavo over the limit of its own run (the limit runs in
the same process, so the ratio cancels what the machine did meanwhile).

  bench/compare.py OLD_BUILD_DIR NEW_BUILD_DIR [--turns 3] [--only a,b] [-- ARGS]

A build directory is a configured and built `bench` preset (its bin/ holds
bench_*); build A may be an older tree (git archive REV | tar -x, then
cmake --preset bench && cmake --build --preset bench). ARGS go to every
program (e.g. --quick, --rounds 3). Costs (ns, ms) are better lower; the
multi-process rows compare throughput (Mops/s, better higher) and Tavo over
the 256 stripes of the same run.
"""
import argparse
import collections
import json
import os
import statistics
import subprocess
import sys

PROGRAMS = ["record_ops", "enum_walk", "persistence", "mixed_procs", "cross_db", "growth"]


def run(build, program, args):
    exe = os.path.join(build, "bin", "bench_" + program)
    if not os.access(exe, os.X_OK):
        return []
    out = subprocess.run([exe] + args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True).stdout
    lines = []
    for text in out.splitlines():
        if text.startswith("{"):
            try:
                line = json.loads(text)
            except json.JSONDecodeError:
                continue
            if not line.get("summary"):
                lines.append(line)
    return lines


def value(line):
    v = line.get("value", line.get("ns_per_op"))
    return None if v is None or v < 0 else float(v)


def summarise(lines):
    """{row key: {"tavo": [..], "ratio": [..], "better": "lower"|"higher"}}"""
    rows = collections.OrderedDict()
    by_run = collections.defaultdict(dict)
    for x in lines:
        suite = x.get("suite", "")
        if suite == "procs":
            key = (suite, x["workload"], x["size"], "P=%d" % x["procs"])
            by_run[key + (x["_run"], x["round"])][x["contender"]] = x["mops"]
        elif suite == "crossdb":
            key = (suite, x["workload"], x["size"], x["contender"])
            by_run[key + (x["_run"], x["round"])]["tavo"] = x["max_wait_ns"] / 1000
        else:
            v = value(x)
            if v is None:
                continue
            key = (suite, x["workload"], x["size"], "")
            c = {"openssl": "limit"}.get(x["contender"], x["contender"])
            by_run[key + (x["_run"], x.get("round", 0))][c] = v
        rows.setdefault(key, {"tavo": [], "ratio": [],
                              "better": "higher" if suite == "procs" else "lower"})
    for k, cs in by_run.items():
        key = k[:4]
        if "tavo" not in cs:
            continue
        rows[key]["tavo"].append(cs["tavo"])
        other = cs.get("limit", cs.get("stripes"))
        if other:
            rows[key]["ratio"].append(cs["tavo"] / other)
    return rows


def main():
    p = argparse.ArgumentParser()
    p.add_argument("a")
    p.add_argument("b")
    p.add_argument("--turns", type=int, default=3)
    p.add_argument("--only")
    argv = sys.argv[1:]
    cut = argv.index("--") if "--" in argv else len(argv)
    a = p.parse_args(argv[:cut])
    args = argv[cut + 1:]
    programs = a.only.split(",") if a.only else PROGRAMS
    lines = {"A": [], "B": []}
    for program in programs:
        for turn in range(a.turns):
            order = (("A", a.a), ("B", a.b)) if turn % 2 == 0 else (("B", a.b), ("A", a.a))
            for side, build in order:
                print(f"compare: {program} {side} turn {turn}", file=sys.stderr)
                for line in run(build, program, args):
                    line["_run"] = turn
                    lines[side].append(line)
    sa, sb = summarise(lines["A"]), summarise(lines["B"])
    head = ("row", "A", "B", "B/A", "A/limit", "B/limit", "B/A of those")
    out = []
    for key in sa:
        if key not in sb or not sa[key]["tavo"] or not sb[key]["tavo"]:
            continue
        ma, mb = statistics.median(sa[key]["tavo"]), statistics.median(sb[key]["tavo"])
        ra = statistics.median(sa[key]["ratio"]) if sa[key]["ratio"] else None
        rb = statistics.median(sb[key]["ratio"]) if sb[key]["ratio"] else None
        name = " ".join(str(k) for k in key if k != "")
        if sa[key]["better"] == "higher":
            name += " (Mops/s)"
        out.append((name, f"{ma:.2f}", f"{mb:.2f}", f"{mb / ma:.3f}",
                    f"{ra:.3f}" if ra else "-", f"{rb:.3f}" if rb else "-",
                    f"{rb / ra:.3f}" if ra and rb else "-"))
    widths = [max(len(r[i]) for r in [head] + out) for i in range(len(head))]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in out:
        print("| " + " | ".join(x.ljust(w) if i == 0 else x.rjust(w)
                                for i, (x, w) in enumerate(zip(r, widths))) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())

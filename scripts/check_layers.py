#!/usr/bin/env python3
"""Checks the include graph and the links against the floors of the tree:
every file may include only its own floor and the floors below it, what
sits on top (tool, client, C API, Python, examples) only the public headers,
and nothing outside the host reaches the host's internals. The build
enforces the same (cmake/TavoFloors.cmake); this script says it by name and
also sees includes the build never compiles (headers nobody includes yet).

Floors, from the bottom: util and format (the file format as code, which
the tool links too), platform, host (src/dovral), then the module's own
floors core, storage, records, persistence, module (the entry). An
include, quoted or angle, is resolved as the compiler would find it: a
quoted one first beside the including file, then in include/ (the public
headers) and in src/ (every floor's root; the build gives a file only those
of its links).

  check_layers.py             check the tree; exit 1 with one line a fault
  check_layers.py --planted   check the planted faults of tests/layers: each
                              must be found (and the control case must not)
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)

# Floor of a file by its path; the rank orders the floors bottom-up.
FLOORS = [
    ("src/util/", "util", 0),
    ("src/format/", "format", 0),
    ("src/platform/", "platform", 1),
    ("src/dovral/", "host", 2),
    ("src/tavo/core/", "core", 3),
    ("src/tavo/storage/", "storage", 4),
    ("src/tavo/records/", "records", 5),
    ("src/tavo/persistence/", "persistence", 6),
    ("src/tavo/module/", "module", 7),
]
MODULE_RANK = 3  # core and up: the module
# Places on top: they may include public headers (include/), their own
# folder's files and the format's (src/format), nothing else of src/.
TOP = ["tools/", "examples/", "python/", "include/", "src/tavo_db/", "src/tavo_sync/"]
# The file format's code: below the module, yet the tools' as well.
FORMAT = "src/format/"
# The public header of the bytes, which the format floor includes.
FORMAT_HEADER = "include/tavo/format.h"
# The host's internals: no file outside the host includes them.
HOST_INTERNAL = "src/dovral/"


def floor_of(rel):
    for prefix, name, rank in FLOORS:
        if rel.startswith(prefix):
            return name, rank
    return None


def exists(rel):
    return os.path.isfile(os.path.join(ROOT, rel))


def resolve(src_rel, kind, target):
    """Repository-relative path an include names, or None for a header of the
    system or of a library outside the tree."""
    if kind == '"':
        here = os.path.normpath(os.path.join(os.path.dirname(src_rel), target))
        if exists(here):
            return here
    for base in ("include/", "src/"):
        if exists(base + target):
            return os.path.normpath(base + target)
    return None


def check(rel, text):
    errors = []
    mine = floor_of(rel)
    top = next((p for p in TOP if rel.startswith(p)), None)
    for kind, target in INCLUDE.findall(text):
        dep = resolve(rel, kind, target)
        if dep is None:
            continue
        if dep.startswith(HOST_INTERNAL) and not rel.startswith(HOST_INTERNAL):
            if top is not None or (mine and mine[1] >= MODULE_RANK):
                errors.append(f"{rel}: reaches the host's internals {dep}")
                continue
        if dep.startswith("include/tavo/") and mine and mine[1] < MODULE_RANK and not (
                mine[0] == "format" and dep == FORMAT_HEADER):
            errors.append(f"{rel}: {mine[0]} includes {dep}: the floors below the module know no module")
            continue
        if dep.startswith("include/"):
            continue
        if top is not None:
            if dep.startswith(os.path.dirname(rel) + "/") or dep.startswith(top) or dep.startswith(FORMAT):
                continue
            errors.append(f"{rel}: includes {dep}: only public headers (include/) from here")
            continue
        if mine is None:
            continue  # tests, benchmarks and fuzz targets may reach any floor
        theirs = floor_of(dep)
        if theirs is None:
            errors.append(f"{rel}: includes {dep}, which belongs to no floor")
        elif theirs[1] > mine[1]:
            errors.append(f"{rel}: {mine[0]} includes {dep} of the higher floor {theirs[0]}")
    return errors


# Libraries by floor, as the CMakeLists name them (tavo_core gathers every
# floor of the module for tests). Ranks as above; 8 is the module file, 9 on
# top.
LIB_RANK = {
    "tavo_util": ("util", 0),
    "tavo_format": ("format", 0),
    "tavo_platform": ("platform", 1),
    "dovral": ("host", 2),
    "tavo_module_core": ("core", 3),
    "tavo_storage": ("storage", 4),
    "tavo_records": ("records", 5),
    "tavo_persistence": ("persistence", 6),
    "tavo_entry": ("entry", 7),
    "tavo_core": ("entry", 7),
    "tavo": ("module", 8),
    "tavo_client": ("top", 9),
    "tavo_db": ("top", 9),
}
FLOOR_RANK = {name: rank for name, rank in LIB_RANK.values()}
FLOOR_RANK["top"] = 9
COMMENT = re.compile(r"#[^\n]*")
SET = re.compile(r"\bset\(\s*(\w+)\s+([^)]*)\)", re.S)
APPEND = re.compile(r"\blist\(\s*APPEND\s+(\w+)\s+([^)]*)\)", re.S)
LINKS = re.compile(r"\btarget_link_libraries\(\s*(\S+)\s+([^)]*)\)", re.S)
FLOORED = re.compile(r"\b(?:tavo_floor|tavo_module_floor)\(\s*(\S+)\s+(\w+)")
VAR = re.compile(r"\$\{(\w+)\}")


def expand(text, variables, depth=0):
    """The words of 'text' with ${VAR} replaced by what set()/list(APPEND)
    gave VAR in the same file (unknown variables expand to nothing)."""
    if depth > 8:
        return text.split()
    out = []
    for word in text.split():
        if VAR.search(word):
            out += expand(VAR.sub(lambda m: " ".join(variables.get(m.group(1), [])), word),
                          variables, depth + 1)
        else:
            out.append(word)
    return out


def check_links_text(rel, text):
    errors = []
    text = COMMENT.sub("", text)
    variables = {}
    for name, value in SET.findall(text):
        variables[name] = value.split()
    for name, value in APPEND.findall(text):
        variables.setdefault(name, []).extend(value.split())
    floors = {t: f for t, f in FLOORED.findall(text)}
    for target, args in LINKS.findall(text):
        floor = floors.get(target)
        if floor is None and target in LIB_RANK:
            floor = LIB_RANK[target][0]
        if floor is None or floor not in FLOOR_RANK:
            continue  # tests, benchmarks and fuzz targets may link any floor
        rank = FLOOR_RANK[floor]
        for lib in expand(args, variables):
            if lib not in LIB_RANK or lib == target:
                continue
            dfloor, drank = LIB_RANK[lib]
            if floor == "top":
                if dfloor not in ("host", "top", "format"):
                    errors.append(f"{rel}: {target} (on top) links {lib}, a library of the floor {dfloor}")
            elif drank > rank and dfloor != "top":
                errors.append(f"{rel}: {target} ({floor}) links {lib} of the higher floor {dfloor}")
            elif rank >= MODULE_RANK and dfloor == "host":
                errors.append(f"{rel}: {target} ({floor}) links the host {lib}")
    return errors


def sources():
    for top in ("src", "tools", "examples", "include", "python"):
        for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                path = os.path.join(dirpath, name)
                yield os.path.relpath(path, ROOT), name


def read(rel):
    with open(os.path.join(ROOT, rel), encoding="utf-8", errors="replace") as f:
        return f.read()


def check_tree():
    errors = []
    for rel, name in sources():
        if name == "CMakeLists.txt":
            errors += check_links_text(rel, read(rel))
        elif name.endswith((".h", ".hpp", ".c", ".cc", ".cpp")):
            errors += check(rel, read(rel))
    return errors


PLANTED_AS = re.compile(r"^(?://|#) planted as: (\S+)$", re.M)
EXPECT = re.compile(r"^(?://|#) expect: (.+)$", re.M)


def planted(folder, check):
    """Every planted case of 'folder' (relative to the tree) is found by
    check(rel, text, name) with its expected text, and the control case
    ("expect: nothing") passes. Returns the failures."""
    failures = []
    for name in sorted(os.listdir(os.path.join(ROOT, folder))):
        if not os.path.isfile(os.path.join(ROOT, folder, name)):
            continue
        text = read(os.path.join(folder, name))
        where, want = PLANTED_AS.search(text), EXPECT.search(text)
        if not where or not want:
            continue
        rel, want = where.group(1), want.group(1).strip()
        found = check(rel, text, name)
        if want == "nothing":
            if found:
                failures.append(f"{name}: the control case was refused: {found}")
        elif not any(want in f for f in found):
            failures.append(f"{name}: not found (wanted '{want}', got {found})")
        else:
            print(f"{name}: found: {found[0]}")
    return failures


def check_planted():
    """The planted faults of tests/layers."""
    return planted(os.path.join("tests", "layers"),
                   lambda rel, text, name: check_links_text(rel, text)
                   if name.endswith(".cmake") else check(rel, text))


def run(check_tree, check_planted):
    """The command line of a checker: the tree, or with --planted its
    planted cases; one line a fault, exit 1 when there is any."""
    errors = check_planted() if "--planted" in sys.argv[1:] else check_tree()
    for e in errors:
        print(e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(run(check_tree, check_planted))

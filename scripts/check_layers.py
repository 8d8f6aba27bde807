#!/usr/bin/env python3
"""Checks the include graph against the floors of the tree: every file may
include only its own floor and the floors below it, and what sits on top
(tool, client, C API, Python, examples) only the public headers.

Floors, from the bottom: util, platform, host (src/dovral), then the module's
own floors core, storage, records, persistence, module. A quoted include is
resolved against src/ (or the including file's folder); an angle include
under <dovral/...> or <tavo/...> is a public header in include/.

Exit 0 when every include is allowed, 1 with one line per violation."""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)

# Floor of a file by its path; the rank orders the floors bottom-up.
FLOORS = [
    ("src/util/", "util", 0),
    ("src/platform/", "platform", 1),
    ("src/dovral/", "host", 2),
    ("src/tavo/core/", "core", 3),
    ("src/tavo/storage/", "storage", 4),
    ("src/tavo/records/", "records", 5),
    ("src/tavo/persistence/", "persistence", 6),
    ("src/tavo/module/", "module", 7),
]
# Places on top: they may include public headers (include/) and their own
# folder's files, nothing of src/ except the util floor where stated.
TOP = [
    ("tools/", False),
    ("examples/", False),
    ("python/", False),
    ("include/", False),
    ("src/tavo_db/", True),  # the flat C API library: public headers + util
]
# The module (core and up) never reaches into the host's internals.
HOST_INTERNAL = "src/dovral/"


def floor_of(rel):
    for prefix, name, rank in FLOORS:
        if rel.startswith(prefix):
            return name, rank
    return None


def resolve(src_rel, kind, target):
    """Repository-relative path an include names, or None for system headers."""
    if kind == "<":
        if target.startswith(("dovral/", "tavo/")):
            return "include/" + target
        return None
    here = os.path.join(os.path.dirname(src_rel), target)
    if os.path.exists(os.path.join(ROOT, here)):
        return os.path.normpath(here)
    for base in ("src/", "include/"):
        if os.path.exists(os.path.join(ROOT, base, target)):
            return base + target
    return None


def check(rel, text):
    errors = []
    mine = floor_of(rel)
    top = next(((p, util) for p, util in TOP if rel.startswith(p)), None)
    for kind, target in INCLUDE.findall(text):
        dep = resolve(rel, kind, target)
        if dep is not None and dep.startswith("include/tavo/") and mine and mine[1] <= 2:
            errors.append(f"{rel}: {mine[0]} includes {dep}: the floors below the module know no module")
            continue
        if dep is None or dep.startswith("include/"):
            continue
        if top is not None:
            prefix, util_ok = top
            own = dep.startswith(os.path.dirname(rel) + "/") or dep.startswith(prefix)
            if own or (util_ok and dep.startswith("src/util/")):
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


# Libraries the places on top must not link: the module's insides and the
# floors below the host are reached only through the host and the module.
PRIVATE_LIBS = re.compile(r"\b(tavo_core|tavo_platform|tavo_util)\b")
LINKS = re.compile(r"target_link_libraries\(([^)]*)\)", re.S)


def check_links():
    errors = []
    for top in ("tools", "examples", "python", "src/tavo_db", "src/dovral"):
        for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
            if "CMakeLists.txt" not in files:
                continue
            path = os.path.join(dirpath, "CMakeLists.txt")
            rel = os.path.relpath(path, ROOT)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for args in LINKS.findall(text):
                for lib in PRIVATE_LIBS.findall(args):
                    # The host may use the floors below it; the C API library
                    # may use util (MD5 for its key hash).
                    if top == "src/dovral" and lib != "tavo_core":
                        continue
                    if top == "src/tavo_db" and lib == "tavo_util":
                        continue
                    errors.append(f"{rel}: links {lib}, a library of a lower floor's insides")
    return errors


def main():
    errors = check_links()
    for top in ("src", "tools", "examples", "include", "python"):
        for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                if not name.endswith((".h", ".hpp", ".c", ".cc", ".cpp")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, ROOT)
                with open(path, encoding="utf-8", errors="replace") as f:
                    errors += check(rel, f.read())
    for e in errors:
        print(e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())

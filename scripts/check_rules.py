#!/usr/bin/env python3
"""Checks that each rule of the file format is written once: the spellings
below may stand only in the file that defines the rule (the format's
library, src/format, and its public header, include/tavo/format.h). A
second spelling anywhere else in the module, the tool or the fuzz targets
is refused by name, with the function to call instead. Comments and string
literals are not code and are passed over (except by rules about a text).

Places that still hold a copy are listed with why (KNOWN); each is a debt,
not a licence: the check fails when such a place no longer holds it, so
the list cannot outlive the copy.

  check_rules.py             check the tree; exit 1 with one line a fault
  check_rules.py --planted   the planted copies of tests/layers/rules: each
                             must be found (and the control case must not)
"""
import os
import re
import sys

import check_layers  # beside this script: the planted cases' runner

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCANNED = ("src", "tools", "include", "fuzz")
SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")

# name, pattern, where it may stand, what to use instead, whether string
# literals count (for rules that are a text).
RULES = [
    ("the cluster of an ID", r">>\s*\(\s*64u?\s*-", {"include/tavo/format.h"},
     "tavo_cluster_of()", False),
    ("the cluster of an ID", r"dwIndexMask\s*\)\s*>>", {"include/tavo/format.h"},
     "tavo_cluster_of()", False),
    ("the index mask", r"~\s*\(\s*(?:0xFFFFFFFFu?|~0u?)\s*>>", {"include/tavo/format.h"},
     "tavo_index_mask()", False),
    ("the scrambler's step", r"\(\s*(\w+)\s*\+\s*(\w+)\s*\)\s*\^\s*(?:\1|\2)\b",
     {"include/tavo/format.h"}, "tavo_scramble_step()", False),
    ("the scrambled block", r"tavo_scramble_step\s*\(", {"src/format/scramble.h", "include/tavo/format.h"},
     "format::ScrambleBlock/UnscrambleBlock or format::BodyReader", False),
    ("the header's signature check", r"memcmp\s*\([^;]*TAVO_FILE_SIGNATURE",
     {"src/format/header.cpp"}, "format::JudgeHeader()", False),
    ("the header area's size", r"TAVO_FILE_HEADER_BYTES\s*\+", {"src/format/header.cpp"},
     "format::DeriveHeader()/JudgeHeader()", False),
    ("the records per cluster", r"RecordsPerCluster\s*=(?!=)", {"src/format/header.cpp"},
     "format::DeriveHeader()", False),
    ("the records per cluster", r"\(\s*[\w.>-]*(?:\bcs|[Cc]luster[Ss]ize|[Pp]age[Ss]ize|PageSize\(\))\s*-\s*"
     r"(?:kCountSize|TAVO_COUNT_BYTES)\s*\)\s*/",
     {"src/format/header.cpp"}, "format::DeriveHeader()", False),
    ("the largest payload", r"-\s*(?:kCountSize|TAVO_COUNT_BYTES)\s*-\s*8\b",
     {"src/format/header.h"}, "format::LargestDataSize()", False),
    ("a name's text", r'"TAVO(?:"|%|v\d)', {"include/tavo/format.h"},
     "format/names.h (kNamePrefix, MappingName, RegionName, kAttachLockName)", True),
    ("a temporary file's name", r'\.tmp"', {"src/format/names.h"},
     "format::TempLeafName()/ParseTempLeafName()", True),
    ("a replacement's name", r'"[^"\n]*(?:\.tavo-save-|\.saving-)', {"src/format/names.cpp"},
     "format::ReplacementPrefix()/ParseReplacementName()", True),
    # The hash fed anywhere but the format's digest (the name's hash of a
    # file name is the names' own).
    ("the file's digest", r"hash_api_md5\s*\.\s*(?:Init|Update)\s*\(",
     {"src/format/digest.cpp", "src/tavo/storage/mapping_name.h"}, "format::Digest", False),
    ("the doubled header", r"dwIndexBits\s*(?:\+=\s*1|\+\+)|\+\+\s*\w+(?:->|\.)dwIndexBits",
     {"src/format/header.cpp"}, "format::GrowHeader()", False),
]

# Copies that remain, each with its reason; see the module docstring.
KNOWN = {
}

TOKEN = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])\'', re.S)


def code_of(text, keep_strings):
    """The text without comments (and without the contents of string
    literals unless kept), every line in its place."""
    def blank(m):
        token = m.group(0)
        if token.startswith(("//", "/*")):
            return re.sub(r"[^\n]", " ", token)
        return token if keep_strings else token[0] + " " * (len(token) - 2) + token[-1]
    return TOKEN.sub(blank, text)


def check_text(rel, text):
    """(rule name, line, message) for every copy of a rule in 'text'."""
    found = []
    stripped = {False: code_of(text, False), True: code_of(text, True)}
    for name, pattern, home, instead, strings in RULES:
        if rel in home:
            continue
        code = stripped[strings]
        for m in re.finditer(pattern, code):
            line = code.count("\n", 0, m.start()) + 1
            found.append((name, line, f"{rel}:{line}: a copy of {name}: use {instead}"))
    return found


def sources():
    for top in SCANNED:
        for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                if name.endswith(SUFFIXES):
                    path = os.path.join(dirpath, name)
                    yield os.path.relpath(path, ROOT)


def read(rel):
    with open(os.path.join(ROOT, rel), encoding="utf-8", errors="replace") as f:
        return f.read()


def check_tree():
    errors = []
    seen_known = set()
    for rel in sources():
        for name, _, message in check_text(rel, read(rel)):
            if (rel, name) in KNOWN:
                seen_known.add((rel, name))
                continue
            errors.append(message)
    for (rel, name), why in KNOWN.items():
        if (rel, name) not in seen_known:
            errors.append(f"{rel}: listed as holding a copy of {name} ({why}), and holds none: "
                          "take it off the list in scripts/check_rules.py")
    return errors


def check_planted():
    return check_layers.planted(os.path.join("tests", "layers", "rules"),
                                lambda rel, text, name: [m for _, _, m in check_text(rel, text)])


if __name__ == "__main__":
    sys.exit(check_layers.run(check_tree, check_planted))

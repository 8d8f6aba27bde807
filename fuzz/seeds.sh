#!/usr/bin/env bash
# Writes seed database files for the fuzzer with the tool: every flag
# combination, records in two clusters, a payload that is not a multiple of 4.
# usage: fuzz/seeds.sh TAVO_BINARY OUT_DIR
set -euo pipefail
tavo=$1
out=$2
mkdir -p "$out"
for flags in none checksum scramble checksum,scramble; do
  db="$out/${flags/,/-}.tavo"
  rm -f "$db"
  "$tavo" create "$db" --data-size 5 --size 8192 --flags "$flags"
  "$tavo" put "$db" 1 0102030405
  "$tavo" put "$db" 0x8000000000000001 aabbccddee
  "$tavo" put "$db" 77 0000000001
done

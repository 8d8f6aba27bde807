#!/usr/bin/env bash
# Instructions per record operation of one or more bench builds, counted by
# callgrind (exact, unaffected by load): get hit, get miss, overwrite,
# delete and insert (into a cluster with room) at each size.
#
#   bench/op_cost.sh BUILD_DIR [BUILD_DIR...] [-- SIZES]   (default sizes 1000 100000)
#
# A build directory is a built bench preset whose bin/ holds bench_op_cost.
set -euo pipefail
builds=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do builds+=("$1"); shift; done
[ $# -gt 0 ] && shift
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1000 100000)
ops=20000
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
printf '%-8s %-8s' size op
for b in "${builds[@]}"; do printf ' %14s' "$(basename "$(dirname "$(realpath "$b")")")"; done
echo
for s in "${sizes[@]}"; do
  declare -A ir=()
  i=0
  for b in "${builds[@]}"; do
    valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/cg.$i" \
      "$b/bin/bench_op_cost" "$s" "$ops" >"$out/log.$i" 2>&1
    n=$(sed -n 's/.*deletes\/inserts \([0-9]*\).*/\1/p' "$out/log.$i")
    for op in GetHit GetMiss Overwrite Delete Insert; do
      total=$(callgrind_annotate --inclusive=yes "$out/cg.$i" 2>/dev/null |
        awk -v f="Loop$op" '$0 ~ f"\\(" {gsub(",", "", $1); print $1; exit}')
      div=$ops
      [ "$op" = Delete ] || [ "$op" = Insert ] && div=$n
      ir[$op.$i]=$(awk -v t="${total:-0}" -v d="$div" 'BEGIN {printf "%.1f", t / d}')
    done
    i=$((i + 1))
  done
  for op in GetHit GetMiss Overwrite Delete Insert; do
    printf '%-8s %-8s' "$s" "$op"
    for j in $(seq 0 $((i - 1))); do printf ' %14s' "${ir[$op.$j]}"; done
    echo
  done
  unset ir
done

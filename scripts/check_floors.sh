#!/usr/bin/env bash
# The floors as the build enforces them, shown on faults planted on purpose
# (tests/layers): each wrong include must fail to compile as a file of the
# floor it pretends to be in, the control case must compile, and a link
# from the top into the module spelt through a variable must stop the
# configure. Then the script's own view of the same faults, and the
# rules of the file format written once (check_rules.py).
#   scripts/check_floors.sh [build-dir]   (a configured build tree; default build)
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
failed=0

# refused WHAT PATTERN COMMAND...: COMMAND must fail, and for the reason PATTERN names.
refused() {
  local what=$1 pattern=$2 out
  shift 2
  if out=$("$@" 2>&1); then
    echo "check_floors: $what went through"
    failed=1
  elif ! grep -q -- "$pattern" <<<"$out"; then
    echo "check_floors: $what failed for another reason:"
    echo "$out" | tail -20
    failed=1
  else
    echo "check_floors: $what refused: $(grep -m1 -- "$pattern" <<<"$out")"
  fi
}

for case in storage_angle_records capi_angle_internal core_host_internal records_sync_lock; do
  refused "planted_$case" "No such file or directory" cmake --build "$build" --target "planted_$case"
done
if ! out=$(cmake --build "$build" --target planted_storage_allowed 2>&1); then
  echo "check_floors: the control case does not compile:"
  echo "$out" | tail -20
  failed=1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
refused "the planted link" "planted_link_top (on top) links tavo_records" \
  cmake -S . -B "$scratch" -DTAVO_PLANT_LINK=ON

python3 scripts/check_layers.py --planted || failed=1
# One definition of each rule of the file format: the tree, then the
# planted copies (tests/layers/rules), each of which must be found.
python3 scripts/check_rules.py || failed=1
python3 scripts/check_rules.py --planted || failed=1
exit $failed

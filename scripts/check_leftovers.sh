#!/usr/bin/env bash
# Runs a command (a run of the test suite) and fails when it left anything
# in the user's directories of named objects: locks, regions, objects half
# built. Each leftover is named, so the test that made it can be found.
#   scripts/check_leftovers.sh COMMAND...
set -uo pipefail
dirs=("/dev/shm/dovral.$(id -u)" "/run/user/$(id -u)/dovral")
[ -n "${XDG_RUNTIME_DIR:-}" ] && dirs+=("$XDG_RUNTIME_DIR/dovral")

listing() {
  for d in "${dirs[@]}"; do
    [ -d "$d" ] && find "$d" -mindepth 1 -maxdepth 1 -printf "$d/%f\n"
  done | sort -u
}

before=$(mktemp)
after=$(mktemp)
trap 'rm -f "$before" "$after"' EXIT
listing >"$before"
"$@"
status=$?
listing >"$after"
left=$(comm -13 "$before" "$after")
if [ -n "$left" ]; then
  echo "check_leftovers: the run left these in the user's object directory:"
  sed 's/^/  /' <<<"$left"
  # A lock object names its scope (lock.<scope>.TAVOv2): the test that set
  # that DOVRAL_SYNC_SCOPE must remove it (testsupport::OwnScope).
  exit 1
fi
exit $status

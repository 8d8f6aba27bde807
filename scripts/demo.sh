#!/usr/bin/env bash
# Builds the tool and shows it at work on a sample database,
# build/demo/sample.tavo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tavo_tool -j"${JOBS:-$(nproc)}"

db=build/demo/sample.tavo
mkdir -p build/demo
rm -f "$db"
tavo() {
  echo "\$ tavo $*"
  ./build/bin/tavo "$@"
}
echo
tavo create "$db" --data-size 8 --flags checksum,scramble
tavo put "$db" 1 "hello" --text
tavo put "$db" 0x2A 00112233445566ff
tavo put "$db" 7 "tavo" --text
tavo get "$db" 42
tavo put "$db" --key greeting "hi there" --text
tavo get "$db" --key greeting --text
tavo list "$db"
printf '7 aaaaaaaaaaaaaaaa\n# comments and blank lines are fine\n\n1000 0000000000000001\n' >build/demo/more.txt
tavo import "$db" build/demo/more.txt
tavo list "$db" --format jsonl --text
tavo export "$db" --format csv
tavo del "$db" 1
tavo info "$db"
tavo verify "$db"
echo "\$ printf 'get 42\nput 43 0101010101010101\nlist\nquit\n' | tavo shell $db"
printf 'get 42\nput 43 0101010101010101\nlist\nquit\n' | ./build/bin/tavo shell "$db"
set +e
tavo get "$db" 99
echo "(exit code $?: no such record)"

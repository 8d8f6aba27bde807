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
# IDs spread over all 64 bits (small numbers would crowd one cluster).
tavo put "$db" 0x1F2E3D4C5B6A7988 "hello" --text
tavo put "$db" 0x8A7B6C5D4E3F2A1B 00112233445566ff
tavo put "$db" 0xC3D2E1F0A9B8C7D6 "tavo" --text
tavo get "$db" 0x8A7B6C5D4E3F2A1B
tavo put "$db" --key greeting "hi there" --text
tavo get "$db" --key greeting --text
tavo list "$db"
printf '0xC3D2E1F0A9B8C7D6 aaaaaaaaaaaaaaaa\n# comments and blank lines are fine\n\n0x4E5F60718293A4B5 0000000000000001\n' >build/demo/more.txt
tavo import "$db" build/demo/more.txt
tavo list "$db" --format jsonl --text
tavo export "$db" --format csv
tavo del "$db" 0x1F2E3D4C5B6A7988
tavo info "$db"
tavo verify "$db"
echo "\$ printf 'get 0x8A7B6C5D4E3F2A1B\nput --key shell 0101010101010101\nlist\nquit\n' | tavo shell $db"
printf 'get 0x8A7B6C5D4E3F2A1B\nput --key shell 0101010101010101\nlist\nquit\n' | ./build/bin/tavo shell "$db"
set +e
tavo get "$db" 0x0123456789ABCDEF
echo "(exit code $?: no such record)"

#!/usr/bin/env bash
# Configures the default preset (warnings are errors), builds everything and
# runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default
cmake --build --preset default -j"${JOBS:-$(nproc)}"
ctest --test-dir build --output-on-failure -j2

#!/usr/bin/env bash
# Installs the Debian packages the build needs, if any is missing (as root
# or through sudo). Does nothing when all are there.
set -euo pipefail
pkgs=(cmake g++ make pkg-config python3 python3-pytest libgtest-dev libgmock-dev libcli11-dev libbenchmark-dev libedit-dev nlohmann-json3-dev help2man libhiredis-dev redis-server doxygen bash-completion gdb)
need=()
for pkg in "${pkgs[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
((${#need[@]})) || exit 0
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
  else
    echo "missing packages: ${need[*]}; install them with: apt-get install ${need[*]}" >&2
    exit 1
  fi
fi
echo "installing: ${need[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"

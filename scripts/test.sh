#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test. Exits non-zero on any failure.
#   scripts/test.sh                 the default build (all tests)
#   scripts/test.sh --sanitizers    also the asan and tsan builds
set -euo pipefail
cd "$(dirname "$0")/.."

sanitizers=0
for a in "$@"; do
  case "$a" in
    --sanitizers) sanitizers=1 ;;
    *) echo "unknown argument: $a" >&2; exit 2 ;;
  esac
done

phase() { echo "== $1 ($(date +%T))"; }

phase setup
bash scripts/setup.sh

presets=(default)
if ((sanitizers)); then presets+=(asan tsan); fi

for p in "${presets[@]}"; do
  phase "configure $p"
  cmake --preset "$p" >/dev/null
  phase "build $p"
  cmake --build --preset "$p"
  phase "test $p"
  ctest --preset "$p" --timeout 300
done
phase done

#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test: the Linux tree; the test
# programs whose code runs threads again under ThreadSanitizer; a short run of every fuzz target;
# then the Windows tree (cross-built, its tests under Wine inside an Xvfb of its own). Exits
# non-zero on any failure; Xvfb and the Wine server are stopped on every way out. Prints each
# phase's time.
#   scripts/test.sh                 everything above
#   scripts/test.sh --sanitizers    also the whole tree under asan and under tsan
#   scripts/test.sh --no-windows    without the Windows tree
#   scripts/test.sh --no-tsan       without the ThreadSanitizer programs
#   scripts/test.sh --no-fuzz       without the fuzz run
# QD_CI=1 (set by CI) builds without debug information, which takes a third of the compile time;
# QD_FUZZ_SECONDS sets each fuzz target's run (10 s by default); ccache is used when installed.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"

sanitizers=0
windows=1
tsan=1
fuzz=1
for a in "$@"; do
  case "$a" in
    --sanitizers) sanitizers=1 ;;
    --no-windows) windows=0 ;;
    --no-tsan) tsan=0 ;;
    --no-fuzz) fuzz=0 ;;
    *) echo "unknown argument: $a" >&2; exit 2 ;;
  esac
done
jobs="${QD_JOBS:-2}"

# Compiler settings common to every tree of this run.
common=()
if command -v ccache >/dev/null 2>&1; then
  common+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [[ "${QD_CI:-0}" == 1 ]]; then
  common+=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_DEBUG="-g1")
  export QD_FUZZ_DEBUG_FLAGS="-O2 -gline-tables-only -DNDEBUG"
fi

# The test programs whose code runs threads (the toolkit, sockets, signalling, the peer link,
# streaming, input, the agent's and the console's sessions), run again under ThreadSanitizer so
# that a data race fails the run as a failing test does.
tsan_targets=(core_test net_test udp_test signal_test transport_test video_test input_test agent_test
  tech_test)

# Phase timing: each phase's wall time when the next begins, and a summary at the end.
phase_name=""
phase_start=$SECONDS
summary=()
phase() {
  if [[ -n "$phase_name" ]]; then
    local took=$((SECONDS - phase_start))
    echo "== $phase_name: ${took} s"
    summary+=("$(printf '%-24s %5d s' "$phase_name" "$took")")
  fi
  phase_name="$1"
  phase_start=$SECONDS
  [[ -n "$1" ]] && echo "== $1 ($(date +%T))"
  return 0
}

# Wine and Xvfb of this run; stopped on every way out.
xvfb_pid=""
wine_up=0
stop_windows_env() {
  if ((wine_up)); then
    timeout 30 wineserver -k >/dev/null 2>&1 || true
    timeout 30 wineserver -w >/dev/null 2>&1 || true
    wine_up=0
  fi
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
  fi
}
trap stop_windows_env EXIT
trap 'exit 130' INT TERM

# One Xvfb for the run, on the first free display (-displayfd: never a fixed number).
start_xvfb() {
  local fifo fd display=""
  fifo="$(mktemp -u)"
  mkfifo "$fifo"
  exec {fd}<>"$fifo"
  rm -f "$fifo"
  Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  # Xvfb writes the number and the newline in two writes: read up to the newline.
  read -r -t 15 -u "$fd" display || true
  exec {fd}<&-
  if [[ -z "$display" ]]; then
    echo "Xvfb did not start" >&2
    return 1
  fi
  export DISPLAY=":$display"
}

# The Wine prefix of this clone (build/wine-prefix): Windows 10, no crash dialog (a crash ends
# the program with code 5 instead of waiting for a click), quiet output that still names a missing
# DLL. Created once; the server runs persistently for the tests so each program starts warm.
start_wine() {
  export WINEPREFIX="$repo/build/wine-prefix" WINEARCH=win64
  export WINEDEBUG="-all,err+module" WINEDLLOVERRIDES="mscoree,mshtml="
  if [[ ! -f "$WINEPREFIX/.qd-ready" ]]; then rm -rf "$WINEPREFIX"; fi
  mkdir -p "$WINEPREFIX"
  # A server left by an interrupted run of this clone would make the new one fail.
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  wineserver -p
  wine_up=1
  if [[ ! -f "$WINEPREFIX/.qd-ready" ]]; then
    timeout 300 wineboot -i >/dev/null 2>&1
    timeout 120 wine winecfg -v win10 >/dev/null 2>&1
    timeout 120 wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
      >/dev/null 2>&1
    touch "$WINEPREFIX/.qd-ready"
  fi
  # Wine's own background programs start with the first program: started here, detached from
  # any pipe, they cannot hold open the output that ctest reads when listing a program's tests.
  timeout 120 wine cmd /c exit </dev/null >/dev/null 2>&1
}

phase setup
bash scripts/setup.sh

presets=(default)
if ((sanitizers)); then presets+=(asan tsan); fi

for p in "${presets[@]}"; do
  phase "configure $p"
  cmake --preset "$p" "${common[@]}" >/dev/null
  phase "build $p"
  cmake --build --preset "$p" -j "$jobs"
  phase "test $p"
  ctest --preset "$p" --timeout 300
done

if ((tsan && !sanitizers)); then
  phase "configure tsan (threads)"
  cmake --preset tsan "${common[@]}" >/dev/null
  phase "build tsan (threads)"
  targets=()
  for t in "${tsan_targets[@]}"; do targets+=(--target "$t"); done
  cmake --build build/tsan "${targets[@]}" -j "$jobs"
  phase "test tsan (threads)"
  # Only the programs built above (label unit): the others stand in the tree as NOT_BUILT
  # entries, and the scripted browser tests would look for programs this tree does not build.
  ctest --preset tsan --timeout 300 -j "$jobs" -L '^unit$' -E '_NOT_BUILT$'
fi

if ((fuzz)); then
  phase "fuzz run"
  bash scripts/fuzz.sh "${QD_FUZZ_SECONDS:-10}"
fi

if ((windows)); then
  phase "windows deps"
  QD_WIN_DEPS="$(bash scripts/windows-deps.sh)"
  export QD_WIN_DEPS
  phase "configure windows"
  cmake --preset windows -DQD_WIN_DEPS="$QD_WIN_DEPS" "${common[@]}" >/dev/null
  phase "build windows"
  cmake --build --preset windows -j "$jobs"
  phase "start xvfb and wine"
  start_xvfb
  start_wine
  # A hang is bounded by each test's time limit and the whole run's; a crash ends at once.
  phase "test windows (wine)"
  timeout 2400 ctest --preset windows -j "$jobs"
  phase "test linux vs windows"
  timeout 900 ctest --preset default-wine
  phase "stop wine"
  stop_windows_env
fi
phase ""
echo "== phase times"
printf '%s\n' "${summary[@]}"

#!/usr/bin/env bash
# The picture compared with x11vnc (Tight, JPEG quality level 6) on one private Xvfb: for each
# size and run, the scripted desktop (typing, scrolling, dragging, a 320×240 video at 25 fps, each
# followed by a still pause) is viewed through x11vnc and then through the agent's streaming half
# (qd_serve), back to back. Prints per size the medians over the runs: bytes per second received,
# PSNR of the settled picture (1 s after motion stopped, and at the end of the pause), the
# serving process's CPU (one core = 100 %) and the updates per second the viewer drew while the
# scene moved, with our bytes' ratio to x11vnc's. Each run's raw lines (size, server, phase,
# bytes/s, dB at 1 s, dB at the end, CPU %, updates/s) go to standard error.
#   bench/vnc_compare.sh [-runs N] [-sizes "1280x720 1920x1080"] [-serve PATH] [-from RAW]
# -serve picks another build of qd_serve (to measure an older encoder against the same x11vnc);
# -from prints the tables of raw lines saved from earlier runs, measuring nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=3
sizes="1280x720 1920x1080"
bin="$PWD/build/default/bench"
serve="$bin/qd_serve"
from=""
while (($#)); do
  case "$1" in
    -runs) runs="$2"; shift 2 ;;
    -sizes) sizes="$2"; shift 2 ;;
    -serve) serve="$2"; shift 2 ;;
    -from) from="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
measure() {
  for p in "$bin/vnc_compare" "$serve"; do
    [[ -x "$p" ]] || { echo "build first: cmake --build build/default --target vnc_compare qd_serve" >&2; exit 1; }
  done
  command -v x11vnc >/dev/null || { echo "x11vnc missing (scripts/setup.sh installs it)" >&2; exit 1; }

  # x11vnc sometimes hangs in its exit handler on SIGTERM: a server left after 3 s is killed.
  stop() {
    kill "$1" 2>/dev/null || true
    for _ in $(seq 30); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  }

  wait_port() {
    for _ in $(seq 100); do
      (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
      sleep 0.1
    done
    echo "nothing listens on port $1" >&2
    return 1
  }

  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); busiest other processes:"
  ps -eo pcpu,comm --sort=-pcpu | sed -n 2,6p | sed 's/^/  /'

  for size in $sizes; do
    for run in $(seq "$runs"); do
      # The server picks a free display and writes its number once it accepts clients.
      : >"$work/display"
      Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
      xvfb=$!
      pids+=("$xvfb")
      for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
      d=$(tr -d '\n' <"$work/display")
      port=$((20000 + d))

      x11vnc -display ":$d" -rfbport "$port" -localhost -nopw -forever -shared -quiet \
        >"$work/x11vnc.log" 2>&1 &
      srv=$!
      pids+=("$srv")
      wait_port "$port"
      "$bin/vnc_compare" -display ":$d" -port "$port" -viewer rfb -pid "$srv" |
        sed "s/^/$size x11vnc /" | tee -a "$work/results" >&2
      stop "$srv"

      # qd_serve takes one viewer, so no probe connects: it says when it listens.
      "$serve" "$port" ":$d" >"$work/qd_serve.log" 2>&1 &
      srv=$!
      pids+=("$srv")
      for _ in $(seq 100); do grep -q listening "$work/qd_serve.log" && break; sleep 0.1; done
      "$bin/vnc_compare" -display ":$d" -port "$port" -viewer tiles -pid "$srv" |
        sed "s/^/$size ours /" | tee -a "$work/results" >&2
      stop "$srv"
      stop "$xvfb"
      echo "run $run at $size done (load $(cut -d' ' -f1 /proc/loadavg))" >&2
    done
  done
}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
if [[ -n "$from" ]]; then
  cp "$from" "$work/results"
  sizes=$(awk '{print $1}' "$from" | sort -u -t x -k1,1n | tr '\n' ' ')
else
  measure
fi

# Lines: size server phase bytes/s psnr-1s psnr-end cpu% updates/s (absent from older lines).
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
for size in $sizes; do
  echo
  n=$(awk -v s="$size" '$1 == s && $2 == "ours" && $3 == "typing"' "$work/results" | wc -l)
  echo "$size, medians of $n runs"
  printf '| %-9s | %10s | %10s | %6s | %9s | %9s | %9s | %9s | %6s | %6s | %7s | %7s |\n' phase \
    "x11vnc B/s" "ours B/s" ratio "x11vnc dB" "ours dB" "x11 1s dB" "ours 1s dB" "x11 %" "ours %" \
    "x11 upd" "ours upd"
  for phase in typing scrolling dragging video; do
    m() { awk -v s="$size" -v v="$1" -v p="$phase" -v c="$2" '$1==s && $2==v && $3==p {print $c}' \
      "$work/results" | median; }
    xb=$(m x11vnc 4); ob=$(m ours 4)
    printf '| %-9s | %10.0f | %10.0f | %6.2f | %9.2f | %9.2f | %9.2f | %9.2f | %6.2f | %6.2f | %7.1f | %7.1f |\n' \
      "$phase" "$xb" "$ob" "$(awk -v a="$ob" -v b="$xb" 'BEGIN {print (b > 0 ? a / b : 0)}')" \
      "$(m x11vnc 6)" "$(m ours 6)" "$(m x11vnc 5)" "$(m ours 5)" "$(m x11vnc 7)" "$(m ours 7)" \
      "$(m x11vnc 8)" "$(m ours 8)"
  done
done

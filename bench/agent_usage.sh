#!/usr/bin/env bash
# The whole agent's CPU use and resident memory during a real session: qd-server, qd-agent and
# qd-tech on loopback. Once the picture flows it samples the agent's /proc counters over the
# given seconds and prints the CPU share of one core, the frames the console received, and the
# agent's resident memory (at the end and its peak).
#   bench/agent_usage.sh [-seconds N] [agent options…]
#   bench/agent_usage.sh -synthetic 1920x1080 -fps 25      the synthetic picture
#   DISPLAY=:5 bench/agent_usage.sh -fps 25                the X display (a static screen if nobody draws)
#   DISPLAY=:5 bench/agent_usage.sh -windows -fps 25       the Windows build's qd-agent.exe under
#       Wine on that display (root: the agent sees the server's authority through a private mount
#       of /etc/ssl/certs, where Wine reads its roots); the figures are the Wine process's alone,
#       without the Wine server's share
#   bench/agent_usage.sh -threads …    also the wake-ups of each of the agent's threads over the
#       same seconds (voluntary context switches per second: how often a thread went to sleep)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=60
windows=0
threads=0
while [[ "${1:-}" == "-seconds" || "${1:-}" == "-windows" || "${1:-}" == "-threads" ]]; do
  case "$1" in
    -seconds) seconds="$2"; shift 2 ;;
    -windows) windows=1; shift ;;
    -threads) threads=1; shift ;;
  esac
done
bin="$PWD/build/default/src"
for p in server/qd-server agent/qd-agent tech/qd-tech; do
  [[ -x "$bin/$p" ]] || { echo "build first: cmake --build --preset default" >&2; exit 1; }
done
win_agent="$PWD/build/windows/src/agent/qd-agent.exe"
if ((windows)) && [[ ! -f "$win_agent" ]]; then
  echo "build first: cmake --build --preset windows --target qd-agent" >&2
  exit 1
fi

source scripts/lib/session.sh
session_begin
start_server
agent_cmd=()
if ((windows)); then
  mkdir -p "$work/certs"
  cat /etc/ssl/certs/ca-certificates.crt "$SSL_CERT_FILE" >"$work/certs/ca-certificates.crt"
  # unshare and sh exec in turn, so the started process is the Wine process of the agent.
  agent_cmd=(unshare -m sh -c 'mount --bind "$1" /etc/ssl/certs && shift && exec "$@"' sh
    "$work/certs" wine "$win_agent")
fi
start_agent "$@"
start_tech -name "Medida"
admit v
wait_line "$work/tech.out" '^session ' 60 >/dev/null
# The first complete picture has arrived once a screenshot can be written.
echo "screenshot $work/first.png" >&"$tech_in"
wait_line "$work/tech.out" '^saved ' 90 >/dev/null

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$agent_pid/stat"; }
# Asks qd-tech for its statistics and prints the frames received so far.
frames() {
  local n deadline=$((SECONDS + 10))
  n=$(grep -c '^stats ' "$work/tech.out" || true)
  echo "stats" >&"$tech_in"
  while (($(grep -c '^stats ' "$work/tech.out" || true) <= n)); do
    ((SECONDS < deadline)) || { echo "qd-tech gave no statistics" >&2; return 1; }
    sleep 0.05
  done
  grep '^stats ' "$work/tech.out" | tail -n 1 | grep -oE 'frames=[0-9]+' | cut -d= -f2
}
# One line per thread: its id, its name and its voluntary context switches so far.
switches() {
  local t
  for t in /proc/"$agent_pid"/task/*; do
    printf '%s %s %s\n' "${t##*/}" "$(tr ' ' _ <"$t/comm")" \
      "$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status")"
  done 2>/dev/null
}
f0=$(frames)
c0=$(cpu)
((threads)) && switches >"$work/switches0"
t0=$(date +%s.%N)
sleep "$seconds"
c1=$(cpu)
t1=$(date +%s.%N)
((threads)) && switches >"$work/switches1"
f1=$(frames)
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$agent_pid/status")
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$agent_pid/status")
awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v hz="$ticks" -v f0="$f0" -v f1="$f1" \
  -v rss="$rss" -v hwm="$hwm" 'BEGIN {
    wall = t1 - t0; cpu = (c1 - c0) / hz; frames = f1 - f0
    printf "agent CPU: %.2f %% of one core over %.0f s\n", 100 * cpu / wall, wall
    printf "frames received by the console: %d (%.1f per second)\n", frames, frames / wall
    if (frames > 0) printf "agent CPU per frame: %.2f ms\n", 1000 * cpu / frames
    printf "agent resident memory: %.1f MiB (peak %.1f MiB)\n", rss / 1024, hwm / 1024
  }'
if ((threads)); then
  echo "wake-ups per second of each thread (id, name):"
  awk -v wall="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" '
    NR == FNR { before[$1] = $3; next }
    ($1 in before) { printf "  %-8s %-16s %7.1f\n", $1, $2, ($3 - before[$1]) / wall }
  ' "$work/switches0" "$work/switches1"
fi
echo quit >&"$tech_in"

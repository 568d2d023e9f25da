#!/usr/bin/env bash
# One whole support session on this machine: qd-server with its own certificate authority, qd-agent
# (the real X screen when a display is reachable, else a synthetic 1920x1080 picture) and qd-tech as
# the technician. The script types the person's answers into the agent and the technician's commands
# into qd-tech, says what it types, and shows both sides' output as it comes. Everything it starts
# is stopped when it ends, whichever way.
#   scripts/demo.sh               the scripted session
#   scripts/demo.sh --synthetic   the synthetic picture even where there is a display
set -euo pipefail
cd "$(dirname "$0")/.."

synthetic=0
for a in "$@"; do
  case "$a" in
    --synthetic) synthetic=1 ;;
    *) echo "unknown argument: $a" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default --target qd-server qd-agent qd-tech >/dev/null
bin="$PWD/build/default/src"

source scripts/lib/session.sh
session_begin

say() { printf '\n\033[1m» %s\033[0m\n' "$*"; }

# Shows a program's output with a prefix as it is written.
show() {
  local prefix="$1" file="$2"
  tail -n +1 -F "$file" 2>/dev/null | sed -u "s/^/$prefix /" &
  pids+=($!)
}

say "qd-server: signalling, relay and STUN on loopback, with a certificate authority of its own"
start_server
echo "   $url"

screen_args=(-synthetic 1920x1080)
what="a synthetic 1920x1080 picture"
if ((!synthetic)) && [[ -n "${DISPLAY:-}" ]] && xset q >/dev/null 2>&1; then
  screen_args=()
  what="the real screen of display $DISPLAY"
fi

say "qd-agent: the person's side, sharing $what"
start_agent -v "${screen_args[@]}"
show "   [persona]" "$work/agent.out"
show "   [agente -v]" "$work/agent.err"
say "The person dictates the code «$code»; the technician joins with it"
start_tech -name "Técnico de demostración"
show "   [técnico]" "$work/tech.out"

say "The person allows viewing and control (types c) and does not let the technician come back without asking (types n)"
admit c

tech_code="$(wait_line "$work/tech.out" '^session ' 60 | grep -oE 'verification=[0-9]+' | cut -d= -f2)"
agent_code="$(wait_line "$work/agent.out" 'Código de verificación' 10 | grep -oE '[0-9]{3} ?[0-9]{3}' | tr -d ' ')"
if [[ "$tech_code" == "$agent_code" ]]; then
  say "Both sides show the verification code $tech_code: nobody sits in between"
else
  say "The verification codes differ ($agent_code, $tech_code): the demo stops"
  exit 1
fi

say "The technician saves what they see: screenshot $work/screen.png"
echo "screenshot $work/screen.png" >&"$tech_in"
wait_line "$work/tech.out" '^saved ' 20 >/dev/null
cp "$work/screen.png" /tmp/qd-demo-screen.png
echo "   copied to /tmp/qd-demo-screen.png"

say "The technician moves the pointer, clicks, types a text and copies one to the person's clipboard"
{
  echo "move 400 300"
  echo "click left"
  echo "type hola"
  echo "clip texto del técnico"
  echo "stats"
} >&"$tech_in"
wait_line "$work/tech.out" '^stats ' 20 >/dev/null || true

say "The person ends the session: types q"
echo q >&"$agent_in"
wait_line "$work/tech.out" '^ended' 20 >/dev/null
wait "$tech_pid" || true
wait_line "$work/agent.out" 'Código de asistencia:' 5 >/dev/null || true
say "The agent waits for the next technician with its code; the demo is over"
sleep 1

# Shell pieces shared by the scripts that run a whole session on this machine (demo.sh and
# bench/agent_usage.sh): a work folder with every started process stopped on the way out, waiting
# for a line of a program's output, and starting qd-server, qd-agent and qd-tech.
# Sourced; the caller sets `bin` (the build's src folder) and calls session_begin first.

session_begin() {
  work="$(mktemp -d /tmp/qd-session.XXXXXX)"
  pids=()
  trap session_end EXIT
  trap 'exit 130' INT TERM
}

session_end() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

# Waits until FILE has a line matching the extended regular expression, for at most SECONDS;
# prints the line.
wait_line() {
  local file="$1" pattern="$2" seconds="${3:-30}" deadline=$((SECONDS + ${3:-30})) line
  while ((SECONDS < deadline)); do
    if line="$(grep -E -m1 -- "$pattern" "$file" 2>/dev/null)"; then
      printf '%s\n' "$line"
      return 0
    fi
    sleep 0.1
  done
  echo "nothing matched «$pattern» in $(basename "$file") within ${seconds} s" >&2
  return 1
}

# Starts qd-server on free loopback ports with its own authority; sets `url` and SSL_CERT_FILE.
start_server() {
  "$bin/server/qd-server" -data "$work/server" -listen 127.0.0.1:0 -udp 127.0.0.1:0 \
    >"$work/server.log" 2>&1 &
  pids+=($!)
  url="$(wait_line "$work/server.log" 'escuchando en wss://' 20 | grep -oE 'wss://[^ ]+')"
  export SSL_CERT_FILE="$work/server/ca.pem"
}

# Starts qd-agent with the given options, its standard input on the descriptor `agent_in`;
# output in agent.out and agent.err; sets `agent_pid` and `code` (as the box shows it). The
# command is `agent_cmd` when the caller set it (an array that execs the agent in the same
# process, such as the Windows agent under Wine), else this build's qd-agent.
start_agent() {
  mkfifo "$work/agent.in"
  exec {agent_in}<>"$work/agent.in"
  if [[ -z "${agent_cmd+set}" ]] || ((${#agent_cmd[@]} == 0)); then agent_cmd=("$bin/agent/qd-agent"); fi
  "${agent_cmd[@]}" -server "$url" "$@" <&"$agent_in" >"$work/agent.out" 2>"$work/agent.err" &
  agent_pid=$!
  pids+=($agent_pid)
  code="$(wait_line "$work/agent.out" 'Código de asistencia:' 30 |
    sed -E 's/.*Código de asistencia: *([0-9A-Za-z ]*[0-9A-Za-z]) *│.*/\1/')"
}

# Starts qd-tech join with the given options before the code, its standard input on the
# descriptor `tech_in`; output in tech.out and tech.err; sets `tech_pid`.
start_tech() {
  mkfifo "$work/tech.in"
  exec {tech_in}<>"$work/tech.in"
  "$bin/tech/qd-tech" join -server "$url" "$@" "$code" <&"$tech_in" \
    >"$work/tech.out" 2>"$work/tech.err" &
  tech_pid=$!
  pids+=($tech_pid)
}

# Answers the agent's two questions for the person: ANSWER (c or v), then no return without asking.
admit() {
  wait_line "$work/agent.out" 'Escriba su elección' 30 >/dev/null
  echo "$1" >&"$agent_in"
  wait_line "$work/agent.out" 'SIN PREGUNTARLE' 30 >/dev/null
  echo n >&"$agent_in"
}

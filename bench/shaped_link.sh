#!/bin/bash
# Video and input over a shaped link, as root, outside CI: qd-server in a namespace of its own,
# qd-agent (the 1920x1080 synthetic picture) and the console (bench/console_figures, the
# technician's library) each in another. The agent's link to the server is shaped with tc netem,
# 10 ms each way (a 20 ms round trip) at RATE (10 Mbit/s); where the kernel has no netem, the link
# is bench/wire (TUN devices in both namespaces, the same delay and rate, a 200 ms drop-tail
# queue). A ping and a bulk TCP transfer each way check the link first. Each mode runs one
# session and prints the console's figures, then the relay's CPU time per Mbit/s it forwarded:
#   relay-tls  both ends' UDP dropped by a firewall: the relay over TLS
#   relay      the same path over UDP (the console forces the relay)
#   p2p        the direct UDP path between the ends (through the server's namespace, which routes)
# With FILE_MB, after the video's window the console sends a file of that many MiB of random
# bytes to the agent, then fetches one as large from it (the person accepts both at the agent's
# console); each prints the file's Mbit/s, the share of the link the video leaves that the file
# took, and the picture's and the probe's figures during the transfer. Both files are compared
# with their originals.
#
#   [RATE=10mbit] [FILE_MB=0] bench/shaped_link.sh [BUILD_DIR] [SECONDS] [MODES]
#   (defaults build/default, 20, "relay-tls relay"; a lower RATE makes the picture outgrow the link)
set -euo pipefail

BUILD=${1:-build/default}
SECONDS_MEASURED=${2:-20}
MODES=${3:-"relay-tls relay"}
RATE=${RATE:-10mbit}  # the shaped link's rate each way
FILE_MB=${FILE_MB:-0}
AGENT=$BUILD/src/agent/qd-agent
SERVER=$BUILD/src/server/qd-server
CONSOLE=$BUILD/bench/console_figures
WIRE=$BUILD/bench/wire
for p in "$AGENT" "$SERVER" "$CONSOLE" "$WIRE"; do
  [[ -x $p ]] || { echo "missing $p (cmake --build $BUILD --target qd-agent qd-server console_figures wire)" >&2; exit 2; }
done
for tool in ping iperf3; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 2; }
done
[[ $(id -u) == 0 ]] || { echo "run as root (network namespaces)" >&2; exit 2; }

P=qdb$$                      # namespace prefix
SRV=${P}srv AG=${P}ag TE=${P}te
SRV_IP=10.77.0.1 AG_IP=10.77.0.2 SRV_IP2=10.77.1.1 TE_IP=10.77.1.2
WORK=$(mktemp -d /tmp/qd-shaped-XXXXXX)
PIDS=()
WIRE_PID=""

cleanup() {
  for pid in "${PIDS[@]}" $WIRE_PID; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in $SRV $AG $TE; do ip netns del "$ns" 2>/dev/null || true; done
  [[ -n ${KEEP:-} ]] || rm -rf "$WORK"
}
trap cleanup EXIT

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# Fails the run when the emulator has stopped, with what it said.
wire_alive() {
  [[ -z $WIRE_PID ]] || kill -0 "$WIRE_PID" 2>/dev/null && return 0
  echo "bench/wire stopped:" >&2
  cat "$WORK/wire.log" >&2
  exit 1
}

# Waits until file holds the pattern (grep -E), at most limit seconds.
wait_for() {
  local file=$1 pattern=$2 limit=$3
  for ((i = 0; i < limit * 10; i++)); do
    grep -qE "$pattern" "$file" 2>/dev/null && return 0
    wire_alive
    sleep 0.1
  done
  echo "timed out waiting for '$pattern' in $file:" >&2
  cat "$file" >&2
  # The console's side too, when the wait was on the agent's.
  if [[ $file != "$WORK/console.out" && -s $WORK/console.out ]]; then
    echo "the console's output:" >&2
    cat "$WORK/console.out" >&2
  fi
  return 1
}

# The networks: the console on a veth pair to the server's namespace, the agent on the shaped
# link (a veth pair with netem, or bench/wire's TUN devices), both with the same names.
for ns in $SRV $AG $TE; do ip netns add "$ns"; in_ns "$ns" ip link set lo up; done
ip link add ${P}t0 netns $SRV type veth peer name ${P}t1 netns $TE
SHAPE="netem delay 10ms rate $RATE"
if in_ns $AG tc qdisc add dev lo root $SHAPE 2>/dev/null; then
  in_ns $AG tc qdisc del dev lo root
  ip link add ${P}a0 netns $SRV type veth peer name ${P}a1 netns $AG
  in_ns $SRV tc qdisc add dev ${P}a0 root $SHAPE
  in_ns $AG tc qdisc add dev ${P}a1 root $SHAPE
  echo "# agent <-> server: $SHAPE each way"
else
  "$WIRE" -delay 10 -rate "$RATE" -queue 200ms $SRV ${P}a0 $AG ${P}a1 >"$WORK/wire.log" 2>&1 &
  WIRE_PID=$!
  wait_for "$WORK/wire.log" "^ready" 10
  echo "# this kernel has no netem: agent <-> server through bench/wire, each way $(sed -n 's/^ready [^:]*: //p' "$WORK/wire.log")"
fi
in_ns $SRV ip addr add $SRV_IP/24 dev ${P}a0
in_ns $SRV ip addr add $SRV_IP2/24 dev ${P}t0
in_ns $AG ip addr add $AG_IP/24 dev ${P}a1
in_ns $TE ip addr add $TE_IP/24 dev ${P}t1
for l in "$SRV ${P}a0" "$SRV ${P}t0" "$AG ${P}a1" "$TE ${P}t1"; do set -- $l; in_ns "$1" ip link set "$2" up; done
in_ns $AG ip route add default via $SRV_IP
in_ns $TE ip route add default via $SRV_IP2
in_ns $SRV sysctl -qw net.ipv4.ip_forward=1

# The link itself: the round trip of a ping (at least the 20 ms of delay, or the run stops) and
# a bulk TCP transfer each way.
in_ns $AG ping -q -c 20 -i 0.1 $SRV_IP >"$WORK/ping.out" || { cat "$WORK/ping.out" >&2; wire_alive; exit 1; }
RTT=$(sed -n 's|^rtt min/avg/max/mdev = ||p' "$WORK/ping.out")
echo "# ping agent -> server: round trip min/avg/max/mdev $RTT"
awk -v rtt="$RTT" 'BEGIN { split(rtt, f, "/"); exit !(f[1] + 0 >= 20) }' ||
  { echo "the link's round trip is under 20 ms: the delay is missing" >&2; exit 1; }
for dir in agent-to-server server-to-agent; do
  REVERSE=()
  [[ $dir == server-to-agent ]] && REVERSE=(-R)
  in_ns $SRV iperf3 -s -1 -B $SRV_IP >/dev/null 2>&1 &
  IPERF_PID=$!
  for ((i = 0; i < 50; i++)); do in_ns $SRV ss -ltn | grep -q ":5201 " && break; sleep 0.1; done
  in_ns $AG iperf3 -c $SRV_IP -t 4 "${REVERSE[@]}" >"$WORK/iperf.out" || { cat "$WORK/iperf.out" >&2; wire_alive; exit 1; }
  wait $IPERF_PID || true
  echo "# bulk TCP $dir: $(awk '/receiver$/ {print $7, $8}' "$WORK/iperf.out") received"
done
wire_alive

# A certificate for the server's address.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=qd-bench-ca \
  -keyout "$WORK/ca.key" -out "$WORK/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=$SRV_IP \
  -keyout "$WORK/srv.key" -out "$WORK/srv.csr" 2>/dev/null
printf 'subjectAltName=IP:%s\nbasicConstraints=CA:FALSE\n' $SRV_IP >"$WORK/ext"
openssl x509 -req -in "$WORK/srv.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial \
  -days 2 -extfile "$WORK/ext" -out "$WORK/srv.pem" 2>/dev/null

relay_cpu_ticks() { awk '{print $14 + $15}' /proc/"$1"/stat; }
relay_bytes() {
  in_ns $SRV curl -s http://127.0.0.1:9464/metrics | awk '$1 == "qd_relay_bytes_total" {print $2}'
}

# The files of the transfers, and the rate in kbit/s that the transfer's share is taken of.
RATE_KBIT=$(awk -v r="$RATE" 'BEGIN { n = r + 0; if (r ~ /mbit/) n *= 1000; print n }')
FILE_ARGS=() FILE_LIMIT=0
if ((FILE_MB > 0)); then
  mkdir -p "$WORK/tech" "$WORK/agent" "$WORK/fetched"
  head -c $((FILE_MB << 20)) /dev/urandom >"$WORK/tech/send.bin"
  head -c $((FILE_MB << 20)) /dev/urandom >"$WORK/agent/fetch.bin"
  FILE_ARGS=(-send "$WORK/tech/send.bin" -fetch "$WORK/agent/fetch.bin" -files "$WORK/fetched")
  # At least 1 Mbit/s, or the run stops.
  FILE_LIMIT=$((FILE_MB * 8 + 120))
fi
RECEIVED="$WORK/home/Downloads/Asistencia recibida"

# One transfer: the person accepts at the agent's console, the console prints its figures, and
# the file that arrived is compared with the one sent.
transfer() {
  local dir=$1 question=$2 sent=$3 kept=$4
  wait_for "$WORK/agent.out" "$question" 120
  echo s >&3
  # The console's figures, or its error line when the transfer did not run.
  wait_for "$WORK/console.out" "^(transfer dir=$dir |console: )" $FILE_LIMIT
  local line
  line=$(grep "^transfer dir=$dir " "$WORK/console.out" | sed 's/^transfer //') ||
    { cat "$WORK/console.out" >&2; exit 1; }
  cmp -s "$sent" "$kept" || { echo "$dir: the file kept differs from the one sent: $line" >&2; exit 1; }
  printf '%-10s %s\n' "$MODE" "$line"
  awk -v line="$line" -v idle="$IDLE_KBPS" -v rate="$RATE_KBIT" -v m="$MODE" 'BEGIN {
      n = split(line, kv, " "); for (i = 1; i <= n; i++) { split(kv[i], p, "="); f[p[1]] = p[2] }
      printf "%-10s %s: %.2f Mbit/s, %.0f %% of the %.2f Mbit/s the video leaves\n",
        m, f["dir"], f["file_mbps"], 100 * f["file_mbps"] * 1000 / (rate - idle), (rate - idle) / 1000 }'
}

printf '%-10s %s\n' mode figures
for MODE in $MODES; do
  # The firewall of the relay-tls mode: the ends' UDP is silently dropped on its way out.
  in_ns $SRV iptables -F INPUT
  in_ns $SRV iptables -F FORWARD
  if [[ $MODE == relay-tls ]]; then
    for dev in ${P}a0 ${P}t0; do
      in_ns $SRV iptables -A INPUT -i $dev -p udp -j DROP
      in_ns $SRV iptables -A FORWARD -i $dev -p udp -j DROP
    done
  fi
  # Started by ip itself (no subshell), so that $! is the program's own process.
  ip netns exec $SRV "$SERVER" -listen $SRV_IP:8443 -udp $SRV_IP:3478 -data "$WORK/data" \
    -cert "$WORK/srv.pem" -key "$WORK/srv.key" -metrics 127.0.0.1:9464 -threads 2 -drain 1s \
    2>"$WORK/server.log" &
  SERVER_PID=$!
  PIDS+=($SERVER_PID)
  wait_for "$WORK/server.log" "/metrics" 30

  rm -rf "$WORK/agent.in" "$WORK/console.out" "$RECEIVED" "$WORK/fetched/"*
  mkfifo "$WORK/agent.in"
  ip netns exec $AG env SSL_CERT_FILE="$WORK/ca.pem" XDG_CONFIG_HOME="$WORK/config" HOME="$WORK/home" \
    "$AGENT" -server wss://$SRV_IP:8443/ws -name BENCH -synthetic 1920x1080 \
    <"$WORK/agent.in" >"$WORK/agent.out" 2>"$WORK/agent.err" &
  AGENT_PID=$!
  PIDS+=($AGENT_PID)
  exec 3>"$WORK/agent.in"
  wait_for "$WORK/agent.out" "Código de asistencia:" 90
  # The code box: the label, then the code in three groups.
  CODE=$(grep "Código de asistencia:" "$WORK/agent.out" | tail -1 |
    sed -E 's/.*Código de asistencia: *//' | grep -oE '[0-9A-Za-z]+' | head -3 | tr -d '\n')

  RELAY_FLAG=()
  [[ $MODE == relay ]] && RELAY_FLAG=(-relay)
  ip netns exec $TE "$CONSOLE" -server wss://$SRV_IP:8443/ws -ca "$WORK/ca.pem" -code "$CODE" \
    -seconds "$SECONDS_MEASURED" "${RELAY_FLAG[@]}" "${FILE_ARGS[@]}" >"$WORK/console.out" 2>&1 &
  CONSOLE_PID=$!
  PIDS+=($CONSOLE_PID)
  wait_for "$WORK/agent.out" "\[c/v/N\]: " 90
  echo c >&3
  wait_for "$WORK/agent.out" "\[s/N\]: " 30
  echo n >&3
  wait_for "$WORK/console.out" "^measuring" 90
  t0=$(relay_cpu_ticks $SERVER_PID) b0=$(relay_bytes) s0=$(date +%s.%N)
  wait_for "$WORK/console.out" "^figures" $((SECONDS_MEASURED + 30))
  t1=$(relay_cpu_ticks $SERVER_PID) b1=$(relay_bytes) s1=$(date +%s.%N)
  printf '%-10s %s\n' "$MODE" "$(grep '^figures' "$WORK/console.out" | sed 's/^figures //')"
  awk -v t=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v b0="$b0" -v b1="$b1" -v s0="$s0" -v s1="$s1" \
    -v m="$MODE" 'BEGIN {
      mbit = (b1 - b0) * 8 / 1e6; secs = s1 - s0; cpu = t / hz;
      per = 0; if (mbit > 0) per = 1000 * cpu / mbit
      printf "%-10s relay: %.1f Mbit/s forwarded, CPU %.1f %% of a core, %.2f ms of CPU per Mbit\n",
        m, mbit / secs, 100 * cpu / secs, per }'
  if ((FILE_MB > 0)); then
    IDLE_KBPS=$(grep '^figures' "$WORK/console.out" | sed -E 's/.* kbps=([0-9.]+).*/\1/')
    transfer send "Aceptar\? \[s/N\]" "$WORK/tech/send.bin" "$RECEIVED/send.bin"
    transfer fetch "Enviarlo\? \[s/N\]" "$WORK/agent/fetch.bin" "$WORK/fetched/fetch.bin"
  fi

  wait "$CONSOLE_PID" || true
  echo q >&3
  exec 3>&-
  kill $AGENT_PID 2>/dev/null || true
  wait $AGENT_PID 2>/dev/null || true
  kill $SERVER_PID 2>/dev/null || true
  wait $SERVER_PID 2>/dev/null || true
  PIDS=()
  wire_alive
done

# The emulator's own counters: what it moved, dropped and how late it was.
if [[ -n $WIRE_PID ]]; then
  kill "$WIRE_PID"
  wait "$WIRE_PID" || { cat "$WORK/wire.log" >&2; exit 1; }
  WIRE_PID=""
  sed -n 's/^wire /# wire /p' "$WORK/wire.log"
fi

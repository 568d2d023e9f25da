#!/usr/bin/env bash
# Builds the fuzz preset and runs each libFuzzer target for SECONDS_PER_TARGET (60 by default)
# on a copy of its seed corpus, then prints executions per second and total executions per
# target. QD_FUZZ_DEBUG_FLAGS replaces the build's "-O2 -g -DNDEBUG" (CI builds lighter). A crash input is left in build/fuzz/crashes/<target>/: copy it into
# tests/fuzz/corpus/<target>/ once the fault is mended, so that the replay test keeps it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
targets=(protocol_message stun_binding ws_http_url ws_frames transport_sealed relay_control
  input_batch video_control unattended clip_sync video_receiver)

bash scripts/setup.sh
configure=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="${QD_FUZZ_DEBUG_FLAGS:--O2 -g -DNDEBUG}")
if command -v ccache >/dev/null 2>&1; then configure+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake --preset fuzz "${configure[@]}" >/dev/null
build_args=()
for t in "${targets[@]}"; do build_args+=(--target "fuzz_$t"); done
cmake --build build/fuzz "${build_args[@]}" -j2

work="build/fuzz/run"
summary=()
status=0
for t in "${targets[@]}"; do
  rm -rf "$work/$t"
  mkdir -p "$work/$t/corpus" "build/fuzz/crashes/$t"
  cp tests/fuzz/corpus/"$t"/* "$work/$t/corpus/"
  log="$work/$t/log"
  echo "== fuzz_$t for ${seconds} s"
  if ! build/fuzz/tests/fuzz/"fuzz_$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/crashes/$t/" "$work/$t/corpus" >"$log" 2>&1; then
    status=1
    tail -40 "$log"
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
  summary+=("$(printf '%-18s %10s execs/s %12s execs  %s' "$t" "${rate:-?}" "${execs:-?}" "$cov")")
done
echo
printf '%s\n' "${summary[@]}"
exit "$status"

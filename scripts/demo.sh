#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
agent=build/default/src/agent/qd-agent

echo "\$ $agent -version"
"$agent" -version
cat <<'TEXT'

The demo will run the whole single-machine service once the signalling server and the
technician console exist: qd-server on 127.0.0.1:8443 with its own certificate authority,
qd-agent with a synthetic 1920x1080 picture showing its support code, and qd-tech joining with
that code and receiving the screen. Until then it shows the agent's version.
TEXT

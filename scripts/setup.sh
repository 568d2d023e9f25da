#!/usr/bin/env bash
# Installs, as root on Debian 12, every package the build and the tests need.
# Idempotent: when everything is present it returns in a second without touching apt.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git ca-certificates openssl
  # libraries
  libssl-dev zlib1g-dev libturbojpeg0-dev libjpeg62-turbo-dev nlohmann-json3-dev libfmt-dev libboost-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # the fuzz preset: Debian's clang 16 (its C++23 library support builds the tree) with libFuzzer
  clang-16 libclang-rt-16-dev
  # the Windows build (mingw-w64 with posix threads, nasm for libjpeg-turbo's SIMD, dpkg-dev for
  # apt-get source) and its tests under Wine inside Xvfb
  g++-mingw-w64-x86-64-posix nasm dpkg-dev wine wine64 xvfb xauth xclip
  # Authenticode signing of the release programs
  osslsigncode
  # the X11 backends (XCB with MIT-SHM, RandR, DAMAGE, XFIXES, XTEST, XInput2) and the X tools of
  # their tests (xrandr for monitor layouts, xclip as a clipboard client written by others)
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-damage0-dev libxcb-xfixes0-dev
  libxcb-xtest0-dev libxcb-xinput-dev libx11-dev x11-xserver-utils
  # the picture comparison (bench/vnc_compare.sh): a classic remote framebuffer server and zlib
  x11vnc zlib1g-dev
  # a STUN server written by others (coturn), and network namespaces with NAT for the peer
  # link's traversal tests
  coturn iptables iproute2
  # the shaped-link bench's checks of its link: the round trip and a bulk TCP transfer
  iputils-ping iperf3
  # a web proxy written by others (HTTP CONNECT with Basic credentials) for the sessions through
  # a proxy
  tinyproxy
  # the browser of the technician's page's tests (driven headless by playwright-core)
  chromium
  # qd-server's shared state for several instances (the client library, and the server its
  # tests and benchmark start)
  libhiredis-dev redis-server
  # qd-server's metrics page checked by promtool; its Debian package's test verifies the unit
  # (systemd-analyze) and makes the user (systemd-sysusers)
  prometheus systemd
)

# Node.js runs the WebSocket server written by others in the interoperability tests; a machine
# that already has node keeps its own.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages of the tests, exactly as locked; installed again only when the lock changes.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
for dir in "$root/tests/ws/interop" "$root/tests/tech/web"; do
  stamp="$dir/node_modules/.package-lock.json"
  if [[ ! -f "$stamp" || "$dir/package-lock.json" -nt "$stamp" ]]; then
    echo "setup: npm ci in ${dir#"$root"/}" >&2
    (cd "$dir" && npm ci --no-audit --no-fund --silent)
  fi
done

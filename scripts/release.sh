#!/usr/bin/env bash
# Builds what a person downloads: the release qd-agent.exe (optimised, static, stripped, with its
# version information and application manifest) and the technician's qd-tech.exe, with the server
# URL, the built-in technician key and the version text as build settings. Prints each file's
# path and size.
#   scripts/release.sh -server wss://soporte.example/ws -tech-key HEX64 [-version 1.3.0] [-out DIR]
#     [-sign-cert CERT.pem -sign-key KEY.pem [-sign-pass-file FILE] [-sign-timestamp URL]]
# Without -server the build's default URL stays; without -tech-key the agent has no built-in key
# (the installation then needs -tecnico). The files go to DIR (default dist/). With a code-signing
# certificate and its key both programs are signed with Authenticode (scripts/sign.sh); without
# them nothing is signed.
set -euo pipefail
cd "$(dirname "$0")/.."

server=""
key=""
version=""
out="dist"
signCert=""
signKey=""
signPass=""
signTimestamp=""
usage() {
  sed -n '6,11p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while (($#)); do
  case "$1" in
    -server) server="${2:?}"; shift 2 ;;
    -tech-key) key="${2:?}"; shift 2 ;;
    -version) version="${2:?}"; shift 2 ;;
    -out) out="${2:?}"; shift 2 ;;
    -sign-cert) signCert="${2:?}"; shift 2 ;;
    -sign-key) signKey="${2:?}"; shift 2 ;;
    -sign-pass-file) signPass="${2:?}"; shift 2 ;;
    -sign-timestamp) signTimestamp="${2:?}"; shift 2 ;;
    -h | --help) usage ;;
    *) echo "unknown argument: $1" >&2; usage ;;
  esac
done

# The agent refuses a bad key only when a person tries to install; refuse it here instead.
if [[ -n "$key" && ! "$key" =~ ^[0-9a-fA-F]{64}$ ]]; then
  echo "-tech-key must be 64 hexadecimal digits (qd-tech keygen prints it)" >&2
  exit 2
fi
if [[ -n "$server" && ! "$server" =~ ^wss://[^[:space:]]+$ ]]; then
  echo "-server must be a wss:// URL" >&2
  exit 2
fi
if [[ -n "$version" && ! "$version" =~ ^[0-9]+(\.[0-9]+){0,3}([-+][0-9A-Za-z.-]+)?$ ]]; then
  echo "-version must look like 1.3.0 (up to four numbers, an optional -suffix)" >&2
  exit 2
fi

if [[ -n "$signCert" || -n "$signKey" ]] && [[ -z "$signCert" || -z "$signKey" ]]; then
  echo "-sign-cert and -sign-key go together" >&2
  exit 2
fi
sign=()
if [[ -n "$signCert" ]]; then
  sign=(-cert "$signCert" -key "$signKey")
  if [[ -n "$signPass" ]]; then sign+=(-pass-file "$signPass"); fi
  if [[ -n "$signTimestamp" ]]; then sign+=(-timestamp "$signTimestamp"); fi
fi

bash scripts/setup.sh >/dev/null
QD_WIN_DEPS="$(bash scripts/windows-deps.sh)"
export QD_WIN_DEPS

# -static as the toolchain has it, -s to strip. A setting not given goes back to the project's
# default rather than keeping an earlier release's.
settings=(-DCMAKE_BUILD_TYPE=Release -DQD_BUILD_TESTS=OFF -DQD_BUILD_BENCH=OFF
  -DQD_WIN_DEPS="$QD_WIN_DEPS" "-DCMAKE_EXE_LINKER_FLAGS=-static -s" -DQD_TECH_KEY="${key,,}")
if [[ -n "$server" ]]; then settings+=(-DQD_DEFAULT_SERVER="$server"); else settings+=(-UQD_DEFAULT_SERVER); fi
if [[ -n "$version" ]]; then settings+=(-DQD_VERSION="$version"); else settings+=(-UQD_VERSION); fi

# A tree of its own, so that the release settings never mix with the development tree's.
build=build/release
cmake --no-warn-unused-cli -S . -B "$build" -G Ninja --toolchain cmake/mingw-w64.cmake "${settings[@]}" >/dev/null
cmake --build "$build" --target qd-agent qd-tech -j "${QD_JOBS:-2}"

mkdir -p "$out"
for f in "$build/src/agent/qd-agent.exe" "$build/src/tech/qd-tech.exe"; do
  # Only the system's DLLs: any other would be missing on the person's computer.
  bash scripts/check-imports.sh "$f"
  dest="$out/$(basename "$f")"
  cp "$f" "$dest"
  if ((${#sign[@]} > 0)); then bash scripts/sign.sh "${sign[@]}" "$dest"; fi
  size=$(stat -c %s "$dest")
  awk -v f="$dest" -v s="$size" \
    'BEGIN { printf "%s  %d bytes (%.1f MB)\n", f, s, s / 1048576 }'
done

#!/usr/bin/env bash
# Builds the Debian package of qd-server: the program, its systemd unit, its user (sysusers), a
# default configuration file under /etc (a conffile: upgrades keep the operator's edits) and its
# documentation. Prints the package's path.
#   scripts/package.sh [-version 1.3.0] [-binary FILE] [-out DIR]
# Without -binary it builds qd-server optimised in build/package; the package goes to DIR
# (default dist/). The state folder /var/lib/qd-server is not part of the package, so installing,
# upgrading and removing it never touch it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

version=""
binary=""
out="$root/dist"
usage() {
  sed -n '4,5p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while (($#)); do
  case "$1" in
    -version) version="${2:?}"; shift 2 ;;
    -binary) binary="${2:?}"; shift 2 ;;
    -out) out="${2:?}"; shift 2 ;;
    -h | --help) usage ;;
    *) echo "unknown argument: $1" >&2; usage ;;
  esac
done
if [[ -z "$version" ]]; then
  version="$(sed -n 's/^set(QD_VERSION "\([^"]*\)".*/\1/p' "$root/CMakeLists.txt")"
fi
# Debian versions start with a digit and hold no blanks.
if [[ ! "$version" =~ ^[0-9][0-9A-Za-z.+~-]*$ ]]; then
  echo "-version must be a Debian version such as 1.3.0" >&2
  exit 2
fi

if [[ -z "$binary" ]]; then
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$root" -B "$root/build/package" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQD_VERSION="$version" "${launcher[@]}" >/dev/null
  cmake --build "$root/build/package" --target qd-server -j"$(nproc)" >/dev/null
  binary="$root/build/package/src/server/qd-server"
fi
[[ -x "$binary" ]] || { echo "no program at $binary" >&2; exit 1; }

arch="$(dpkg --print-architecture)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
pkg="$work/qd-server"
deb="$root/scripts/deb"
install -d "$pkg/DEBIAN" "$pkg/usr/bin" "$pkg/lib/systemd/system" "$pkg/usr/lib/sysusers.d" \
  "$pkg/etc/qd-server" "$pkg/usr/share/doc/qd-server"
install -m 0755 "$binary" "$pkg/usr/bin/qd-server"
strip --strip-unneeded "$pkg/usr/bin/qd-server"
install -m 0644 "$deb/qd-server.service" "$pkg/lib/systemd/system/qd-server.service"
install -m 0644 "$deb/qd-server.sysusers" "$pkg/usr/lib/sysusers.d/qd-server.conf"
install -m 0640 "$deb/qd-server.conf" "$pkg/etc/qd-server/qd-server.conf"
install -m 0755 "$deb/postinst" "$deb/prerm" "$deb/postrm" "$pkg/DEBIAN/"
echo "/etc/qd-server/qd-server.conf" >"$pkg/DEBIAN/conffiles"
for doc in README.md docs/protocol.md docs/scaling.md; do
  install -m 0644 "$root/$doc" "$pkg/usr/share/doc/qd-server/$(basename "$doc")"
done
cat >"$pkg/usr/share/doc/qd-server/copyright" <<'TEXT'
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: qd-server
Source: Norvik System

Files: *
Copyright: Quillon
License: proprietary
TEXT
printf 'qd-server (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- Quillon <soporte@quillon.invalid>  %s\n' \
  "$version" "$version" "$(date -R)" | gzip -9n >"$pkg/usr/share/doc/qd-server/changelog.gz"

# The shared libraries the program needs, as the packages that hold them on this system.
mkdir -p "$work/shlibs/debian"
printf 'Source: qd-server\n\nPackage: qd-server\nArchitecture: any\n' >"$work/shlibs/debian/control"
depends="$(cd "$work/shlibs" && dpkg-shlibdeps -O "$pkg/usr/bin/qd-server" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')"
[[ -n "$depends" ]] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }

cat >"$pkg/DEBIAN/control" <<TEXT
Package: qd-server
Version: $version
Architecture: $arch
Maintainer: Quillon <soporte@quillon.invalid>
Section: net
Priority: optional
Depends: $depends, adduser | systemd
Installed-Size: $(du -sk "$pkg" | cut -f1)
Description: Norvik System signalling server, relay and STUN responder
 qd-server lets the person who needs help (qd-agent) and the technician
 (qd-tech) find each other: support codes, join requests, the signalling of
 their encrypted link, a UDP relay when no direct path exists and a STUN
 responder. Runs as the systemd service qd-server under its own user, with
 Prometheus metrics, a health check, certificate reload on SIGHUP and a
 graceful stop.
TEXT

mkdir -p "$out"
file="$out/qd-server_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$file" >/dev/null
echo "$file"

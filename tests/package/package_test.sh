#!/usr/bin/env bash
# The Debian package of qd-server: built by scripts/package.sh from the tree's program, installed,
# upgraded, removed and purged with dpkg in a throw-away root (its maintainer scripts run with
# DPKG_ROOT), the unit checked by systemd-analyze verify in that root, and the installed program
# started with the shipped configuration file. Needs root (dpkg's chown); skips otherwise.
#   package_test.sh QD_SERVER_BINARY
set -euo pipefail
binary="${1:?the qd-server program}"
src="$(cd "$(dirname "$0")/../.." && pwd)"

if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: needs root (dpkg in a throw-away root changes owners)"
  exit 77
fi

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Two versions, for the upgrade.
v1="$("$src/scripts/package.sh" -binary "$binary" -version 1.0.0 -out "$work/dist")"
v2="$("$src/scripts/package.sh" -binary "$binary" -version 1.0.1 -out "$work/dist")"
[[ -f "$v1" && -f "$v2" ]] || fail "no package built"

contents="$(dpkg-deb -c "$v1")"
for f in ./usr/bin/qd-server ./lib/systemd/system/qd-server.service \
  ./usr/lib/sysusers.d/qd-server.conf ./etc/qd-server/qd-server.conf \
  ./usr/share/doc/qd-server/README.md ./usr/share/doc/qd-server/scaling.md \
  ./usr/share/doc/qd-server/copyright ./usr/share/doc/qd-server/changelog.gz; do
  grep -q " $f\$" <<<"$contents" || fail "$f missing from the package"
done
if grep -q "var/lib/qd-server" <<<"$contents"; then fail "the state folder is in the package"; fi
[[ "$(dpkg-deb -f "$v1" Depends)" == *libssl3* ]] || fail "Depends lacks libssl3"
dpkg-deb -I "$v1" conffiles | grep -qx /etc/qd-server/qd-server.conf || fail "no conffile"

root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
dpkgr() {
  dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "dpkg $*"; }
}

# Install.
dpkgr -i "$v1"
grep -q '^qd-server:x:[0-9]*:[0-9]*:.*:/var/lib/qd-server:/usr/sbin/nologin$' "$root/etc/passwd" ||
  fail "no qd-server user"
uid="$(awk -F: '$1 == "qd-server" { print $3 }' "$root/etc/passwd")"
gid="$(awk -F: '$1 == "qd-server" { print $4 }' "$root/etc/passwd")"
[[ "$(stat -c '%u %a' "$root/var/lib/qd-server")" == "$uid 700" ]] || fail "state folder owner or mode"
[[ "$(stat -c '%g %a' "$root/etc/qd-server/qd-server.conf")" == "$gid 640" ]] ||
  fail "configuration not readable by the service's group only"

# The unit, with the system's own units beside it so that its dependencies resolve.
mkdir -p "$work/units"
cp -a /lib/systemd/system/. "$work/units/"
cp -an "$work/units/." "$root/lib/systemd/system/"
mkdir -p "$root/bin" && cp /bin/kill "$root/bin/"
verify="$(systemd-analyze verify --man=no --root="$root" "$root/lib/systemd/system/qd-server.service" 2>&1)" ||
  fail "systemd-analyze verify: $verify"
[[ -z "$verify" ]] || fail "systemd-analyze verify warns: $verify"
unit="$root/lib/systemd/system/qd-server.service"
for setting in "User=qd-server" "StateDirectory=qd-server" "ProtectSystem=strict" \
  "NoNewPrivileges=yes" "CapabilityBoundingSet=CAP_NET_BIND_SERVICE" "Restart=on-failure"; do
  grep -qx "$setting" "$unit" || fail "unit lacks $setting"
done
# A faulty unit is caught the same way, so that the check above can fail.
sed 's/^NoNewPrivileges=yes$/NoNewPrivileges=maybe/' "$unit" >"$root/lib/systemd/system/qd-broken.service"
broken="$(systemd-analyze verify --man=no --root="$root" "$root/lib/systemd/system/qd-broken.service" 2>&1 || true)"
[[ "$broken" == *NoNewPrivileges* || "$broken" == *"boolean"* ]] || fail "a broken unit passed: $broken"
rm "$root/lib/systemd/system/qd-broken.service"

# The installed program starts with the shipped configuration (addresses and folder from the
# command line, which wins).
"$root/usr/bin/qd-server" -config "$root/etc/qd-server/qd-server.conf" -listen 127.0.0.1:0 \
  -udp 127.0.0.1:0 -data "$work/data" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 200); do
  grep -q "/ws" "$work/server.log" && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
grep -q "escuchando en wss://127.0.0.1:" "$work/server.log" || { cat "$work/server.log" >&2; fail "the installed program did not listen"; }
kill -TERM "$server_pid"
wait "$server_pid" || fail "the installed program did not stop cleanly"
server_pid=""

# Upgrade with state and an edited configuration: both stay.
echo "state" >"$root/var/lib/qd-server/ca.pem"
echo "# edited" >>"$root/etc/qd-server/qd-server.conf"
dpkgr --force-confold -i "$v2"
[[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version}' qd-server)" == 1.0.1 ]] || fail "not upgraded"
grep -qx "state" "$root/var/lib/qd-server/ca.pem" || fail "upgrade touched the state folder"
grep -qx "# edited" "$root/etc/qd-server/qd-server.conf" || fail "upgrade lost the operator's edit"

# Removal keeps configuration and state; purge drops the configuration, never the state.
dpkgr -r qd-server
[[ ! -e "$root/usr/bin/qd-server" ]] || fail "program left after removal"
grep -qx "state" "$root/var/lib/qd-server/ca.pem" || fail "removal touched the state folder"
[[ -f "$root/etc/qd-server/qd-server.conf" ]] || fail "removal dropped the configuration"
dpkgr -P qd-server
[[ ! -e "$root/etc/qd-server/qd-server.conf" ]] || fail "purge left the configuration"
grep -qx "state" "$root/var/lib/qd-server/ca.pem" || fail "purge touched the state folder"
echo "PASS"

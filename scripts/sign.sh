#!/usr/bin/env bash
# Signs a Windows program with Authenticode (osslsigncode) and verifies the signature back:
# SHA-256, the program's name as the description, and a time stamp when a time-stamp server is
# given (a signature without one stops being valid when the certificate expires).
#   scripts/sign.sh -cert CERT.pem -key KEY.pem [-pass-file FILE] [-timestamp URL] [-cafile CA.pem] FILE.exe
# The file is replaced by its signed form only when signing and verifying both succeed. -cafile
# names the roots the verification trusts (the signing certificate's own chain by default).
set -euo pipefail

cert=""
key=""
passFile=""
timestamp=""
cafile=""
usage() {
  sed -n '5,7p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while (($# > 1)); do
  case "$1" in
    -cert) cert="${2:?}"; shift 2 ;;
    -key) key="${2:?}"; shift 2 ;;
    -pass-file) passFile="${2:?}"; shift 2 ;;
    -timestamp) timestamp="${2:?}"; shift 2 ;;
    -cafile) cafile="${2:?}"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; usage ;;
  esac
done
(($# == 1)) || usage
file="$1"
[[ -n "$cert" && -n "$key" ]] || { echo "-cert and -key are both needed" >&2; exit 2; }
for f in "$cert" "$key" "$file"; do
  [[ -r "$f" ]] || { echo "cannot read $f" >&2; exit 2; }
done

signed="$(mktemp "${file}.signed.XXXXXX")"
trap 'rm -f "$signed"' EXIT
args=(sign -certs "$cert" -key "$key" -h sha256 -n "Asistel Norvik System" -in "$file" -out "$signed")
if [[ -n "$passFile" ]]; then args+=(-readpass "$passFile"); fi
if [[ -n "$timestamp" ]]; then args+=(-ts "$timestamp"); fi
rm -f "$signed"
osslsigncode "${args[@]}" >/dev/null

verify=(verify -in "$signed" -CAfile "${cafile:-$cert}")
if ! out="$(osslsigncode "${verify[@]}" 2>&1)"; then
  echo "$out" >&2
  echo "the signature of $file does not verify; the file is left unsigned" >&2
  exit 1
fi
mv -f "$signed" "$file"
trap - EXIT
echo "signed $file"

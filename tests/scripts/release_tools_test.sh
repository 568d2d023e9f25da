#!/usr/bin/env bash
# The release's checks of its Windows programs, on small programs built here with mingw-w64: the
# import check passes a program that imports system DLLs only and refuses one that needs any
# other DLL; the signing step signs with a code-signing certificate made here and the signature
# verifies back, while a changed file, another authority or a missing key do not pass.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
fail() { echo "FAIL: $*" >&2; exit 1; }

cc=x86_64-w64-mingw32-gcc-posix
printf 'int main(void) { return 0; }\n' >plain.c
printf '__declspec(dllexport) int helper(void) { return 1; }\n' >helper.c
printf '__declspec(dllimport) int helper(void);\nint main(void) { return helper(); }\n' >uses.c
$cc -O1 -static -o plain.exe plain.c
$cc -shared -o helper.dll helper.c -Wl,--out-implib,libhelper.a
$cc -O1 -o uses.exe uses.c -L. -lhelper

# Imports.
bash "$repo/scripts/check-imports.sh" plain.exe || fail "a program with system imports only was refused"
if out="$(bash "$repo/scripts/check-imports.sh" plain.exe uses.exe 2>&1)"; then
  fail "a program that needs helper.dll passed"
fi
grep -q "uses.exe imports helper.dll" <<<"$out" || fail "the refusal does not name the DLL: $out"
if bash "$repo/scripts/check-imports.sh" plain.c 2>/dev/null; then fail "a text file passed"; fi

# A code-signing certificate and key, and another authority.
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 \
  -subj "/CN=Quillon prueba/O=Quillon" -addext "extendedKeyUsage=codeSigning" \
  -addext "keyUsage=digitalSignature" 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout other-key.pem -out other.pem -days 2 \
  -subj "/CN=Otra" 2>/dev/null

cp plain.exe signed.exe
bash "$repo/scripts/sign.sh" -cert cert.pem -key key.pem signed.exe >/dev/null ||
  fail "signing failed"
cmp -s plain.exe signed.exe && fail "the file was not changed"
osslsigncode verify -in signed.exe -CAfile cert.pem >/dev/null 2>&1 || fail "the signature does not verify"
osslsigncode extract-signature -in signed.exe -out sig.der >/dev/null 2>&1 || fail "no signature block"
if osslsigncode verify -in signed.exe -CAfile other.pem >/dev/null 2>&1; then
  fail "the signature verifies with another authority"
fi
if osslsigncode verify -in plain.exe -CAfile cert.pem >/dev/null 2>&1; then
  fail "an unsigned file verifies"
fi
# One byte of the program changed after signing.
cp signed.exe changed.exe
printf '\x01' | dd of=changed.exe bs=1 seek=1024 conv=notrunc status=none
if osslsigncode verify -in changed.exe -CAfile cert.pem >/dev/null 2>&1; then
  fail "a changed program still verifies"
fi

# Verification against roots that do not hold the signer leaves the file as it was.
cp plain.exe kept.exe
if bash "$repo/scripts/sign.sh" -cert cert.pem -key key.pem -cafile other.pem kept.exe 2>/dev/null; then
  fail "signing reported success with a signature that does not verify"
fi
cmp -s plain.exe kept.exe || fail "the file was changed although its signature did not verify"
ls kept.exe.signed.* >/dev/null 2>&1 && fail "a half-made file was left behind"
# A key that is not the certificate's.
cp plain.exe wrongkey.exe
if bash "$repo/scripts/sign.sh" -cert cert.pem -key other-key.pem wrongkey.exe 2>/dev/null; then
  fail "signing with another key succeeded"
fi
cmp -s plain.exe wrongkey.exe || fail "the file was changed by a failed signing"
if bash "$repo/scripts/sign.sh" -cert cert.pem wrongkey.exe 2>/dev/null; then
  fail "signing without a key succeeded"
fi
echo "release tools: ok"

#!/usr/bin/env bash
# Builds the Windows x86-64 libraries of the agent (libjpeg-turbo with SIMD and OpenSSL 3 as static
# libraries from Debian's source packages, GoogleTest from /usr/src/googletest, fmt and
# nlohmann-json headers) into a prefix cached outside the clone, keyed on the package versions,
# this script and the toolchain file. Prints the prefix; a second run returns in about a second.
#   QD_WIN_DEPS_CACHE  cache folder (default ~/.cache/qd/windows-deps); "current" links the prefix
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
toolchain="$repo/cmake/mingw-w64.cmake"
cache="${QD_WIN_DEPS_CACHE:-$HOME/.cache/qd/windows-deps}"
jobs="${QD_JOBS:-2}"

say() { echo "windows-deps: $*" >&2; }

# The folders OpenSSL reads by default on Windows (its configuration is never loaded; engines
# and modules are not used): under Program Files, where only administrators may write.
ssl_win_prefix="C:/Program Files/qd/openssl"

# Whether the folders baked into a built libcrypto.a are the Windows ones (a Linux path there
# would name a drive-relative folder on Windows).
check_ssl_dirs() {
  local lib="$1" want label got ok=0
  for label in OPENSSLDIR ENGINESDIR MODULESDIR; do
    case "$label" in
      OPENSSLDIR) want="$ssl_win_prefix/ssl" ;;
      ENGINESDIR) want="$ssl_win_prefix/lib/engines-3" ;;
      MODULESDIR) want="$ssl_win_prefix/lib/ossl-modules" ;;
    esac
    got="$(strings "$lib" | sed -n "s/^$label: \"\(.*\)\"\$/\1/p" | sort -u)"
    if [[ "$got" != "$want" ]]; then
      say "$lib: $label is \"$got\", want \"$want\""
      ok=1
    fi
  done
  return $ok
}

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

# apt-get source needs a deb-src entry; a fresh machine has none.
if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  say "adding deb-src entries"
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $SUDO tee /etc/apt/sources.list.d/deb-src.sources >/dev/null
  else
    sed -nE 's/^deb (.*)/deb-src \1/p' /etc/apt/sources.list |
      $SUDO tee /etc/apt/sources.list.d/deb-src.list >/dev/null
  fi
  $SUDO apt-get update -qq
fi

# The source versions to try, best first: the installed Linux package's (both trees then use the
# same library code), then the others the archive lists, newest first. A mirror may list a version
# it no longer serves, so the build takes the first that downloads.
src_candidates() {
  local pkg="$1" src want
  src="$(dpkg-query -W -f='${source:Package}' "$pkg")"
  want="$(dpkg-query -W -f='${source:Version}' "$pkg")"
  apt-cache showsrc --only-source "$src" 2>/dev/null | sed -n 's/^Version: //p' |
    sort -u | sort -rV | awk -v w="$want" -v s="$src" '
      $0 == w { print s "=" $0; next } { rest[n++] = s "=" $0 }
      END { for (i = 0; i < n; i++) print rest[i] }'
}

# The key covers what the prefix is built from; the versions tried are a function of the lists.
compute_key() {
  openssl_srcs="$(src_candidates libssl-dev)"
  jpeg_srcs="$(src_candidates libturbojpeg0-dev)"
  key="$(
    {
      cat "$0" "$toolchain"
      echo "$openssl_srcs" "$jpeg_srcs"
      dpkg-query -W -f='${Package}=${Version}\n' googletest libfmt-dev nlohmann-json3-dev nasm \
        g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
    } | sha256sum | cut -c1-16
  )"
  prefix="$cache/$key"
}

# Downloads and unpacks the first candidate that the mirror serves; prints its name.
fetch_source() {
  local c
  for c in "$@"; do
    if (cd "$work" && apt-get source -qq "$c" >/dev/null 2>&1); then
      echo "$c"
      return 0
    fi
  done
  return 1
}

compute_key
if [[ -f "$prefix/.complete" ]]; then
  ln -sfn "$key" "$cache/current"
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
work="$cache/build-$key.$$"
stage="$cache/$key.tmp.$$"
cleanup() { rm -rf "$work" "$stage"; }
trap cleanup EXIT
rm -rf "$work" "$stage"
mkdir -p "$work" "$stage"

fetch_both() {
  openssl_src="$(fetch_source $openssl_srcs)" && jpeg_src="$(fetch_source $jpeg_srcs)"
}
if ! fetch_both; then
  # The package lists are older than the mirror: read them again.
  $SUDO apt-get update -qq
  compute_key
  fetch_both || { say "cannot download the sources of OpenSSL or libjpeg-turbo"; exit 1; }
fi
say "sources: $openssl_src $jpeg_src"

start=$SECONDS
say "building libjpeg-turbo"
jpeg_dir="$(find "$work" -maxdepth 1 -type d -name 'libjpeg-turbo-*' | head -1)"
cmake -S "$jpeg_dir" -B "$work/jpeg-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DQD_WIN_DEPS="$stage" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
  -DCMAKE_INSTALL_LIBDIR="$stage/lib" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON \
  -DREQUIRE_SIMD=ON >"$work/jpeg.log" 2>&1 || { tail -30 "$work/jpeg.log" >&2; exit 1; }
cmake --build "$work/jpeg-build" -j "$jobs" >>"$work/jpeg.log" 2>&1 || { tail -30 "$work/jpeg.log" >&2; exit 1; }
cmake --install "$work/jpeg-build" >>"$work/jpeg.log" 2>&1
say "libjpeg-turbo: $((SECONDS - start)) s"

start=$SECONDS
say "building OpenSSL"
ssl_dir="$(find "$work" -maxdepth 1 -type d -name 'openssl-*' | head -1)"
mkdir -p "$work/ssl-build"
(
  cd "$work/ssl-build"
  # The library keeps its configuration, engine and module folders as built-in defaults. Built
  # for the cache's Linux path they would be folders on the current drive, which any user may
  # create on Windows: configure for a folder under Program Files (writable by administrators
  # only), install into a staging root, and copy the headers and libraries into the prefix.
  "$ssl_dir/Configure" mingw64 no-shared no-tests --cross-compile-prefix=x86_64-w64-mingw32- \
    CC=gcc-posix --prefix="$ssl_win_prefix" --libdir=lib
  make -j "$jobs" build_libs
  # DESTDIR is prepended as it is: the slash keeps the drive letter a folder of its own.
  make install_dev DESTDIR="$work/ssl-root/"
) >"$work/ssl.log" 2>&1 || { tail -30 "$work/ssl.log" >&2; exit 1; }
ssl_root="$work/ssl-root/$ssl_win_prefix"
mkdir -p "$stage/include" "$stage/lib"
cp -r "$ssl_root/include/openssl" "$stage/include/"
cp "$ssl_root/lib/libcrypto.a" "$ssl_root/lib/libssl.a" "$stage/lib/"
check_ssl_dirs "$stage/lib/libcrypto.a" || exit 1
say "OpenSSL: $((SECONDS - start)) s"

start=$SECONDS
say "building GoogleTest"
cmake -S /usr/src/googletest -B "$work/gtest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DQD_WIN_DEPS="$stage" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
  -DCMAKE_INSTALL_LIBDIR=lib >"$work/gtest.log" 2>&1 || { tail -30 "$work/gtest.log" >&2; exit 1; }
cmake --build "$work/gtest-build" -j "$jobs" >>"$work/gtest.log" 2>&1 || { tail -30 "$work/gtest.log" >&2; exit 1; }
cmake --install "$work/gtest-build" >>"$work/gtest.log" 2>&1
say "GoogleTest: $((SECONDS - start)) s"

[[ -f "$stage/lib/libturbojpeg.a" && -f "$stage/lib/libssl.a" && -f "$stage/lib/libgtest.a" ]] || {
  say "a library is missing from $stage/lib"
  exit 1
}

# Header-only on Windows: fmt (with FMT_HEADER_ONLY) and nlohmann-json.
mkdir -p "$stage/include"
cp -r /usr/include/fmt /usr/include/nlohmann "$stage/include/"
echo "$openssl_src $jpeg_src" >"$stage/SOURCES"

touch "$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
ln -sfn "$key" "$cache/current"
# Prefixes of other versions or script revisions, unused for a week, go.
find "$cache" -mindepth 1 -maxdepth 1 -type d -regextype egrep -regex '.*/[0-9a-f]{16}' \
  ! -name "$key" -mtime +7 -exec rm -rf {} +
echo "$prefix"

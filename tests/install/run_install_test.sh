#!/usr/bin/env bash
# run_install_test.sh BUILD_DIR CONSUMER_DIR C_COMPILER
set -euo pipefail
build=$1 consumer=$2 cc=$3
# shellcheck source-path=SCRIPTDIR source=../support/script_support.sh
. "$(dirname "$0")/../support/script_support.sh"
scratch dq4410-install

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }

# Everything in its usual place; the library carries its SONAME.
lib=$(find "$prefix" -name 'libDQ4410_64.so.1.*' -type f)
[ -n "$lib" ] || fail "no versioned library installed"
libdir=$(dirname "$lib")
[ -L "$libdir/libDQ4410_64.so.1" ] && [ -L "$libdir/libDQ4410_64.so" ] || fail "library links missing"
readelf -d "$lib" | grep -q 'SONAME.*\[libDQ4410_64.so.1\]' || fail "SONAME is not libDQ4410_64.so.1"
for f in include/dq4410.h bin/dq4410-simd bin/dq4410-simctl; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
[ -f "$libdir/pkgconfig/dq4410.pc" ] || fail "dq4410.pc not installed"
[ -f "$libdir/cmake/DQ4410/DQ4410Config.cmake" ] || fail "CMake package not installed"
for f in lib/udev/rules.d/60-dq4410.rules sbin/dq4410-udev-rules share/man/man1/dq4410-simd.1.gz \
  lib/python3/dist-packages/dq4410/__init__.py; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
if [ -f "$build/bin/dq4410" ]; then [ -x "$prefix/bin/dq4410" ] || fail "dq4410 not installed"; fi
if [ -f "$build/bin/Morvik" ]; then [ -x "$prefix/bin/Morvik" ] || fail "Morvik not installed"; fi

# A private simulator, from the prefix, with 2.5 V on channel 0.
start_sim "$prefix/bin" simulator

check_run() {  # name program
  local out
  out=$("$2") || fail "$1: the consumer failed"
  [ "$out" = "1 scan, 2.50 V" ] || fail "$1: printed '$out'"
  echo "$1: $out"
}

# Through pkg-config (the .pc file is relocatable: the prefix moved here).
export PKG_CONFIG_PATH=$libdir/pkgconfig
pkg-config --exists dq4410 || fail "pkg-config does not find dq4410"
[ "$(pkg-config --modversion dq4410)" = "1.0.0" ] || fail "pkg-config version"
# shellcheck disable=SC2046
"$cc" -o "$work/consumer_pc" "$consumer/consumer.c" $(pkg-config --cflags --libs dq4410) \
  -Wl,-rpath,"$(pkg-config --variable=libdir dq4410)" || fail "build through pkg-config"
check_run pkg-config "$work/consumer_pc"

# Through find_package(DQ4410).
cmake -S "$consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "configure with find_package"; }
cmake --build "$work/cmake-build" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "build with find_package"; }
check_run find_package "$work/cmake-build/consumer"

# The installed tool finds the installed library on its own.
if [ -x "$prefix/bin/dq4410" ]; then
  env -u DQ4410_LIBRARY -u LD_LIBRARY_PATH "$prefix/bin/dq4410" list >"$work/list.txt" || fail "installed dq4410 list"
  grep -q '^0 ' "$work/list.txt" || { cat "$work/list.txt"; fail "installed dq4410 does not list card 0"; }
fi
# The installed Morvik finds the installed library (it is not beside it).
if [ -x "$prefix/bin/Morvik" ]; then
  env -u DQ4410_LIBRARY QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$work/config" \
    "$prefix/bin/Morvik" --screenshot "$work/morvik.png" >"$work/morvik.log" 2>&1 \
    || { cat "$work/morvik.log"; fail "installed Morvik did not start"; }
  [ -s "$work/morvik.png" ] || fail "installed Morvik drew no window"
fi
echo "install test passed"

#!/usr/bin/env bash
# run_package_test.sh SOURCE_DIR BUILD_DIR
# Makes the Debian packages with `./dev package` into BUILD_DIR-packages (kept
# between runs, so the next run only rebuilds what changed), then:
#   - lintian: no error, and no warning that docs/testing.md's table of lintian
#     warnings does not list;
#   - each package holds what it should, and nothing built for tests;
#   - the packages unpacked into a scratch root: the programs and the Python
#     package run from there against the unpacked simulator.
set -euo pipefail
src=$1 build=$2
pkgdir=${build}-packages
# shellcheck source-path=SCRIPTDIR source=../support/script_support.sh
. "$(dirname "$0")/../support/script_support.sh"
scratch dq4410-packages
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

# The packages are built with this build's choice of warnings-as-errors and
# Morvik; ccache (as ./dev sets it up) serves the compiles this build made.
args="-DDQ4410_WERROR=$(cache DQ4410_WERROR) -DDQ4410_BUILD_APP=$(cache DQ4410_BUILD_APP)"
if ! env DQ4410_SKIP_INSTALL=1 BUILD_DIR="$pkgdir" DQ4410_CMAKE_ARGS="$args" \
    "$src/dev" package >"$work/package.log" 2>&1; then
  tail -n 60 "$work/package.log"
  fail "./dev package"
fi
mapfile -t debs < <(ls "$pkgdir"/*.deb)
mapfile -t ddebs < <(ls "$pkgdir"/*.ddeb 2>/dev/null || true)
echo "packages: $(cd "$pkgdir" && echo *.deb *.ddeb)"

# ---- lintian ----------------------------------------------------------------
lintian --tag-display-limit 0 --display-level '>=warning' "${debs[@]}" "${ddebs[@]}" \
  >"$work/lintian.txt" 2>"$work/lintian.err" || true
cat "$work/lintian.txt"
grep -v '^warning: running with root privileges' "$work/lintian.err" >&2 || true
grep -q '^E: ' "$work/lintian.txt" && fail "lintian reports errors"
# Warnings must be explained: docs/testing.md lists each tag it accepts as
# | `tag` | in its table of lintian warnings.
while read -r tag; do
  grep -q "^| \`$tag\` |" "$src/docs/testing.md" || fail "lintian warning $tag is not explained in docs/testing.md"
done < <(sed -n 's/^W: [^:]*: \([a-z0-9+.-]*\).*/\1/p' "$work/lintian.txt" | sort -u)

# ---- what each package holds ------------------------------------------------
deb_of() { ls "$pkgdir/$1"_*.deb 2>/dev/null | sed -n 1p; }
contents() { dpkg-deb --fsys-tarfile "$(deb_of "$1")" | tar -t | sed 's|^\./|/|'; }
holds() {  # package path...
  local pkg=$1 list
  shift
  list=$(contents "$pkg")
  for path in "$@"; do
    grep -qx -- "$path" <<<"$list" || fail "$pkg does not hold $path"
  done
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=/usr/lib/$multiarch
for p in libdq4410-64-1 libdq4410-dev dq4410-tools python3-dq4410; do
  [ -n "$(deb_of $p)" ] || fail "no package $p"
done
holds libdq4410-64-1 "$lib/libDQ4410_64.so.1" "$lib/libDQ4410_64.so.1.0.0"
holds libdq4410-dev /usr/include/dq4410.h "$lib/libDQ4410_64.so" "$lib/pkgconfig/dq4410.pc" \
  "$lib/cmake/DQ4410/DQ4410Config.cmake" /usr/bin/dq4410-usbsim /usr/share/man/man1/dq4410-usbsim.1.gz
holds dq4410-tools /usr/bin/dq4410 /usr/bin/dq4410-simd /usr/bin/dq4410-simctl \
  /usr/sbin/dq4410-udev-rules /usr/lib/udev/rules.d/60-dq4410.rules \
  /usr/share/man/man1/dq4410.1.gz /usr/share/man/man1/dq4410-simd.1.gz \
  /usr/share/man/man1/dq4410-simctl.1.gz /usr/share/man/man8/dq4410-udev-rules.8.gz
holds python3-dq4410 /usr/lib/python3/dist-packages/dq4410/__init__.py
if [ "$(cache DQ4410_BUILD_APP)" = ON ]; then
  holds morvik /usr/bin/Morvik /usr/share/man/man1/Morvik.1.gz
  contents dq4410-tools | grep -q Morvik && fail "Morvik is in dq4410-tools"
fi
[ "$(dpkg-deb -f "$(deb_of python3-dq4410)" Architecture)" = all ] || fail "python3-dq4410 is not Architecture: all"
for p in libdq4410-64-1 libdq4410-dev dq4410-tools; do
  ls "$pkgdir/$p-dbgsym"_*.ddeb >/dev/null 2>&1 || fail "no debugging symbols package for $p"
done
# Test and benchmark programs are not even built.
[ -z "$(find "$pkgdir/bin" \( -name 'test_*' -o -name 'bench_*' \) -print -quit)" ] || fail "./dev package built tests"
for deb in "${debs[@]}"; do
  dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -E '/(test|bench)_[^/]*$' && fail "$deb holds a test program"
done
# The library: shlibs for the packages built on it, ldconfig by trigger only.
libdeb=$(deb_of libdq4410-64-1)
dpkg-deb -I "$libdeb" shlibs | grep -qx "libDQ4410_64 1 libdq4410-64-1 (>= 1.0.0)" || fail "library shlibs"
dpkg-deb -I "$libdeb" triggers | grep -qx "activate-noawait ldconfig" || fail "library ldconfig trigger"
for script in postinst postrm; do
  dpkg-deb -I "$libdeb" "$script" >/dev/null 2>&1 && fail "library package has a $script"
done
# What each package needs and what only helps: the -dev package needs the
# library alone (dq4410-usbsim's simulator and umockdev are recommended);
# Morvik's Chinese Qt dialogs come with qt6-translations-l10n.
field() { dpkg-deb -f "$(deb_of "$1")" "$2"; }
version=$(field libdq4410-64-1 Version)
# (dpkg-shlibdeps adds the libraries dq4410-usbsim links, libumockdev0 among them.)
devdeps=$(field libdq4410-dev Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
grep -qx libdq4410-64-1 <<<"$devdeps" || fail "libdq4410-dev does not depend on the library"
grep -qxE 'umockdev|dq4410-tools' <<<"$devdeps" &&
  fail "libdq4410-dev depends on what only dq4410-usbsim runs: $(field libdq4410-dev Depends)"
for p in "dq4410-tools (= $version)" umockdev; do
  grep -qF "$p" <<<"$(field libdq4410-dev Recommends)" || fail "libdq4410-dev does not recommend $p"
done
if [ -n "$(deb_of morvik)" ]; then
  grep -qw qt6-translations-l10n <<<"$(field morvik Recommends)" || fail "morvik does not recommend qt6-translations-l10n"
fi
# The card service's user: made at install from the sysusers file by the
# tools package's postinst (systemd-sysusers, else adduser).
toolsdeb=$(deb_of dq4410-tools)
if contents dq4410-tools | grep -qx /usr/lib/sysusers.d/dq4410.conf; then
  dpkg-deb -I "$toolsdeb" postinst >"$work/tools.postinst" 2>/dev/null || fail "dq4410-tools has no postinst"
  grep -q 'systemd-sysusers .*dq4410.conf' "$work/tools.postinst" || fail "the postinst does not apply dq4410.conf"
  [ "$(dpkg-deb --ctrl-tarfile "$toolsdeb" | tar -tv ./postinst | cut -c1-10)" = "-rwxr-xr-x" ] ||
    fail "the postinst is not executable"
  grep -qE '(^|, )adduser(,|$)' <<<"$(field dq4410-tools Depends)" ||
    fail "dq4410-tools does not depend on what its postinst runs"
  # Run as dpkg runs it on a system being installed into a root of its own.
  sysroot=$work/sysroot
  dpkg-deb -x "$toolsdeb" "$sysroot"
  mkdir -p "$sysroot/etc"
  if command -v systemd-sysusers >/dev/null; then
    DPKG_ROOT=$sysroot sh "$work/tools.postinst" configure >"$work/postinst.log" 2>&1 ||
      { cat "$work/postinst.log"; fail "the postinst failed"; }
    grep -q '^dq4410:x:[0-9]*:[0-9]*:DQ4410 card service:/nonexistent:/usr/sbin/nologin$' "$sysroot/etc/passwd" ||
      fail "no user dq4410 after the postinst: $(cat "$sysroot/etc/passwd" 2>/dev/null)"
    grep -q '^dq4410:x:[0-9]*:' "$sysroot/etc/group" || fail "no group dq4410 after the postinst"
    # Again (an upgrade): the same user, no second one.
    DPKG_ROOT=$sysroot sh "$work/tools.postinst" configure "$version" >/dev/null 2>&1 || fail "the postinst failed again"
    [ "$(grep -c '^dq4410:' "$sysroot/etc/passwd")" = 1 ] || fail "the postinst made the user twice"
  fi
fi

# Every package names its own purpose: no two share a synopsis.
for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Description | sed -n 1p; done | sort | uniq -d >"$work/dup"
[ -s "$work/dup" ] && fail "packages share the synopsis $(cat "$work/dup")"

# ---- unpacked into a scratch root -----------------------------------------------
root=$work/root
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
export LD_LIBRARY_PATH=$root$lib
# The udev rule matches no device until IDs are configured.
grep -v '^#' "$root/usr/lib/udev/rules.d/60-dq4410.rules" | grep -q . && fail "the udev rule matches devices with no IDs configured"
rule=$work/rules/60-dq4410.rules
printf '# the lab cards\n1209:1 # first\nABCD:0042, nonsense\n1209:0001\n' >"$work/usb-ids"
"$root/usr/sbin/dq4410-udev-rules" --ids-file "$work/usb-ids" --output "$rule" --no-reload \
  >"$work/udev.out" 2>"$work/udev.err" || fail "dq4410-udev-rules"
[ "$(grep -c 'TAG+="uaccess"' "$rule")" = 2 ] || { cat "$rule"; fail "udev rule: want one line per distinct ID"; }
grep -q 'ATTR{idVendor}=="1209", ATTR{idProduct}=="0001"' "$rule" || fail "udev rule: 1209:0001"
grep -q 'ATTR{idVendor}=="abcd", ATTR{idProduct}=="0042"' "$rule" || fail "udev rule: abcd:0042"
grep -q "ignoring 'nonsense'" "$work/udev.err" || fail "dq4410-udev-rules does not name the bad entry"
status=0
"$root/usr/sbin/dq4410-udev-rules" --output "$rule" --no-reload zzzz:1 2>/dev/null || status=$?
[ "$status" = 2 ] || fail "dq4410-udev-rules without a valid ID: exit $status, want 2"

start_sim "$root/usr/bin" "unpacked simulator"
env -u DQ4410_LIBRARY "$root/usr/bin/dq4410" list | grep -q '^0 ' || fail "unpacked dq4410 does not list card 0"
out=$(env -u DQ4410_LIBRARY PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -c '
import dq4410, sys
print(dq4410.__file__.startswith(sys.argv[1]), dq4410.device_count())' "$root") || fail "unpacked Python package"
[ "$out" = "True 1" ] || fail "unpacked Python package: '$out'"
echo "package test passed"

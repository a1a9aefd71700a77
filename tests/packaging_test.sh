#!/usr/bin/env bash
# Installation and the Debian packages: install into a DESTDIR and run the
# installed ZR4_DIDO -h (the usage screen touches no port); build the
# packages (libzr4dido1, libzr4dido-dev, zr4-dido) with cpack and check
# their contents, control fields, dependencies and lintian; check the man
# pages with groff and what the bash completion offers.
#
#   tests/packaging_test.sh BUILD_DIR SOURCE_DIR VERSION
source "$(dirname "$0")/support/script_setup.sh"
version=${3:?the project version}

echo "-- install into a DESTDIR"
DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
root=$work/root/usr
multiarch=lib/$(gcc -print-multiarch)
for f in sbin/ZR4_DIDO bin/vboard share/man/man8/ZR4_DIDO.8.gz share/man/man1/vboard.1.gz \
         share/man/man3/zr4dido.3.gz share/bash-completion/completions/ZR4_DIDO share/bash-completion/completions/vboard \
         share/doc/zr4-dido/README.md share/doc/zr4-dido/docs/utility.md share/doc/zr4-dido/docs/panel.png \
         share/doc/zr4-dido/copyright share/doc/zr4-dido/changelog.gz \
         include/zr4dido.h "$multiarch/libzr4dido.so.1.0.0" "$multiarch/libzr4dido.a" \
         "$multiarch/pkgconfig/zr4dido.pc" "$multiarch/cmake/zr4dido/zr4didoConfig.cmake"; do
    [ -f "$root/$f" ] || fail "not installed: /usr/$f"
done
status=0
out=$("$root/sbin/ZR4_DIDO" -h) || status=$?
[ "$status" -eq 99 ] || fail "installed ZR4_DIDO -h ended with $status, not 99"
[ "$(printf '%s\n' "$out" | sed -n 3p)" = " ZR4 DIDO Utility V$version" ] || fail "banner: $out"
out=$("$root/bin/vboard" --version)
[ "$out" = "vboard (ZR4_DIDO) $version" ] || fail "installed vboard --version: $out"

echo "-- man pages"
# As installed: the version comes from the project, and groff has nothing to
# say about them.
for page in share/man/man8/ZR4_DIDO.8.gz share/man/man1/vboard.1.gz share/man/man3/zr4dido.3.gz; do
    header=$(zcat "$root/$page" | head -1)
    case $header in
        *" $version\""*) ;;
        *) fail "$page does not carry version $version: $header" ;;
    esac
    if command -v groff >/dev/null; then
        warnings=$(zcat "$root/$page" | groff -man -ww -z 2>&1)
        [ -z "$warnings" ] || fail "groff on $page: $warnings"
    elif [ "${CI:-}" = true ]; then
        fail "groff is not installed"
    fi
done

echo "-- bash completion"
complete_line() {
    bash --norc --noprofile -c '
        source "$1"; shift
        COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        "_$1"; echo "${COMPREPLY[*]}"' _ "$root/share/bash-completion/completions/$1" "$@"
}
check_completion() {
    local expected=$1; shift
    local got
    got=$(complete_line "$@")
    [ "$got" = "$expected" ] || fail "completion of '$*': '$got', expected '$expected'"
}
check_completion "in out" ZR4_DIDO -set 04 ""
check_completion "-h -? -get -set -all" ZR4_DIDO ""
check_completion "01 02 03 04 11 12 13 14" ZR4_DIDO -get ""
check_completion "11 12 13 14" ZR4_DIDO -set 1
check_completion "0 1" ZR4_DIDO -set 12 out ""
check_completion "" ZR4_DIDO -set 12 in ""
check_completion "" ZR4_DIDO -te
check_completion "--state --set --show" vboard --s
check_completion "2e 4e" vboard --absent ""
check_completion "all" vboard --refuse-ioperm a
check_completion "11= 12= 13= 14=" vboard --pin 1
check_completion "12=in:0 12=in:1 12=out:0 12=out:1 12=0 12=1" vboard --pin 12=
check_completion "12=out:0 12=out:1" vboard --pin 12=o
check_completion "" vboard --set ""
check_completion "$root/share/doc/zr4-dido/README.md" vboard -- prog "$root/share/doc/zr4-dido/READ"

echo "-- Debian packages"
(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null 2>&1) || fail "cpack failed"
packages=$(cd "$work/package" && ls ./*.deb | sed 's|^\./||' | tr '\n' ' ')
[ "$packages" = "libzr4dido-dev_1.00_amd64.deb libzr4dido1_1.00_amd64.deb python3-zr4dido_1.00_all.deb zr4-dido-mqtt_1.00_amd64.deb zr4-dido-web_1.00_amd64.deb zr4-dido_1.00_amd64.deb zr4-didod_1.00_amd64.deb " ] ||
    fail "packages: $packages"
check_package() {
    local name=$1 section=$2 depends=$3; shift 3
    local deb=$work/package/${name}_1.00_amd64.deb listing f
    listing=$(dpkg-deb -c "$deb")
    for f in "$@" ./usr/share/doc/$name/copyright ./usr/share/doc/$name/changelog.gz; do
        grep -q " $f\( -> .*\)\?\$" <<<"$listing" || fail "$name lacks $f"
    done
    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = "$name" ] || fail "Package: $(field Package)"
    [ "$(field Version)" = 1.00 ] || fail "$name Version: $(field Version)"
    [ "$(field Architecture)" = amd64 ] || fail "$name Architecture: $(field Architecture)"
    [ "$(field Section)" = "$section" ] || fail "$name Section: $(field Section)"
    [ -n "$(field Maintainer)" ] || fail "$name has no Maintainer"
    [[ "$(field Depends)" =~ ^$depends$ ]] || fail "$name Depends: $(field Depends)"
    ! dpkg-deb -f "$deb" Description | grep -q "built using CMake" || fail "$name description"
}
lib=./usr/$multiarch
check_package libzr4dido1 libs 'libc6 \(>= 2\.[0-9]+\)' "$lib/libzr4dido.so.1.0.0" "$lib/libzr4dido.so.1"
check_package libzr4dido-dev libdevel 'libzr4dido1 \(= 1\.00\)' ./usr/include/zr4dido.h \
    "$lib/libzr4dido.so" "$lib/libzr4dido.a" "$lib/pkgconfig/zr4dido.pc" \
    "$lib/cmake/zr4dido/zr4didoConfig.cmake" "$lib/cmake/zr4dido/zr4didoTargets.cmake" \
    ./usr/share/man/man3/zr4dido.3.gz
# Both programs are statically linked: no dependencies at all.
check_package zr4-dido admin '' ./usr/sbin/ZR4_DIDO ./usr/bin/vboard \
    ./usr/share/man/man8/ZR4_DIDO.8.gz ./usr/share/man/man1/vboard.1.gz \
    ./usr/share/bash-completion/completions/ZR4_DIDO ./usr/share/doc/zr4-dido/README.md \
    ./usr/share/doc/zr4-dido/docs/service.md ./usr/share/doc/zr4-dido/bench/README.md

pc=$(dpkg-deb --fsys-tarfile "$work/package/libzr4dido-dev_1.00_amd64.deb" |
    tar -xO "$lib/pkgconfig/zr4dido.pc")
grep -qx 'prefix=/usr' <<<"$pc" || fail "zr4dido.pc in the package: $pc"

# The shared library's package: its shlibs, symbols and the ldconfig
# trigger, and no maintainer script that calls ldconfig itself.
control=$work/control
dpkg-deb --control "$work/package/libzr4dido1_1.00_amd64.deb" "$control"
[ "$(cat "$control/shlibs")" = "libzr4dido 1 libzr4dido1 (= 1.00)" ] || fail "shlibs"
grep -qx 'activate-noawait ldconfig' "$control/triggers" || fail "no ldconfig trigger"
[ ! -e "$control/postinst" ] && [ ! -e "$control/postrm" ] || fail "maintainer scripts shipped"
diff "$control/symbols" "$source/packaging/control/libzr4dido1/symbols" || fail "symbols"
# Nothing is shipped twice.
dups=$(for d in "$work"/package/*.deb; do dpkg-deb -c "$d" | awk '$1 !~ /^d/ {print $6}'; done |
    sort | uniq -d)
[ -z "$dups" ] || fail "in more than one package: $dups"

if command -v lintian >/dev/null; then
    lintian --fail-on error,warning "$work"/package/*.deb || fail "lintian reports errors or warnings"
elif [ "${CI:-}" = true ]; then
    fail "lintian is not installed"
fi
echo "packaging: all checks passed"

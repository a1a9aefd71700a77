#!/usr/bin/env bash
# Installation and the Debian package: install into a DESTDIR and run the
# installed ZR4_DIDO -h (the usage screen touches no port); build the package
# with cpack and check its contents, its control fields and lintian; check
# that the installed man pages carry the project's version and pass groff,
# and what the bash completion offers.
#
#   tests/packaging_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "-- install into a DESTDIR"
DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
root=$work/root/usr
for f in sbin/ZR4_DIDO bin/vboard share/man/man8/ZR4_DIDO.8.gz share/man/man1/vboard.1.gz \
         share/bash-completion/completions/ZR4_DIDO share/doc/zr4-dido/README.md \
         share/doc/zr4-dido/copyright share/doc/zr4-dido/changelog.gz; do
    [ -f "$root/$f" ] || fail "not installed: /usr/$f"
done
status=0
out=$("$root/sbin/ZR4_DIDO" -h) || status=$?
[ "$status" -eq 99 ] || fail "installed ZR4_DIDO -h ended with $status, not 99"
[ "$(printf '%s\n' "$out" | sed -n 3p)" = " ZR4 DIDO Utility V$version" ] || fail "banner: $out"
out=$("$root/bin/vboard" --version)
[ "$out" = "vboard (ZR4_DIDO) $version" ] || fail "installed vboard --version: $out"

echo "-- man pages"
for page in share/man/man8/ZR4_DIDO.8.gz share/man/man1/vboard.1.gz; do
    header=$(zcat "$root/$page" | head -1)
    case $header in
        *"\"ZR4_DIDO $version\""*) ;;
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
        _ZR4_DIDO; echo "${COMPREPLY[*]}"' _ "$root/share/bash-completion/completions/ZR4_DIDO" "$@"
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

echo "-- Debian package"
(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
deb=$(ls "$work"/package/*.deb)
[ "$(basename "$deb")" = "zr4-dido_${version}_amd64.deb" ] || fail "package file $deb"
listing=$(dpkg-deb -c "$deb")
for f in ./usr/sbin/ZR4_DIDO ./usr/bin/vboard ./usr/share/man/man8/ZR4_DIDO.8.gz \
         ./usr/share/man/man1/vboard.1.gz ./usr/share/bash-completion/completions/ZR4_DIDO; do
    grep -q " $f\$" <<<"$listing" || fail "package lacks $f"
done
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = zr4-dido ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -z "$(field Depends)" ] || fail "Depends: $(field Depends)"
if command -v lintian >/dev/null; then
    lintian --fail-on error "$deb" || fail "lintian reports errors"
elif [ "${CI:-}" = true ]; then
    fail "lintian is not installed"
fi
echo "packaging: all checks passed"

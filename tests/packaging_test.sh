#!/usr/bin/env bash
# Installation and the Debian packages: install into a DESTDIR and run the
# installed ZR4_DIDO -h (the usage screen touches no port); build the
# packages (libzr4dido1, libzr4dido-dev, zr4-dido) with cpack and check
# their contents, control fields, dependencies and lintian; check the man
# pages with groff and what the bash completion offers. Then docs/install.md
# as written: the packages preset's workflow in a copy of the source tree,
# its install lines simulated, and, with the seven packages unpacked, the
# installed daemon, bridge and panel run by hand on the virtual board (as
# root, in namespaces of the test).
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
    header=$(zcat "$root/$page" | sed -n 1p) # sed reads it all: no SIGPIPE under pipefail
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
(cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log" 2>&1) || fail "cpack failed: $(cat "$work/cpack.log")"
# Nothing alarming for the package that has no dependencies by design.
! grep -i 'no dependencies' "$work/cpack.log" || fail "cpack's output"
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
    ! grep -q "built using CMake" <<<"$(field Description)" || fail "$name description"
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
echo "-- docs/install.md: the packages preset and the install lines"
# As a reader runs them, in a copy of the source tree: the workflow builds
# the seven packages into build-packages/ without the test suite; apt-get
# only simulates the installs. Before them, examples/tour.sh builds what it
# runs there, as on a fresh clone.
doc=$source/docs/install.md
section() { # the indented command blocks from heading $1 to heading $2, one script
    awk -v from="$1" -v to="$2" '/^#/ { if ($0 == from) on = 1; else if ($0 == to) on = 0 }
        on && /^    / { print substr($0, 5) }' "$doc"
}
setup=$(section "## The seven packages in one step" "## Running the installed programs by hand")
grep -qx 'tools/install-build-deps.sh && cmake --workflow --preset packages' <<<"$setup" ||
    fail "no workflow line in $doc: $setup"
[ "$(grep -c '^sudo apt-get install \./' <<<"$setup")" -ge 5 ] || fail "install lines: $setup"
tree=$work/src
mkdir "$tree"
(cd "$source" && git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf -) | tar -C "$tree" -xf -
# The compiler launcher (ccache) of this build, with the copy's paths made
# relative so that it finds what it has compiled before.
if grep -q '^CMAKE_CXX_COMPILER_LAUNCHER:.*=ccache$' "$build/CMakeCache.txt"; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=$tree
fi
# examples/tour.sh on the fresh copy first: it configures the packages
# preset and builds the programs it runs; ready, SIGTERM stops it.
(cd "$tree" && TMPDIR=$work exec examples/tour.sh) >"$work/tour.log" 2>&1 &
tour=$!
trap 'kill -TERM $tour 2>/dev/null && wait $tour; rm -rf "$work"' EXIT
for _ in $(seq 9000); do
    grep -qx 'tour: ready' "$work/tour.log" && break
    kill -0 $tour 2>/dev/null || fail "the tour on a fresh tree: $(tail -30 "$work/tour.log")"
    sleep 0.1
done
grep -qx "tour: building .* in $tree/build-packages (minutes the first time)" "$work/tour.log" ||
    fail "the tour's build: $(cat "$work/tour.log")"
kill -TERM $tour
wait $tour || fail "the tour ended with $?: $(cat "$work/tour.log")"
trap 'rm -rf "$work"' EXIT
[ ! -e "$tree/build-packages/tests" ] || fail "the tour built the test suite"
(cd "$tree" && bash -ec "${setup//sudo apt-get install/apt-get install -s -o Debug::NoLocking=1}") \
    >"$work/setup.log" 2>&1 || fail "docs/install.md's set-up: $(tail -30 "$work/setup.log")"
grep -q 'CPACK_DEBIAN_PACKAGE_DEPENDS not set' "$work/setup.log" && fail "the workflow's cpack output"
built=$(cd "$tree/build-packages" && ls ./*.deb | sed 's|^\./||' | tr '\n' ' ')
[ "$built" = "$packages" ] || fail "the packages preset built: $built"
[ ! -e "$tree/build-packages/tests" ] || fail "the packages preset built the test suite"
grep -qx 'BUILD_TESTING:BOOL=OFF' "$tree/build-packages/CMakeCache.txt" || fail "BUILD_TESTING"

echo "-- docs/install.md: the installed programs by hand"
# The seven packages unpacked into a root of their own stand in for the
# installed ones (PATH, the library path, Python's path; /etc/zr4-dido and
# the tmpfiles.d entry named under that root). The rest is the machine's own,
# in namespaces of the test: a private /run, /etc/passwd and /etc/group with
# the packages' sysusers.d entries applied by systemd-sysusers as their
# postinst does, a loopback of its own (the configurations' fixed ports),
# and its own process ids (whatever the blocks leave running ends with it).
hand=$(section "## Running the installed programs by hand" "### Where the state lives")
root=$work/installed
chmod 755 "$work" # as /etc is: the daemon reads its configuration again as its user
for deb in "$tree"/build-packages/*.deb; do dpkg -x "$deb" "$root"; done
missing=
for tool in unshare systemd-sysusers systemd-tmpfiles mosquitto mosquitto_sub curl; do
    command -v "$tool" >/dev/null || missing="$missing $tool"
done
if [ "$(id -u)" -ne 0 ] || [ -n "$missing" ] || ! unshare -mnpf --mount-proc true 2>/dev/null; then
    [ "${CI:-}" != true ] || fail "the run by hand needs root, namespaces and$missing"
    echo "skipped: not root, no namespaces, or missing:$missing"
    echo "packaging: all checks passed"
    exit 0
fi
accounts=$work/accounts
mkdir -p "$accounts/etc" "$accounts/usr/lib"
cp /etc/passwd /etc/group "$accounts/etc/"
cp -r "$root/usr/lib/sysusers.d" "$accounts/usr/lib/"
systemd-sysusers --root="$accounts" >/dev/null 2>&1 || fail "systemd-sysusers"
multiarch=lib/$(gcc -print-multiarch)
hand=${hand//\/etc\/zr4-dido\//$root/etc/zr4-dido/}
hand=${hand//\/usr\/lib\/tmpfiles.d\//$root/usr/lib/tmpfiles.d/}
cat >"$work/hand.sh" <<EOF
set -eu
mount -t tmpfs tmpfs /run
mount --bind "$accounts/etc/passwd" /etc/passwd
mount --bind "$accounts/etc/group" /etc/group
/usr/bin/python3 -c 'import fcntl, socket, struct
s = socket.socket()
flags = struct.unpack("16sH", fcntl.ioctl(s, 0x8913, struct.pack("16sH14x", b"lo", 0))[:18])[1]
fcntl.ioctl(s, 0x8914, struct.pack("16sH14x", b"lo", flags | 1))'
export PATH="$root/usr/bin:$root/usr/sbin:\$PATH" LD_LIBRARY_PATH="$root/usr/$multiarch"
export PYTHONPATH="$root/usr/lib/python3/dist-packages" PYTHONDONTWRITEBYTECODE=1
mosquitto -p 1883 2>/dev/null & broker=\$!
for i in \$(seq 100); do (: </dev/tcp/127.0.0.1/1883) 2>/dev/null && break; sleep 0.1; done
$hand
kill \$broker; wait \$broker || true
left=\$(ls /proc | grep -x '[0-9]*' | grep -vx "1\|\$\$\|\$BASHPID" || true)
for pid in \$left; do [ ! -e /proc/\$pid/cmdline ] || echo "left running: \$pid \$(tr '\\0' ' ' </proc/\$pid/cmdline)"; done
EOF
(cd "$work" && timeout 120 unshare -mnpf --mount-proc --kill-child bash "$work/hand.sh") >"$work/hand.log" 2>&1 ||
    fail "docs/install.md's run by hand: $(cat "$work/hand.log")"
for line in 'zr4-didod: running as zr4-dido' '11 - in 0' '11 door in 1' \
            'zr4-didod: reloaded: names, debounce times, poll period 10 ms; pulse_edge, counter_save_s 10 s' \
            'zr4-dido-web: stopping on SIGTERM'; do
    grep -qxF "$line" "$work/hand.log" || fail "the run by hand printed no '$line': $(cat "$work/hand.log")"
done
grep -qx "Pin(pin=11, name='door', direction='in', level=1, pulses=[0-9]*, frequency_hz=[0-9.]*, .*)" \
    "$work/hand.log" || fail "the run by hand printed no door from Python: $(cat "$work/hand.log")"
grep -q '^zr4dido/[^/]*/status online$' "$work/hand.log" || fail "the bridge was not online: $(cat "$work/hand.log")"
grep -q '^{"pins":\[{"pin":1,' "$work/hand.log" || fail "the panel's /api/pins: $(cat "$work/hand.log")"
grep -q '^ *Level : .... 1...' "$work/hand.log" || fail "input 11 is not high on the board: $(cat "$work/hand.log")"
for program in zr4-didod zr4-dido-mqtt; do
    grep -qxF "$program: stopping on SIGTERM" "$work/hand.log" || fail "$program was not stopped"
done
! grep '^left running: ' "$work/hand.log" || fail "the run by hand left processes"
echo "packaging: all checks passed"

#!/usr/bin/env bash
# The library as a user gets it from `cmake --install`: a C program built
# against the installed header with pkg-config, against the static library
# and through the CMake package, run under vboard (and refused under
# `vboard --refuse-ioperm all`); the header on its own as strict C99 and
# C++; what the shared library exports and needs.
#
#   tests/lib/library_install_test.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/../support/script_setup.sh"
source "$(dirname "$0")/../support/doc_blocks.sh"
vboard=$build/vboard
prefix=$work/prefix

echo "-- install into $prefix"
# docs/install.md's install line, with this build for build/ and a folder
# of the test's own for /usr/local.
doc_block "$source/docs/install.md" commands "cmake --install build" |
    grep -q '^sudo cmake --install build --prefix /usr/local ' || fail "docs/install.md's install line"
cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name zr4dido.pc)
[ -n "$pc" ] || fail "no zr4dido.pc installed"
libdir=$(dirname "$(dirname "$pc")")
export PKG_CONFIG_PATH=$(dirname "$pc")
[ "$(pkg-config --modversion zr4dido)" = 1.00 ] || fail "pkg-config version"
read -r -a flags <<<"$(pkg-config --cflags --libs zr4dido)"

echo "-- the shared library"
so=$libdir/libzr4dido.so.1
[ -L "$so" ] || fail "no $so"
needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ "$needed" = libc.so.6 ] || fail "NEEDED: $needed"
soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libzr4dido.so.1 ] || fail "SONAME: $soname"
exported=$(nm -D --defined-only "$so" | awk '{print $3}' | sort)
[ -n "$exported" ] || fail "nothing exported"
! grep -v '^zr4dido_' <<<"$exported" || fail "exports more than zr4dido_*"
listed=$(sed -n 's/^ \(zr4dido_[a-z_]*\)@Base.*/\1/p' \
    "$source/packaging/control/libzr4dido1/symbols" | sort)
[ "$exported" = "$listed" ] || fail "exports differ from the symbols file: $exported"

echo "-- the installed header, strict"
include=$(pkg-config --variable=includedir zr4dido)
printf '#include <zr4dido.h>\n' >"$work/header.c"
cc -std=c99 -Wall -Wextra -Werror -pedantic -fsyntax-only -I"$include" "$work/header.c"
c++ -std=c++11 -Wall -Wextra -Werror -pedantic -fsyntax-only -I"$include" -x c++ "$work/header.c"

echo "-- programs built against the installed library"
strict=(-std=c99 -Wall -Wextra -Werror -pedantic)
cc "${strict[@]}" "$source/tests/lib/library_consumer.c" "${flags[@]}" -o "$work/consumer"
cc "${strict[@]}" "$source/examples/snapshot.c" "${flags[@]}" -o "$work/snapshot"
cc "${strict[@]}" -I"$include" "$source/tests/lib/library_consumer.c" "$libdir/libzr4dido.a" \
    -o "$work/consumer_static"
cmake -S "$source/tests/lib/find_package" -B "$work/find_package" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="${strict[*]}" >/dev/null
cmake --build "$work/find_package" >/dev/null
! grep -q libzr4dido <<<"$(readelf -d "$work/consumer_static")" || fail "static consumer needs the .so"

expected="snapshot: 0 inputs=00 levels=00
set_outputs 01 03 04: 0
set_input 12: 0
set_outputs 12: -1
get 04: 0 0 1
get 05: -22
snapshot: 0 inputs=20 levels=0d
closed"
# open 9, snapshot 13, set_outputs in both groups 15, set_input 16, the
# refused set_outputs 7 (its direction read), get 14, snapshot 13.
accesses=87
run() {
    local name=$1; shift
    # A board with every register 0, which the expected lines assume.
    LD_LIBRARY_PATH=$libdir "$vboard" --all-zero --trace "$work/$name.trace" --dump "$work/$name.dump" \
        "$@" >"$work/$name.out" 2>"$work/$name.err"
}
for program in consumer consumer_static find_package/consumer_shared find_package/consumer_static; do
    name=${program//\//_}
    run "$name" -- "$work/$program" || fail "$program ended with $?: $(cat "$work/$name.err")"
    [ "$(cat "$work/$name.out")" = "$expected" ] || fail "$program printed: $(cat "$work/$name.out")"
    n=$(grep -cE '^(in|out) ' "$work/$name.trace")
    [ "$n" -eq "$accesses" ] || fail "$program made $n port accesses, not $accesses"
    [ "$(tail -1 "$work/$name.trace")" = "ioperm(0x2e, 2, 0) = 0" ] || fail "$program: no release"
    grep -qx '2e:config-mode=no' "$work/$name.dump" || fail "$program left configuration mode on"
done
run snapshot -- "$work/snapshot" || fail "the example ended with $?"
[ "$(tail -1 "$work/snapshot.out")" = "01 now out 1" ] || fail "example: $(cat "$work/snapshot.out")"

echo "-- docs/library.md: a program built against the installed library and run"
# As a reader runs the block, in a folder of their own whose prog.c is the
# example, with vboard on the PATH.
block=$(doc_block "$source/docs/library.md" commands 'pkg-config')
mkdir "$work/reader"
cp "$source/examples/snapshot.c" "$work/reader/prog.c"
path=$(realpath "$build"):$PATH
out=$(cd "$work/reader" && PATH=$path LD_LIBRARY_PATH=$libdir bash -e -o pipefail -c "$block" 2>&1) ||
    fail "docs/library.md's block: $out"
[ "$(tail -1 <<<"$out")" = "01 now out 1" ] || fail "docs/library.md's program printed: $out"

echo "-- refused the port permission"
status=0
run refused --refuse-ioperm all -- "$work/consumer" || status=$?
[ "$status" -eq 1 ] || fail "refused consumer ended with $status"
[ "$(cat "$work/refused.out")" = "open: NULL errno=EPERM" ] || fail "$(cat "$work/refused.out")"
[ "$(cat "$work/refused.trace")" = "ioperm(0x2e, 2, 1) = -1 EPERM" ] || fail "refused trace"
echo "library install: all checks passed"

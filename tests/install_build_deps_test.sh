#!/usr/bin/env bash
# tools/install-build-deps.sh beside another apt, against stand-ins for
# dpkg-query, apt-get and sudo on PATH (nothing is installed): apt-get is
# told to wait for the dpkg lock, update is tried again while the lock of
# the package lists is taken, and any other failure of update ends the
# script at once.
#
#   tests/install_build_deps_test.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/support/script_setup.sh"

bin=$work/bin
mkdir "$bin"
# Every package is missing; each apt-get call is logged a line; update
# fails as $work/update-failures says, one line per failing call.
cat >"$bin/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
cat >"$bin/apt-get" <<STUB
#!/bin/bash
echo "\$*" >>"$work/calls"
if [[ " \$* " == *" update "* ]] && [ -s "$work/update-failures" ]; then
    head -1 "$work/update-failures"
    sed -i 1d "$work/update-failures"
    exit 100
fi
STUB
cat >"$bin/sudo" <<'STUB'
#!/bin/sh
exec "$@"
STUB
chmod +x "$bin"/*

run() { # the script's status; its output in $work/out
    : >"$work/calls"
    local status=0
    PATH=$bin:$PATH bash "$source/tools/install-build-deps.sh" >"$work/out" 2>&1 || status=$?
    echo "$status"
}

echo "-- the lists locked twice, then free"
printf 'E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)\n%.0s' 1 2 \
    >"$work/update-failures"
[ "$(run)" = 0 ] || fail "the script failed: $(cat "$work/out")"
[ "$(grep -c ' update ' "$work/calls")" = 3 ] || fail "update calls: $(cat "$work/calls")"
grep -q 'waiting for another apt' "$work/out" || fail "no word of the wait: $(cat "$work/out")"
install=$(grep ' install ' "$work/calls") || fail "no install: $(cat "$work/calls")"
while read -r call; do
    [[ "$call" == "-o DPkg::Lock::Timeout=300 "* ]] || fail "apt-get without the lock timeout: $call"
done <"$work/calls"
[[ " $install " == *" cmake "* ]] || fail "install: $install"

echo "-- update failing otherwise"
echo 'E: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease' >"$work/update-failures"
[ "$(run)" = 1 ] || fail "the script went on: $(cat "$work/out")"
[ "$(grep -c ' update ' "$work/calls")" = 1 ] || fail "update tried again: $(cat "$work/calls")"
grep -q ' install ' "$work/calls" && fail "installed after a failed update"
grep -q 'Failed to fetch' "$work/out" || fail "the error was not shown: $(cat "$work/out")"
echo "install-build-deps: all checks passed"

#!/usr/bin/env bash
# The README's session with the daemon under vboard runs as written, as one
# script, from a folder whose build/ is this build.
#
#   tests/service/readme_test.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/../script_setup.sh"

session=$(sed -n "/^    printf '\[daemon\]/,/^      kill \$!; wait )/p" "$source/README.md" | sed 's/^    //')
[ "$(wc -l <<<"$session")" -ge 6 ] || fail "the README's session was not found: $session"
mkdir "$work/tree"
ln -s "$(realpath "$build")" "$work/tree/build"
out=$(cd "$work/tree" && timeout 60 bash -c "$session" 2>"$work/err") ||
    fail "the session failed: $out $(cat "$work/err")"
[ "$out" = "11 door in 1" ] || fail "the session printed '$out'; $(cat "$work/err")"
grep -qx 'stopping on SIGTERM' "$work/err" || fail "the daemon was not stopped: $(cat "$work/err")"
echo "readme: the service session ran"

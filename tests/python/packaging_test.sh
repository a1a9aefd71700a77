#!/usr/bin/env bash
# The python3-zr4dido package: control fields, contents and lintian; then
# unpacked into a scratch root and used from there by Debian's own Python:
# imported, its example run, documented by pydoc, and talking to the daemon
# under vboard.
#
#   tests/python/packaging_test.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/../support/script_setup.sh"
source "$(dirname "$0")/../support/package_checks.sh"

echo "-- the Debian package"
build_deb python3-zr4dido all
for pair in Package=python3-zr4dido Version=1.00 Architecture=all Section=python 'Depends=python3 (>= 3.11)' \
            Recommends=zr4-didod; do
    [ "$(field "${pair%%=*}")" = "${pair#*=}" ] || fail "${pair%%=*}: $(field "${pair%%=*}")"
done
site=usr/lib/python3/dist-packages
listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
expected=$( (cd "$source/python" && ls zr4dido/*.py zr4dido/py.typed | sed "s|^|./$site/|"
    echo ./usr/share/doc/python3-zr4dido/changelog.gz; echo ./usr/share/doc/python3-zr4dido/copyright
    echo ./usr/share/doc/python3-zr4dido/examples/door_lamp.py) |
    sort)
[ "$listing" = "$expected" ] || fail "the package holds: $listing"
run_lintian

echo "-- unpacked, with Debian's Python"
root=$work/root
dpkg -x "$deb" "$root"
diff -r "$source/python/zr4dido" "$root/$site/zr4dido" -x __pycache__ || fail "the package's module differs"
# Debian's Python reads the package's folder as it is; the scratch root
# stands in for / through PYTHONPATH alone.
/usr/bin/python3 -s -c "import sys; sys.exit('/$site' not in sys.path)" ||
    fail "/$site is not on Debian's Python path"
py() { (cd / && env -i PYTHONPATH="$root/$site" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -s "$@"); }
[ "$(py -c 'import zr4dido; print(zr4dido.__file__)')" = "$root/$site/zr4dido/__init__.py" ] ||
    fail "zr4dido is not imported from the package"
# The documentation's example, as the package ships it, on the package's module.
example=$root/usr/share/doc/python3-zr4dido/examples/door_lamp.py
diff "$source/examples/door_lamp.py" "$example" || fail "the package's door_lamp.py differs"
usage=$(py "$example" --help) || fail "door_lamp.py --help ended with $?"
grep -q '^usage: door_lamp.py ' <<<"$usage" || fail "door_lamp.py --help: $usage"
# Documented as /usr/bin/pydoc3 zr4dido: Debian's, whatever python3 comes first on PATH.
doc=$(cd / && env -i PYTHONPATH="$root/$site" PYTHONDONTWRITEBYTECODE=1 /usr/bin/pydoc3 zr4dido)
for word in "class Client" "class AsyncClient" "class NoDaemon" " wait(self, pin" " monitor(self"; do
    grep -qF "$word" <<<"$doc" || fail "pydoc zr4dido shows no '$word'"
done

echo "-- against the daemon under vboard"
cat >"$work/run.conf" <<CONF
[daemon]
socket = $work/s.sock
runtime_dir = $work
state_dir = $work
user = root
group = root
[pin 01]
name = lamp
direction = out
initial = 0
CONF
start_daemon "$build/zr4-didod" "$work/run.conf"
out=$(py - "$work/s.sock" <<'PY'
import sys, time, zr4dido
for _ in range(200):
    try:
        c = zr4dido.Client(sys.argv[1])
        break
    except zr4dido.NoDaemon:
        time.sleep(0.05)
with c:
    c.set(lamp=1)
    print(c.get("lamp"))
PY
) || fail "the client failed: $out $(cat "$work/log")"
# The pulse count follows the set's edge at the next poll: 0 or 1 here.
[[ "$out" =~ ^"Pin(pin=1, name='lamp', direction='out', level=1, pulses="[01]")"$ ]] ||
    fail "the client printed: $out"
kill -TERM $vboard_pid
wait $vboard_pid || fail "the daemon ended with $?"
[ "$("$build/vboard" --state "$work/board" --show | awk '/Level/ {print substr($3, 1, 1)}')" = 1 ] ||
    fail "the lamp is not on"
echo "python packaging: all checks passed"

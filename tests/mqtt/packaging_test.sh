#!/usr/bin/env bash
# The zr4-dido-mqtt package as installed: files and the unit's path,
# systemd-analyze verify, the sysusers.d entry applied by systemd's own tool
# to a scratch root (the bridge's user in the daemon's group), the example
# configuration, the man page, and the Debian package with lintian.
#
#   tests/mqtt/packaging_test.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/../support/script_setup.sh"

echo "-- install into a DESTDIR"
root=$work/root
for component in zr4-dido-mqtt zr4-didod libzr4dido1; do
    DESTDIR="$root" cmake --install "$build" --prefix /usr --component "$component" >/dev/null
done
for f in usr/sbin/zr4-dido-mqtt usr/share/man/man8/zr4-dido-mqtt.8.gz \
         usr/lib/systemd/system/zr4-dido-mqtt.service usr/lib/sysusers.d/zr4-dido-mqtt.conf \
         etc/zr4-dido/zr4-dido-mqtt.conf usr/share/doc/zr4-dido-mqtt/copyright; do
    [ -f "$root/$f" ] || fail "not installed: /$f"
done
unit=$root/usr/lib/systemd/system/zr4-dido-mqtt.service
grep -qx 'ExecStart=/usr/sbin/zr4-dido-mqtt' "$unit" || fail "ExecStart: $(grep ExecStart= "$unit")"
for line in User=zr4-dido-mqtt SupplementaryGroups=zr4-dido CapabilityBoundingSet= \
            'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6' 'After=zr4-didod.service network-online.target' \
            'Wants=zr4-didod.service network-online.target' NoNewPrivileges=yes; do
    grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
echo "; mine" >>"$root/etc/zr4-dido/zr4-dido-mqtt.conf"
DESTDIR="$root" cmake --install "$build" --prefix /usr --component zr4-dido-mqtt >/dev/null
tail -1 "$root/etc/zr4-dido/zr4-dido-mqtt.conf" | grep -qx '; mine' || fail "configuration overwritten"
DESTDIR="$work/opt" cmake --install "$build" --prefix /opt/zr4 --component zr4-dido-mqtt >/dev/null
grep -qx 'ExecStart=/opt/zr4/sbin/zr4-dido-mqtt' \
    "$work/opt/opt/zr4/lib/systemd/system/zr4-dido-mqtt.service" || fail "ExecStart under /opt/zr4"

# The pin map comes from the board library (the bridge opens no handle).
export LD_LIBRARY_PATH=$root/usr/lib/$(gcc -print-multiarch)
bridge=$root/usr/sbin/zr4-dido-mqtt
[ "$("$bridge" --version)" = "zr4-dido-mqtt 1.00" ] || fail "zr4-dido-mqtt --version"
libraries=$(ldd "$bridge") # whole: grep -q would end the pipe early
grep -q 'libmosquitto.so.1 => /' <<<"$libraries" || fail "the bridge does not use libmosquitto.so.1"

echo "-- the example configuration"
sed 's/^; \(board = \)/\1/' "$root/etc/zr4-dido/zr4-dido-mqtt.conf" >"$work/example.conf"
grep -q '^board = ' "$work/example.conf" || fail "no board line to uncomment"
"$bridge" --check-config --config "$work/example.conf" || fail "the example configuration"

echo "-- systemd: unit, sysusers.d"
if command -v systemd-analyze >/dev/null; then
    sed "s|^ExecStart=/usr/sbin/zr4-dido-mqtt|ExecStart=$bridge|" "$unit" >"$work/zr4-dido-mqtt.service"
    out=$(MANPATH=$root/usr/share/man systemd-analyze verify "$work/zr4-dido-mqtt.service" 2>&1 |
        grep -v 'zr4-didod.service' || true)
    [ -z "$out" ] || fail "systemd-analyze verify: $out"
    scratch=$work/scratch
    mkdir -p "$scratch/etc" "$scratch/usr/lib"
    cp -r "$root/usr/lib/sysusers.d" "$scratch/usr/lib/"
    touch "$scratch/etc/passwd" "$scratch/etc/group"
    systemd-sysusers --root="$scratch" >/dev/null 2>&1 || fail "systemd-sysusers"
    grep -q '^zr4-dido-mqtt:x:[0-9]*:[0-9]*:ZR4 digital I/O MQTT bridge:/:/usr/sbin/nologin$' \
        "$scratch/etc/passwd" || fail "sysusers user: $(cat "$scratch/etc/passwd")"
    grep -q '^zr4-dido:x:[0-9]*:zr4-dido-mqtt$' "$scratch/etc/group" ||
        fail "the bridge's user is not in zr4-dido: $(cat "$scratch/etc/group")"
elif [ "${CI:-}" = true ]; then
    fail "systemd is not installed"
fi

echo "-- man page"
warnings=$(groff -man -ww -z "$source/man/zr4-dido-mqtt.8" 2>&1)
[ -z "$warnings" ] || fail "groff: $warnings"

echo "-- the Debian package"
(cd "$build" && cpack -G DEB -D CPACK_COMPONENTS_ALL=zr4-dido-mqtt -B "$work/package" >/dev/null 2>&1) ||
    fail "cpack failed"
deb=$work/package/zr4-dido-mqtt_1.00_amd64.deb
[ -f "$deb" ] || fail "no $deb: $(ls "$work/package")"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = zr4-dido-mqtt ] || fail "Package: $(field Package)"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
[[ "$(field Depends)" == "zr4-didod (= 1.00), libzr4dido1 (= 1.00), systemd | systemd-standalone-sysusers, "* ]] ||
    fail "Depends: $(field Depends)"
[[ "$(field Depends)" == *"libmosquitto1 (>= "* ]] || fail "Depends lacks libmosquitto1: $(field Depends)"
listing=$(dpkg-deb -c "$deb" | awk '{print $1, $6}')
for f in ./usr/sbin/zr4-dido-mqtt ./usr/lib/systemd/system/zr4-dido-mqtt.service \
         ./usr/lib/sysusers.d/zr4-dido-mqtt.conf ./etc/zr4-dido/zr4-dido-mqtt.conf \
         ./usr/share/man/man8/zr4-dido-mqtt.8.gz ./usr/share/doc/zr4-dido-mqtt/changelog.gz; do
    grep -q " $f\$" <<<"$listing" || fail "the package lacks $f"
done
control=$work/control
dpkg-deb --control "$deb" "$control"
[ "$(cat "$control/conffiles")" = /etc/zr4-dido/zr4-dido-mqtt.conf ] || fail "conffiles"
for script in postinst prerm postrm; do
    [ -x "$control/$script" ] || fail "no executable $script"
    sh -n "$control/$script" || fail "$script: syntax"
done
grep -q 'systemd-sysusers zr4-didod.conf zr4-dido-mqtt.conf' "$control/postinst" ||
    fail "postinst creates no user"
if command -v lintian >/dev/null; then
    lintian --fail-on error,warning "$deb" || fail "lintian reports errors or warnings"
elif [ "${CI:-}" = true ]; then
    fail "lintian is not installed"
fi
echo "mqtt packaging: all checks passed"

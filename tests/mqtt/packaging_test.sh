#!/usr/bin/env bash
# The zr4-dido-mqtt package as installed: files and the unit's path,
# systemd-analyze verify, the sysusers.d entry applied by systemd's own tool
# to a scratch root (the bridge's user in the daemon's group), the example
# configuration, the man page, and the Debian package with lintian.
#
#   tests/mqtt/packaging_test.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/../support/script_setup.sh"
source "$(dirname "$0")/../support/package_checks.sh"

echo "-- install into a DESTDIR"
root=$work/root
install_components "$root" /usr zr4-dido-mqtt zr4-didod libzr4dido1
check_installed "$root" usr/sbin/zr4-dido-mqtt usr/share/man/man8/zr4-dido-mqtt.8.gz \
    usr/lib/systemd/system/zr4-dido-mqtt.service usr/lib/sysusers.d/zr4-dido-mqtt.conf \
    etc/zr4-dido/zr4-dido-mqtt.conf usr/share/doc/zr4-dido-mqtt/copyright
unit=$root/usr/lib/systemd/system/zr4-dido-mqtt.service
for line in User=zr4-dido-mqtt SupplementaryGroups=zr4-dido CapabilityBoundingSet= \
            'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6' 'After=zr4-didod.service network-online.target' \
            'Wants=zr4-didod.service network-online.target' NoNewPrivileges=yes; do
    grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
check_unit_and_conffile zr4-dido-mqtt "$root"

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
    verify_unit "$unit" "$bridge" "$root" 'zr4-didod.service'
    scratch=$work/scratch
    apply_sysusers "$root" "$scratch"
    check_service_user "$scratch" zr4-dido-mqtt "ZR4 digital I/O MQTT bridge"
elif [ "${CI:-}" = true ]; then
    fail "systemd is not installed"
fi

echo "-- man page"
check_man_pages "$source/man/zr4-dido-mqtt.8"

echo "-- the Debian package"
build_deb zr4-dido-mqtt
[ "$(field Package)" = zr4-dido-mqtt ] || fail "Package: $(field Package)"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
[[ "$(field Depends)" == "zr4-didod (= 1.00), systemd | systemd-standalone-sysusers, "* ]] ||
    fail "Depends: $(field Depends)"
# A network face has no port access: the board library comes only with the daemon.
[[ "$(field Depends)" != *libzr4dido1* ]] || fail "Depends names the board library: $(field Depends)"
[[ "$(field Depends)" == *"libmosquitto1 (>= "* ]] || fail "Depends lacks libmosquitto1: $(field Depends)"
check_deb_files ./usr/sbin/zr4-dido-mqtt ./usr/lib/systemd/system/zr4-dido-mqtt.service \
    ./usr/lib/sysusers.d/zr4-dido-mqtt.conf ./etc/zr4-dido/zr4-dido-mqtt.conf \
    ./usr/share/man/man8/zr4-dido-mqtt.8.gz ./usr/share/doc/zr4-dido-mqtt/changelog.gz
check_deb_scripts /etc/zr4-dido/zr4-dido-mqtt.conf
grep -q 'systemd-sysusers zr4-didod.conf zr4-dido-mqtt.conf' "$control/postinst" ||
    fail "postinst creates no user"
run_lintian
echo "mqtt packaging: all checks passed"

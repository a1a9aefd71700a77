#!/usr/bin/env bash
# The zr4-dido-web package as installed: files and the unit's path, systemd-
# analyze verify, the sysusers.d entry applied by systemd's own tool to a
# scratch root (its own user, in the group zr4-dido), the example
# configuration, the man page, and the Debian package through lintian.
#
#   tests/web/packaging_test.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/../support/script_setup.sh"
source "$(dirname "$0")/../support/package_checks.sh"

echo "-- install into a DESTDIR"
root=$work/root
install_components "$root" /usr zr4-dido-web libzr4dido1
check_installed "$root" usr/sbin/zr4-dido-web usr/share/man/man8/zr4-dido-web.8.gz \
    usr/lib/systemd/system/zr4-dido-web.service usr/lib/sysusers.d/zr4-dido-web.conf \
    etc/zr4-dido/zr4-dido-web.conf usr/share/doc/zr4-dido-web/copyright
unit=$root/usr/lib/systemd/system/zr4-dido-web.service
grep -qx 'CapabilityBoundingSet=' "$unit" || fail "the unit keeps capabilities"
check_unit_and_conffile zr4-dido-web "$root"

export LD_LIBRARY_PATH=$root/usr/lib/$(gcc -print-multiarch)
web=$root/usr/sbin/zr4-dido-web
[ "$("$web" --version)" = "zr4-dido-web 1.00" ] || fail "zr4-dido-web --version"

echo "-- the example configuration"
"$web" --check-config --config "$root/etc/zr4-dido/zr4-dido-web.conf" || fail "example configuration"
# Every key of the example is the default: uncommented, the TLS and users
# lines are what they say.
sed -e 's/^# \(users_file\|tls_cert\|tls_key\) = /\1 = /' "$root/etc/zr4-dido/zr4-dido-web.conf" \
    >"$work/full.conf"
[ "$(grep -c '^\(users_file\|tls_cert\|tls_key\) = ' "$work/full.conf")" -eq 3 ] || fail "commented keys"
err=$("$web" --check-config --config "$work/full.conf" 2>&1) && fail "a missing users file passed"
[[ "$err" == "/etc/zr4-dido/web-users: No such file or directory" ]] || fail "users file: $err"

echo "-- systemd: unit and sysusers.d"
if command -v systemd-analyze >/dev/null; then
    verify_unit "$unit" "$web" "$root"
    scratch=$work/scratch
    apply_sysusers "$root" "$scratch"
    check_service_user "$scratch" zr4-dido-web "ZR4 digital I/O web panel"
elif [ "${CI:-}" = true ]; then
    fail "systemd is not installed"
fi

echo "-- man page"
check_man_pages "$source/man/zr4-dido-web.8"

echo "-- the Debian package"
build_deb zr4-dido-web
[ "$(field Section)" = admin ] || fail "Section: $(field Section)"
for dependency in "zr4-didod (= 1.00)" libmicrohttpd12 libcrypt1 libinih1; do
    [[ "$(field Depends)" == *"$dependency"* ]] || fail "Depends lacks $dependency: $(field Depends)"
done
# A network face has no port access: the board library comes only with the daemon.
[[ "$(field Depends)" != *libzr4dido1* ]] || fail "Depends names the board library: $(field Depends)"
check_deb_files ./usr/sbin/zr4-dido-web ./usr/lib/systemd/system/zr4-dido-web.service \
    ./usr/lib/sysusers.d/zr4-dido-web.conf ./etc/zr4-dido/zr4-dido-web.conf \
    ./usr/share/man/man8/zr4-dido-web.8.gz ./usr/share/doc/zr4-dido-web/changelog.gz
check_deb_scripts /etc/zr4-dido/zr4-dido-web.conf
run_lintian
echo "web packaging: all checks passed"

#!/usr/bin/env bash
# The zr4-dido-web package as installed: files and the unit's path, systemd-
# analyze verify, the sysusers.d entry applied by systemd's own tool to a
# scratch root (its own user, in the group zr4-dido), the example
# configuration, the man page, and the Debian package through lintian.
#
#   tests/web/packaging_test.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/../support/script_setup.sh"

echo "-- install into a DESTDIR"
root=$work/root
for component in zr4-dido-web libzr4dido1; do
    DESTDIR="$root" cmake --install "$build" --prefix /usr --component "$component" >/dev/null
done
for f in usr/sbin/zr4-dido-web usr/share/man/man8/zr4-dido-web.8.gz \
         usr/lib/systemd/system/zr4-dido-web.service usr/lib/sysusers.d/zr4-dido-web.conf \
         etc/zr4-dido/zr4-dido-web.conf usr/share/doc/zr4-dido-web/copyright; do
    [ -f "$root/$f" ] || fail "not installed: /$f"
done
unit=$root/usr/lib/systemd/system/zr4-dido-web.service
grep -qx 'ExecStart=/usr/sbin/zr4-dido-web' "$unit" || fail "ExecStart: $(grep ExecStart= "$unit")"
grep -qx 'CapabilityBoundingSet=' "$unit" || fail "the unit keeps capabilities"
echo "; mine" >>"$root/etc/zr4-dido/zr4-dido-web.conf"
DESTDIR="$root" cmake --install "$build" --prefix /usr --component zr4-dido-web >/dev/null
tail -1 "$root/etc/zr4-dido/zr4-dido-web.conf" | grep -qx '; mine' || fail "configuration overwritten"
DESTDIR="$work/opt" cmake --install "$build" --prefix /opt/zr4 --component zr4-dido-web >/dev/null
grep -qx 'ExecStart=/opt/zr4/sbin/zr4-dido-web' "$work/opt/opt/zr4/lib/systemd/system/zr4-dido-web.service" ||
    fail "ExecStart under /opt/zr4"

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
    sed "s|^ExecStart=/usr/sbin/zr4-dido-web|ExecStart=$web|" "$unit" >"$work/zr4-dido-web.service"
    out=$(MANPATH=$root/usr/share/man systemd-analyze verify "$work/zr4-dido-web.service" 2>&1) ||
        fail "systemd-analyze verify: $out"
    [ -z "$out" ] || fail "systemd-analyze verify: $out"
    scratch=$work/scratch
    mkdir -p "$scratch/etc" "$scratch/usr/lib"
    cp -r "$root/usr/lib/sysusers.d" "$scratch/usr/lib/"
    touch "$scratch/etc/passwd" "$scratch/etc/group"
    systemd-sysusers --root="$scratch" >/dev/null 2>&1 || fail "systemd-sysusers"
    grep -q '^zr4-dido-web:x:[0-9]*:[0-9]*:ZR4 digital I/O web panel:/:/usr/sbin/nologin$' \
        "$scratch/etc/passwd" || fail "sysusers user: $(cat "$scratch/etc/passwd")"
    grep -q '^zr4-dido:x:[0-9]*:zr4-dido-web$' "$scratch/etc/group" ||
        fail "not in the group zr4-dido: $(cat "$scratch/etc/group")"
elif [ "${CI:-}" = true ]; then
    fail "systemd is not installed"
fi

echo "-- man page"
warnings=$(groff -man -ww -z "$source/man/zr4-dido-web.8" 2>&1)
[ -z "$warnings" ] || fail "groff: $warnings"

echo "-- the Debian package"
(cd "$build" && cpack -G DEB -D CPACK_COMPONENTS_ALL=zr4-dido-web -B "$work/package" >/dev/null 2>&1) ||
    fail "cpack failed"
deb=$work/package/zr4-dido-web_1.00_amd64.deb
[ -f "$deb" ] || fail "no $deb: $(ls "$work/package")"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Section)" = admin ] || fail "Section: $(field Section)"
for dependency in "libzr4dido1 (= 1.00)" "zr4-didod (= 1.00)" libmicrohttpd12 libcrypt1 libinih1; do
    [[ "$(field Depends)" == *"$dependency"* ]] || fail "Depends lacks $dependency: $(field Depends)"
done
listing=$(dpkg-deb -c "$deb" | awk '{print $1, $6}')
for f in ./usr/sbin/zr4-dido-web ./usr/lib/systemd/system/zr4-dido-web.service \
         ./usr/lib/sysusers.d/zr4-dido-web.conf ./etc/zr4-dido/zr4-dido-web.conf \
         ./usr/share/man/man8/zr4-dido-web.8.gz ./usr/share/doc/zr4-dido-web/changelog.gz; do
    grep -q " $f\$" <<<"$listing" || fail "the package lacks $f"
done
control=$work/control
dpkg-deb --control "$deb" "$control"
[ "$(cat "$control/conffiles")" = /etc/zr4-dido/zr4-dido-web.conf ] || fail "conffiles"
for script in postinst prerm postrm; do
    [ -x "$control/$script" ] && sh -n "$control/$script" || fail "$script"
done
if command -v lintian >/dev/null; then
    lintian --fail-on error,warning "$deb" || fail "lintian reports errors or warnings"
elif [ "${CI:-}" = true ]; then
    fail "lintian is not installed"
fi
echo "web packaging: all checks passed"

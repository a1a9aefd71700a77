#!/usr/bin/env bash
# The zr4-didod package as installed: files and the unit's path for two
# prefixes, systemd-analyze verify, the sysusers.d and tmpfiles.d entries
# applied by systemd's own tools to a scratch root, the example
# configuration, man pages, bash completion in a real bash, the daemon and
# client from the installed layout under vboard, and the Debian package.
#
#   tests/service/packaging_test.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/../support/script_setup.sh"
source "$(dirname "$0")/../support/package_checks.sh"

echo "-- install into a DESTDIR"
root=$work/root
install_components "$root" /usr zr4-didod libzr4dido1
multiarch=lib/$(gcc -print-multiarch)
check_installed "$root" usr/sbin/zr4-didod usr/bin/zr4-didoctl usr/share/man/man8/zr4-didod.8.gz \
    usr/share/man/man1/zr4-didoctl.1.gz usr/share/bash-completion/completions/zr4-didod \
    usr/share/bash-completion/completions/zr4-didoctl usr/lib/systemd/system/zr4-didod.service \
    usr/lib/sysusers.d/zr4-didod.conf usr/lib/tmpfiles.d/zr4-didod.conf \
    etc/zr4-dido/zr4-didod.conf usr/share/doc/zr4-didod/copyright
unit=$root/usr/lib/systemd/system/zr4-didod.service
check_unit_and_conffile zr4-didod "$root"

export LD_LIBRARY_PATH=$root/usr/$multiarch
daemon=$root/usr/sbin/zr4-didod
ctl=$root/usr/bin/zr4-didoctl
[ "$("$daemon" --version)" = "zr4-didod 1.00" ] || fail "zr4-didod --version"
[ "$("$ctl" --version)" = "zr4-didoctl 1.00" ] || fail "zr4-didoctl --version"
libraries=$(ldd "$daemon") # whole: grep -q would end the pipe early
grep -q "libzr4dido.so.1 => $root" <<<"$libraries" || fail "the daemon does not use libzr4dido.so.1"

echo "-- the example configuration"
status=0
err=$("$daemon" --check-config --config "$root/etc/zr4-dido/zr4-didod.conf" 2>&1) || status=$?
if getent passwd zr4-dido >/dev/null && getent group zr4-dido >/dev/null; then
    [ "$status" -eq 0 ] || fail "example configuration: $err"
else
    line=$(grep -n '^user = ' "$root/etc/zr4-dido/zr4-didod.conf" | cut -d: -f1)
    [ "$status" -eq 1 ] && [ "$err" = "$root/etc/zr4-dido/zr4-didod.conf:$line: no user zr4-dido" ] ||
        fail "example configuration without the user: $status $err"
fi
# With the pin sections uncommented it configures door and lamp.
sed -e 's/^user = .*/user = root/' -e 's/^group = .*/group = root/' -e 's/^# \(\[pin\)/\1/' \
    -e 's/^# \(name\|device_class\|direction\|debounce_ms\|gate_ms\|latch_edge\|initial\) /\1 /' \
    "$root/etc/zr4-dido/zr4-didod.conf" >"$work/example.conf"
grep -q '^\[pin 11\]' "$work/example.conf" || fail "no pin section to uncomment"
"$daemon" --check-config --config "$work/example.conf" || fail "the example's pin sections"

echo "-- systemd: unit, sysusers.d, tmpfiles.d"
if command -v systemd-analyze >/dev/null; then
    verify_unit "$unit" "$daemon" "$root"
    scratch=$work/scratch
    apply_sysusers "$root" "$scratch"
    mkdir -p "$scratch/run"
    cp -r "$root/usr/lib/tmpfiles.d" "$scratch/usr/lib/"
    grep -q '^zr4-dido:x:[0-9]*:[0-9]*:ZR4 digital I/O service:/:/usr/sbin/nologin$' \
        "$scratch/etc/passwd" || fail "sysusers user: $(cat "$scratch/etc/passwd")"
    gid=$(awk -F: '$1 == "zr4-dido" {print $3}' "$scratch/etc/group")
    [ -n "$gid" ] || fail "sysusers group"
    systemd-tmpfiles --root="$scratch" --create zr4-didod.conf 2>/dev/null || fail "systemd-tmpfiles"
    [ "$(stat -c '%a %u %g' "$scratch/run/zr4-dido")" = "750 0 $gid" ] ||
        fail "/run/zr4-dido: $(stat -c '%a %u %g' "$scratch/run/zr4-dido")"
    [ "$(stat -c '%a %u' "$scratch/run/ZR4_DIDO.lock")" = "600 0" ] || fail "/run/ZR4_DIDO.lock"
elif [ "${CI:-}" = true ]; then
    fail "systemd is not installed"
fi

echo "-- man pages"
check_man_pages "$source/man/zr4-didod.8" "$source/man/zr4-didoctl.1"
# As installed, they carry the project's version, as the programs do.
version=$("$build/zr4-didod" --version | cut -d' ' -f2)
for page in usr/share/man/man8/zr4-didod.8.gz usr/share/man/man1/zr4-didoctl.1.gz; do
    header=$(zcat "$root/$page" | sed -n 1p) # sed reads it all: no SIGPIPE under pipefail
    [[ "$header" == *"\"ZR4_DIDO $version\""* ]] || fail "$page does not carry version $version: $header"
done

echo "-- the installed daemon and client under vboard"
cat >"$work/run.conf" <<EOF
[daemon]
socket = $work/s.sock
runtime_dir = $work
state_dir = $work
user = root
group = root
[pin 02]
name = fan
direction = out
initial = 1
EOF
start_daemon "$daemon" "$work/run.conf"
for _ in $(seq 300); do
    "$ctl" --socket "$work/s.sock" status >/dev/null 2>&1 && break
    sleep 0.05
done
[ "$("$ctl" --socket "$work/s.sock" get fan)" = "02 fan out 1" ] || fail "get fan: $(cat "$work/log")"
"$ctl" --socket "$work/s.sock" set fan=0 || fail "set fan=0"
[ "$("$ctl" --socket "$work/s.sock" get 2)" = "02 fan out 0" ] || fail "get 2"
pid=$("$ctl" --socket "$work/s.sock" --json status | sed 's/.*"pid":\([0-9]*\).*/\1/')
kill -TERM "$pid"
wait "$vboard_pid" || fail "the daemon ended with $?"

echo "-- bash completion"
completion=$root/usr/share/bash-completion/completions/zr4-didoctl
# As bash hands it over: COMP_WORDS split at = and :, the line as typed.
complete_typed() {
    local line=$1
    bash --norc --noprofile -c '
        source "$1"
        COMP_LINE=$2; COMP_POINT=${#COMP_LINE}
        read -r -a COMP_WORDS <<<"$(sed -e "s/\([=:]\)/ \1 /g" <<<"$COMP_LINE")"
        [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        _zr4_didoctl; echo "${COMPREPLY[*]}"' _ "$completion" "$line"
}
check_completion() {
    local expected=$1 line=$2 got
    got=$(complete_typed "$line")
    [ "$got" = "$expected" ] || fail "completion of '$line': '$got', expected '$expected'"
}
check_completion "get set mode pulse pulses mon wait status unlatch" "zr4-didoctl "
check_completion "mode mon" "zr4-didoctl --json m"
check_completion "01 02 03 04 11 12 13 14" "zr4-didoctl --socket /nonexistent get "
check_completion "0 1" "zr4-didoctl --socket /nonexistent set 11="
check_completion "out out:0 out:1" "zr4-didoctl --socket /nonexistent mode 12=o"
check_completion "11= 12= 13= 14=" "zr4-didoctl --socket /nonexistent set 1"
check_completion "0 1" "zr4-didoctl --socket /nonexistent mode 12=out:"
check_completion "rising falling high low" "zr4-didoctl --socket /nonexistent wait 11 "
check_completion "rising falling both" "zr4-didoctl mon --edge "
check_completion "--socket --json -h --help --version --edge -n --idle-timeout" "zr4-didoctl mon -"
check_completion "--timeout" "zr4-didoctl wait 11 --t"
check_completion "01 02 03 04 11 12 13 14" "zr4-didoctl --socket /nonexistent unlatch "
check_completion "" "zr4-didoctl --socket /nonexistent unlatch 11 "
check_completion "--version --verbose" "zr4-didoctl get --v"
check_completion "" "zr4-didoctl wait 11 high "
check_completion "0 1" "zr4-didoctl --socket /nonexistent pulse 02="
check_completion "11 12 13 14" "zr4-didoctl --socket /nonexistent pulses 1"
check_completion "" "zr4-didoctl --socket /nonexistent pulses 11="
check_completion "" "zr4-didoctl --socket /nonexistent pulses 11 "
check_completion "--socket --json -h --help --version -v --verbose" "zr4-didoctl get -"
check_completion "" "zr4-didoctl --socket /nonexistent pulse 02=1 "
[ "$(bash --norc --noprofile -c 'source "$1"; COMP_WORDS=(zr4-didod --c); COMP_CWORD=1
    _zr4_didod; echo "${COMPREPLY[*]}"' _ "$root/usr/share/bash-completion/completions/zr4-didod")" = \
    "--config --check-config" ] || fail "zr4-didod completion"

echo "-- the Debian package"
build_deb zr4-didod
[ "$(field Package)" = zr4-didod ] || fail "Package: $(field Package)"
[ "$(field Section)" = admin ] || fail "Section: $(field Section)"
[[ "$(field Depends)" == "libzr4dido1 (= 1.00), systemd | systemd-standalone-sysusers, libc6 (>= "* ]] ||
    fail "Depends: $(field Depends)"
for lib in libsystemd0 libinih1 libmodbus5 libstdc++6; do
    [[ "$(field Depends)" == *"$lib"* ]] || fail "Depends lacks $lib: $(field Depends)"
done
check_deb_files ./usr/sbin/zr4-didod ./usr/bin/zr4-didoctl ./usr/lib/systemd/system/zr4-didod.service \
    ./usr/lib/sysusers.d/zr4-didod.conf ./usr/lib/tmpfiles.d/zr4-didod.conf \
    ./etc/zr4-dido/zr4-didod.conf ./usr/share/man/man8/zr4-didod.8.gz \
    ./usr/share/man/man1/zr4-didoctl.1.gz ./usr/share/bash-completion/completions/zr4-didoctl \
    ./usr/share/doc/zr4-didod/changelog.gz
grep -q '^-rw-r--r-- ./etc/zr4-dido/zr4-didod.conf$' <<<"$listing" || fail "configuration mode"
check_deb_scripts /etc/zr4-dido/zr4-didod.conf
grep -q 'systemd-sysusers zr4-didod.conf' "$control/postinst" || fail "postinst creates no user"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/zr4-didod.service |
    grep -qx 'ExecStart=/usr/sbin/zr4-didod' || fail "the package's unit"
run_lintian
echo "service packaging: all checks passed"

# Sourced by the packaging tests after script_setup.sh: the checks the
# packages of the service programs share. They use $build, $work and fail().

# install_components ROOT PREFIX COMPONENT...: each component installed as
# under PREFIX, into the folder ROOT (DESTDIR).
install_components() {
    local root=$1 prefix=$2 component
    shift 2
    for component in "$@"; do
        DESTDIR="$root" cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
    done
}

# check_installed ROOT FILE...: each FILE (relative to /) is in ROOT.
check_installed() {
    local root=$1 f
    shift
    for f in "$@"; do
        [ -f "$root/$f" ] || fail "not installed: /$f"
    done
}

# check_unit_and_conffile NAME ROOT: ROOT has NAME installed for /usr. Its
# unit names /usr/sbin/NAME; an edited /etc/zr4-dido/NAME.conf survives a
# second install; under the prefix /opt/zr4 the unit names the program there.
check_unit_and_conffile() {
    local name=$1 root=$2
    local unit=$root/usr/lib/systemd/system/$name.service
    local config=$root/etc/zr4-dido/$name.conf
    grep -qx "ExecStart=/usr/sbin/$name" "$unit" || fail "ExecStart: $(grep ExecStart= "$unit")"
    echo "; mine" >>"$config"
    install_components "$root" /usr "$name"
    tail -1 "$config" | grep -qx '; mine' || fail "configuration overwritten"
    install_components "$work/opt" /opt/zr4 "$name"
    grep -qx "ExecStart=/opt/zr4/sbin/$name" "$work/opt/opt/zr4/lib/systemd/system/$name.service" ||
        fail "ExecStart under /opt/zr4"
}

# verify_unit UNIT PROGRAM ROOT [IGNORED]: systemd-analyze verify of the
# unit with ExecStart pointing at PROGRAM, the man pages from ROOT; lines
# matching IGNORED (a grep pattern) do not count.
verify_unit() {
    local unit=$1 program=$2 root=$3 ignored=${4:-}
    local copy
    copy=$work/$(basename "$unit")
    sed "s|^ExecStart=.*|ExecStart=$program|" "$unit" >"$copy"
    local out status=0
    out=$(MANPATH=$root/usr/share/man systemd-analyze verify "$copy" 2>&1) || status=$?
    if [ -n "$ignored" ]; then
        out=$(grep -v -- "$ignored" <<<"$out" || true)
    elif [ "$status" -ne 0 ]; then
        fail "systemd-analyze verify: $out"
    fi
    [ -z "$out" ] || fail "systemd-analyze verify: $out"
}

# apply_sysusers ROOT SCRATCH: the sysusers.d entries of ROOT applied by
# systemd's own tool to the empty root SCRATCH (its /etc/passwd and group).
apply_sysusers() {
    local root=$1 scratch=$2
    mkdir -p "$scratch/etc" "$scratch/usr/lib"
    cp -r "$root/usr/lib/sysusers.d" "$scratch/usr/lib/"
    touch "$scratch/etc/passwd" "$scratch/etc/group"
    systemd-sysusers --root="$scratch" >/dev/null 2>&1 || fail "systemd-sysusers"
}

# check_service_user SCRATCH NAME GECOS: after apply_sysusers, SCRATCH has
# the system user NAME (no login) and NAME is a member of the group zr4-dido.
check_service_user() {
    local scratch=$1 name=$2 gecos=$3
    grep -q "^$name:x:[0-9]*:[0-9]*:$gecos:/:/usr/sbin/nologin\$" "$scratch/etc/passwd" ||
        fail "sysusers user: $(cat "$scratch/etc/passwd")"
    grep -q "^zr4-dido:x:[0-9]*:$name\$" "$scratch/etc/group" ||
        fail "$name is not in the group zr4-dido: $(cat "$scratch/etc/group")"
}

# start_daemon DAEMON CONFIG: DAEMON runs under the build's vboard (its
# state in $work/board, its log in $work/log) in the background; $vboard_pid
# is vboard's, killed (with the daemon) when the script ends.
start_daemon() {
    "$build/vboard" --state "$work/board" -- "$1" --config "$2" 2>"$work/log" &
    vboard_pid=$!
    trap 'kill -9 $vboard_pid 2>/dev/null || true; rm -rf "$work"' EXIT
}

# check_man_pages PAGE...: groff finds nothing to warn about.
check_man_pages() {
    local page warnings
    for page in "$@"; do
        warnings=$(groff -man -ww -z "$page" 2>&1)
        [ -z "$warnings" ] || fail "groff on $page: $warnings"
    done
}

# build_deb NAME [ARCHITECTURE]: cpack builds NAME's package (amd64 unless
# said) into $work/package; its path in $deb, and field FIELD reads its
# control fields.
build_deb() {
    local name=$1 architecture=${2:-amd64}
    (cd "$build" && cpack -G DEB -D CPACK_COMPONENTS_ALL="$name" -B "$work/package" >/dev/null 2>&1) ||
        fail "cpack failed"
    deb=$work/package/${name}_1.00_${architecture}.deb
    [ -f "$deb" ] || fail "no $deb: $(ls "$work/package")"
}
field() { dpkg-deb -f "$deb" "$1"; }

# check_deb_files FILE...: the package $deb holds each ./FILE; its listing
# ("MODE ./PATH" a line) stays in $listing.
check_deb_files() {
    local f
    listing=$(dpkg-deb -c "$deb" | awk '{print $1, $6}')
    for f in "$@"; do
        grep -q " $f\$" <<<"$listing" || fail "the package lacks $f"
    done
}

# check_deb_scripts CONFFILE: $deb marks CONFFILE, and only it, as a
# conffile; its maintainer scripts are executable shell without syntax
# errors. The control files stay in $control.
check_deb_scripts() {
    local conffile=$1 script
    control=$work/control
    dpkg-deb --control "$deb" "$control"
    [ "$(cat "$control/conffiles")" = "$conffile" ] || fail "conffiles"
    for script in postinst prerm postrm; do
        [ -x "$control/$script" ] || fail "no executable $script"
        sh -n "$control/$script" || fail "$script: syntax"
    done
}

# run_lintian: lintian finds no error or warning in $deb (in CI lintian
# must be there).
run_lintian() {
    if command -v lintian >/dev/null; then
        lintian --fail-on error,warning "$deb" || fail "lintian reports errors or warnings"
    elif [ "${CI:-}" = true ]; then
        fail "lintian is not installed"
    fi
}

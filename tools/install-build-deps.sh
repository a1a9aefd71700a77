#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, skipping those
# already installed. Run as root (or through sudo) on a fresh Debian machine:
#
#   tools/install-build-deps.sh          # the compiler, CMake, the libraries
#   tools/install-build-deps.sh --all    # also the test and quality-gate tools
set -euo pipefail

build=(cmake make gcc g++ libc6-dev pkg-config libinih-dev nlohmann-json3-dev libsystemd-dev
    libmodbus-dev libmosquitto-dev libmicrohttpd-dev libcrypt-dev libssl-dev)
tests=(libgtest-dev clang libclang-rt-14-dev clang-tidy clang-format cppcheck lintian groff-base
    dpkg-dev file systemd mbpoll python3-pymodbus python3-serial-asyncio python3-pytest
    mypy mosquitto mosquitto-clients python3-paho-mqtt curl openssl prometheus
    chromium chromium-driver python3-selenium fonts-dejavu-core)

packages=("${build[@]}")
if [ "${1:-}" = "--all" ]; then
    packages+=("${tests[@]}")
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# While another apt or dpkg runs (unattended-upgrades, a second terminal),
# apt-get waits up to five minutes for the dpkg lock. It does not wait for
# the lock of the package lists that update takes: update is tried again,
# as long, while it finds that lock taken.
lock_timeout=300
apt_get=(apt-get -o "DPkg::Lock::Timeout=$lock_timeout")
[ "$(id -u)" -eq 0 ] || apt_get=(sudo "${apt_get[@]}")
waited=0
until out=$("${apt_get[@]}" update -q 2>&1); do
    if ! grep -q 'Could not get lock' <<<"$out" || [ "$waited" -ge "$lock_timeout" ]; then
        printf '%s\n' "$out" >&2
        exit 1
    fi
    [ "$waited" -gt 0 ] || echo "waiting for another apt to finish with the package lists" >&2
    sleep 2
    waited=$((waited + 2))
done
printf '%s\n' "$out"
"${apt_get[@]}" install -y -q --no-install-recommends "${missing[@]}"

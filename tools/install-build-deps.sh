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
apt_get=(apt-get)
[ "$(id -u)" -eq 0 ] || apt_get=(sudo apt-get)
"${apt_get[@]}" update -q
"${apt_get[@]}" install -y -q --no-install-recommends "${missing[@]}"

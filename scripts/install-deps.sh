#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Sorrel need, and only those missing.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config ccache
    clang libclang-rt-14-dev llvm-14 lld
    libgtest-dev libgmock-dev libbenchmark-dev
    libsqlite3-dev libxml2-dev libpcre2-dev libjson-c-dev libssl-dev zlib1g-dev libc-ares-dev
    openssl curl aria2 wget2 sqlite3 dnsmasq-base
    nginx-light lighttpd vsftpd dante-server microsocks tinyproxy
    qt6-base-dev libxcb1-dev qt6-translations-l10n iputils-ping xvfb xauth fonts-noto-cjk dbus-daemon openbox xdotool x11-utils
    iproute2 binutils miniupnpd-nftables nftables miniupnpc e2fsprogs mount
    qtkeychain-qt6-dev gnome-keyring libsecret-1-0 libsecret-1-dev dbus-bin
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The second FTP server of the tests cannot be installed beside vsftpd: it is unpacked under build-deps/.
fetch="$(dirname "$0")/fetch-proftpd.sh"
if ! "$fetch" 2>/dev/null; then
    "${sudo[@]}" apt-get update -q
    "$fetch" || echo "install-deps: proftpd could not be unpacked; the FTP tests against it will be skipped" >&2
fi

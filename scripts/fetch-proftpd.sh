#!/usr/bin/env bash
# The tests' second FTP server. proftpd's Debian package conflicts with vsftpd's, so it is not installed:
# its package, and those of its libraries that this machine lacks, are downloaded and unpacked into a
# folder of their own, and the tests run that copy with LD_LIBRARY_PATH pointing into it.
# Usage: fetch-proftpd.sh [folder]   (default: build-deps/proftpd beside this script's folder)
set -euo pipefail

dest=${1:-"$(cd "$(dirname "$0")/.." && pwd)/build-deps/proftpd"}
libs="$dest/usr/lib/x86_64-linux-gnu"
binary="$dest/usr/sbin/proftpd"

works() {
    [ -x "$binary" ] && LD_LIBRARY_PATH="$libs" "$binary" -v >/dev/null 2>&1
}
works && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# apt's download user cannot write to a private temporary folder; make it reachable.
chmod 755 "$work"

# proftpd-core and every library it depends on that is not installed here.
wanted=(proftpd-core)
for dep in $(apt-cache depends --important proftpd-core | awk '/Depends:/ {print $2}' | tr -d '<>'); do
    if ! dpkg-query -W -f='${Status}' "$dep" 2>/dev/null | grep -q "install ok installed"; then
        case "$dep" in lib*) wanted+=("$dep") ;; esac
    fi
done
apt-get download -q "${wanted[@]}"
# Libraries of those libraries that are missing too (libmemcached needs libhashkit).
for deb in ./*.deb; do
    for dep in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (|].*//'); do
        case "$dep" in lib*) ;; *) continue ;; esac
        compgen -G "./${dep}_*.deb" >/dev/null && continue
        dpkg-query -W -f='${Status}' "$dep" 2>/dev/null | grep -q "install ok installed" && continue
        apt-get download -q "$dep"
    done
done

rm -rf "$dest"
mkdir -p "$dest"
for deb in ./*.deb; do
    dpkg-deb -x "$deb" "$dest"
done
if ! works; then
    echo "fetch-proftpd: the unpacked proftpd does not start:" >&2
    LD_LIBRARY_PATH="$libs" "$binary" -v >&2 || true
    exit 1
fi
echo "proftpd unpacked into $dest"

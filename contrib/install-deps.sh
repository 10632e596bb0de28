#!/bin/sh
# Installs, from Debian's packages, what building, running and testing tablewarden needs.
set -eu
packages="g++ cmake ninja-build pkg-config make libyaml-dev libcurl4-openssl-dev ca-certificates \
libgtest-dev python3 python3-pytest openssl iproute2 mandoc systemd nftables"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $missing
fi

#!/bin/sh
# Installs, from Debian's packages, what building, running and testing tablewarden needs.
set -eu
# clang-14 and libclang-rt-14-dev (libFuzzer's runtime) build the fuzzing targets of the tests.
# strace shows the nftables backend's tests what it sends; linux-perf (perf) profiles the benchmarks.
packages="g++ cmake ninja-build pkg-config make libyaml-dev libcurl4-openssl-dev libsystemd-dev ca-certificates \
libgtest-dev python3 python3-pytest openssl iproute2 mandoc systemd nftables clang-14 libclang-rt-14-dev \
strace linux-perf"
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

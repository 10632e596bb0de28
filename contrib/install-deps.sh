#!/bin/sh
# Installs, from Debian's packages, what building, running and testing tablewarden needs.
set -eu
# The real servers of tests/e2e/test_real_servers.py, which starts each itself with a configuration
# of its own on loopback: nginx-light (HTTP/1.1, and HTTP/2 over TLS), squid (an HTTP proxy, CONNECT)
# and dante-server (SOCKS 5). Installing them starts and enables their services (nginx on port 80
# and Squid on port 3128 of every address), which would hold the ports that the tests bind on
# loopback addresses: a server's service is stopped and disabled here when this script installed
# it, and left as it is when it was there before.
servers=""
for pair in nginx-light:nginx squid:squid dante-server:danted; do
    dpkg-query -W -f='${Status}' "${pair%%:*}" 2>/dev/null | grep -q "install ok installed" || servers="$servers ${pair#*:}"
done
# clang-14 and libclang-rt-14-dev (libFuzzer's runtime) build the fuzzing targets of the tests;
# clang-format and clang-tidy check the sources (make lint).
# musl-tools: the nftables backend is linked statically with musl (src/nft/CMakeLists.txt).
# strace shows the nftables backend's tests what it sends; linux-perf (perf) profiles the benchmarks.
sh "$(dirname "$0")/install-missing.sh" g++ musl-tools cmake ninja-build pkg-config make libyaml-dev \
    libc-ares-dev libssl-dev libnghttp2-dev libseccomp-dev ca-certificates libgtest-dev python3 python3-pytest openssl \
    iproute2 mandoc systemd nftables clang-14 libclang-rt-14-dev clang-format clang-tidy strace linux-perf \
    nginx-light squid dante-server
if [ -n "$servers" ] && [ -d /run/systemd/system ]; then
    # shellcheck disable=SC2086
    systemctl disable --now $servers
fi

#!/bin/sh
# Installs, from Debian's packages, what building, running and testing tablewarden needs.
set -eu
# clang-14 and libclang-rt-14-dev (libFuzzer's runtime) build the fuzzing targets of the tests;
# clang-format and clang-tidy check the sources (make lint).
# musl-tools: the nftables backend is linked statically with musl (src/nft/CMakeLists.txt).
# strace shows the nftables backend's tests what it sends; linux-perf (perf) profiles the benchmarks.
exec sh "$(dirname "$0")/install-missing.sh" g++ musl-tools cmake ninja-build pkg-config make libyaml-dev \
    libc-ares-dev libssl-dev libnghttp2-dev libseccomp-dev ca-certificates libgtest-dev python3 python3-pytest openssl \
    iproute2 mandoc systemd nftables clang-14 libclang-rt-14-dev clang-format clang-tidy strace linux-perf

#!/bin/sh
# Builds the Debian package: build-deb.sh [FOLDER] (default build-deb, inside the checkout).
# dpkg-buildpackage writes its results next to the tree it builds and its work files into it,
# so it builds a copy of the checkout in FOLDER/src; the .deb, .buildinfo and .changes land in
# FOLDER and the checkout stays as it was.
set -eu
cd "$(dirname "$0")/.."
out=${1:-build-deb}
rm -rf "$out"
mkdir -p "$out/src"
# The copy leaves out version control and every build folder (the output folder included).
tar --anchored --exclude-vcs --exclude='./build*' --exclude="./$out" --exclude='*/__pycache__' \
    -cf - . | tar -xf - -C "$out/src"
cd "$out/src"
DEB_BUILD_OPTIONS="parallel=2 noautodbgsym ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b
cd ..
rm -rf src
ls -l ./*.deb

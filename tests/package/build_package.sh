#!/bin/sh
# Builds the Debian package from this build tree (one cpack run) and unpacks it
# the way dpkg would lay it out, without installing anything: the files into
# OUT/root, the control files into OUT/control.
# Usage: build_package.sh CMAKE CPACK BUILD_DIR OUT
set -eu
cmake=$1
cpack=$2
build=$3
out=$4
rm -rf "$out"
mkdir -p "$out"
# What the package holds (normally built already; then this is quick).
"$cmake" --build "$build" --target quillmere_host qm_packaging_files >"$out/build.log" 2>&1 || {
    cat "$out/build.log" >&2
    exit 1
}
if ! "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1; then
    cat "$out/cpack.log" >&2
    exit 1
fi
set -- "$out"/quillmere-host_*.deb
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    echo "build_package: expected one quillmere-host_*.deb in $out" >&2
    ls -l "$out" >&2
    exit 1
fi
dpkg-deb -x "$1" "$out/root"
dpkg-deb -e "$1" "$out/control"

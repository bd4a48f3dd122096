#!/usr/bin/env bash
# Builds the Debian package orvalis_<version>_amd64.deb: a Release build of the programs alone
# (no tests) with Debian's hardening flags, packed by CPack, then checked by lintian. The
# package lands in dist/ (or $OV_PACKAGE_DIR); its size and contents are printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OV_PACKAGE_BUILD_DIR:-$root/build-package}
dist=${OV_PACKAGE_DIR:-$root/dist}

bash "$root/scripts/setup.sh"

# The flags Debian builds its own packages with (fortified functions, stack protector,
# read-only relocations bound at start-up).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# (GCC 12's false -Wrestrict at -O3 is silenced by the build itself, for the files where it
# fires: see ov_without_false_restrict in cmake/OvTargets.cmake.)
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOV_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" -j "$(nproc)"

mkdir -p "$dist"
(cd "$build" && cpack -G DEB -B "$dist" >/dev/null)
rm -rf "$dist/_CPack_Packages"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb="$dist/orvalis_${version}_$(dpkg --print-architecture).deb"

echo "=== lintian"
lintian --fail-on error "$deb"
echo "=== $deb: $(du -h "$deb" | cut -f1) ($(stat -c %s "$deb") bytes)"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

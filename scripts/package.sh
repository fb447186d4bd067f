#!/usr/bin/env bash
# Builds the Debian packages from a Release build of their own (build-package/), with the
# Debian hardening flags and only the programs they hold:
#   dinerva_<version>_<arch>.deb        the server, its systemd unit, man page, demo folder
#   dinerva-tools_<version>_<arch>.deb  the simulators (POS server, card server, tablet)
# usage: scripts/package.sh [--version VERSION] [--out DIR]
#   --version VERSION  package version (default: the project version)
#   --out DIR          where the .deb files go (default: build-package/packages)
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n 's/^# \{0,1\}//; 6,8p' "$0" >&2; exit 2; }
version=""
out=""
while (($#)); do
  case "$1" in
    --version) (($# >= 2)) || usage; version=$2; shift 2 ;;
    --out) (($# >= 2)) || usage; out=$2; shift 2 ;;
    *) usage ;;
  esac
done

build=build-package
out=$(realpath -m "${out:-$build/packages}")

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# The flags Debian builds its packages with, every hardening feature on (fortify, stack
# protector, relro, bindnow, PIE); no debug information, as the programs are stripped.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
export DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g
cppflags=$(dpkg-buildflags --get CPPFLAGS)
# The changelog's date: the last commit's, so that one commit gives one package.
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]] && epoch=$(git log -1 --format=%ct 2>/dev/null); then
  export SOURCE_DATE_EPOCH=$epoch
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DDINERVA_BENCH=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  -DDINERVA_PACKAGE_VERSION="$version" \
  -DCMAKE_C_FLAGS="$cppflags $(dpkg-buildflags --get CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$cppflags $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target dinerva_package_programs
mkdir -p "$out"
if ! log=$(cd "$build" && cpack -G DEB -B "$out" 2>&1); then
  echo "$log" >&2
  exit 1
fi
rm -rf "$out/_CPack_Packages"
ls -1 "$out"/*.deb

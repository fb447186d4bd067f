#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test: once in
# the normal build, followed by the Debian package test (tests/package/package_test.sh,
# which installs, upgrades and purges the package on this machine), once under
# AddressSanitizer + UndefinedBehaviorSanitizer with the fuzz targets (each run for a
# short, bounded time). --fast skips the sanitizer pass.
set -euo pipefail
cd "$(dirname "$0")"

fast=0
for arg in "$@"; do
  case "$arg" in
    --fast) fast=1 ;;
    *) echo "usage: ./test.sh [--fast]" >&2; exit 2 ;;
  esac
done

./scripts/install-deps.sh

jobs=$(nproc)

echo "== normal build"
cmake -S . -B build -G Ninja -DDINERVA_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

echo "== Debian packages (build, lintian, install, run as the service user, upgrade, purge)"
tests/package/package_test.sh

if ((fast)); then
  exit 0
fi

echo "== sanitizer build (clang, ASan + UBSan, fuzz targets)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DDINERVA_WERROR=ON -DDINERVA_SANITIZE=ON -DDINERVA_FUZZ=ON -DDINERVA_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j "$jobs" --timeout 900)

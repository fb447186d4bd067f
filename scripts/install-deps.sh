#!/usr/bin/env bash
# Installs, with apt-get, every Debian package that building, testing and running
# Dinerva needs, and only those still missing. Quick when everything is there.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format
  # libraries
  zlib1g-dev libsqlite3-dev libjpeg62-turbo-dev libxml2-dev
  # the status page
  libcpp-httplib-dev nlohmann-json3-dev
  # ODBC databases: the driver manager, the embedded SQLite driver, PostgreSQL's driver and
  # a PostgreSQL server for the tests that run one
  unixodbc unixodbc-dev libsqliteodbc odbc-postgresql postgresql
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libpugixml-dev
  ncompress zip unzip libjpeg-turbo-progs python3
  # Debian packages: build (dpkg-shlibdeps, dpkg-buildflags), check, install and verify the unit
  dpkg-dev lintian adduser systemd
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Installs, with apt-get, every Debian package that building, testing and running
# Dinerva needs, and only those still missing; then, with npm, playwright-core for the
# status page's browser test into tests/browser/node_modules (untracked). Quick when
# everything is there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format
  # libraries
  zlib1g-dev libsqlite3-dev libjpeg62-turbo-dev libxml2-dev
  # the status page
  libcpp-httplib-dev nlohmann-json3-dev
  # ODBC databases: the driver manager, the embedded SQLite driver, PostgreSQL's driver and
  # a PostgreSQL server for the tests that run one
  unixodbc unixodbc-dev libsqliteodbc odbc-postgresql postgresql sqlite3
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libpugixml-dev
  ncompress zip unzip pigz libjpeg-turbo-progs python3
  # the evening's picture
  gnuplot-nox
  # Debian packages: build (dpkg-shlibdeps, dpkg-buildflags), check, install and verify the unit
  dpkg-dev lintian adduser systemd
  # the status page's browser test
  chromium
  # promtool, which checks the alert rules of the monitoring pack
  prometheus
)
# Node.js and npm from Debian unless the machine already has them (its own Node.js may come
# with its own npm, which Debian's npm package would conflict with).
if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} > 0)); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The version pinned in tests/browser/package.json and its lock file (one that runs on Debian
# 12's own Node.js 18 as well as on 20 and later); no browser download (the test drives
# Debian's chromium). An install of another version is replaced.
browser="$root/tests/browser"
pinned=$(sed -n 's/.*"playwright-core": *"\([^"]*\)".*/\1/p' "$browser/package.json" | head -n 1)
installed=""
if [[ -f "$browser/node_modules/playwright-core/package.json" ]]; then
  installed=$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' \
    "$browser/node_modules/playwright-core/package.json" | head -n 1)
fi
if [[ "$installed" != "$pinned" ]]; then
  echo "install-deps: installing playwright-core $pinned into tests/browser/node_modules"
  (cd "$browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi

#!/usr/bin/env bash
# The Debian packages, installed for real on this machine: builds them with
# scripts/package.sh, checks their contents and lintian, installs them with dpkg, runs the
# server as the service user in /var/lib/dinerva (directly: systemd may not be running)
# and has a simulated tablet announce itself, upgrades to a higher version and checks that
# the edited settings, the log and a database are kept, then removes (the folder stays)
# and purges (it goes). Checks the unit with systemd-analyze verify.
#
# Needs root or sudo without a password, and a machine without Dinerva installed;
# otherwise it says why and skips. It leaves the machine as it found it, also when a step
# fails: packages purged, program folder, service user and group gone.
set -euo pipefail
cd "$(dirname "$0")/../.."

say() { echo "package test: $*"; }
fail() {
  echo "package test: FAILED: $*" >&2
  exit 1
}

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  if ! sudo -n true 2>/dev/null; then
    say "skipped: installing a package needs root or sudo without a password"
    exit 0
  fi
  sudo=(sudo -n)
fi
as_root() { "${sudo[@]}" "$@"; }
# Runs dpkg as root without a terminal; its output is shown only when it fails.
dpkg_quiet() {
  local out
  out=$(as_root env DEBIAN_FRONTEND=noninteractive dpkg "$@" 2>&1) || fail "dpkg $*:"$'\n'"$out"
}

folder=/var/lib/dinerva
unit=/usr/lib/systemd/system/dinerva.service
installed() { [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" == *" installed" ]]; }
# Whatever a package left in dpkg's and systemd's state for the unit.
unit_traces() {
  find /etc/systemd /var/lib/systemd -name '*dinerva*' 2>/dev/null | sort
}

for p in dinerva dinerva-tools; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv not-installed; then
    say "skipped: package $p is on this machine (installed or not purged); the test would replace it"
    exit 0
  fi
done
if [[ -e $folder ]]; then
  say "skipped: $folder exists; the test would replace it"
  exit 0
fi
user_existed=0 group_existed=0
getent passwd dinerva >/dev/null && user_existed=1
getent group dinerva >/dev/null && group_existed=1
traces_before=$(unit_traces)

tmp=$(mktemp -d)
server_pid=""
# Sends SIGTERM to the server and waits up to 30 s for it to end.
stop_server() {
  as_root kill -TERM "$server_pid" 2>/dev/null || true
  for _ in $(seq 150); do
    kill -0 "$server_pid" 2>/dev/null || return 0
    sleep 0.2
  done
}
cleanup() {
  local status=$?
  set +e
  if [[ -n $server_pid ]]; then
    stop_server
    as_root kill -KILL "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  as_root env DEBIAN_FRONTEND=noninteractive dpkg --purge dinerva-tools dinerva >/dev/null 2>&1
  as_root rm -rf "$folder"
  if ((!user_existed)) && getent passwd dinerva >/dev/null; then as_root userdel dinerva; fi
  if ((!group_existed)) && getent group dinerva >/dev/null; then as_root groupdel dinerva; fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT

# Free ports on loopback: the command port with the discovery port below it, and the
# tablet's reply port on its own address.
read -r port reply_port < <(python3 - <<'PY'
import socket
def free(kind, host, port=0):
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind((host, port))
        return s.getsockname()[1]
    except OSError:
        return 0
    finally:
        s.close()
for _ in range(50):
    p = free(socket.SOCK_STREAM, "127.0.0.1")
    if p > 1025 and free(socket.SOCK_DGRAM, "127.0.0.1", p - 1):
        break
print(p, free(socket.SOCK_STREAM, "127.0.0.2"))
PY
)

say "building"
scripts/package.sh --out "$tmp/v1" >/dev/null
version=$(grep -oP '^project\(Dinerva VERSION \K[0-9.]+' CMakeLists.txt)
higher=$version.1
scripts/package.sh --version "$higher" --out "$tmp/v2" >/dev/null
arch=$(dpkg --print-architecture)
server_deb=$tmp/v1/dinerva_${version}_${arch}.deb
tools_deb=$tmp/v1/dinerva-tools_${version}_${arch}.deb
[[ -f $server_deb && -f $tools_deb ]] || fail "no $server_deb or $tools_deb: $(ls "$tmp/v1")"

say "contents"
server_files=$(dpkg-deb -c "$server_deb" | awk '{print $6}')
tools_files=$(dpkg-deb -c "$tools_deb" | awk '{print $6}')
for f in ./usr/bin/dinerva ./usr/lib/systemd/system/dinerva.service \
  ./usr/share/man/man1/dinerva.1.gz ./usr/share/man/man5/dinerva.conf.5.gz \
  ./usr/share/dinerva/monitoring/dinerva-alerts.yml \
  ./usr/share/dinerva/monitoring/dinerva-dashboard.json ./usr/share/doc/dinerva/copyright \
  ./usr/share/doc/dinerva/changelog.gz ./usr/share/dinerva/Dinerva.ini \
  ./usr/share/dinerva/demo/Dinerva.ini ./usr/share/dinerva/demo/XMLS/settings.xml \
  ./usr/share/dinerva/demo/Localization/eng.xml ./usr/share/dinerva/demo/restaurant/menuitems.xml; do
  grep -qxF "$f" <<<"$server_files" || fail "$f missing from $(basename "$server_deb")"
done
for f in ./usr/bin/dinerva-possim ./usr/bin/dinerva-tablet ./usr/bin/dinerva-cardsim \
  ./usr/share/man/man1/dinerva-tablet.1.gz ./usr/share/doc/dinerva-tools/copyright; do
  grep -qxF "$f" <<<"$tools_files" || fail "$f missing from $(basename "$tools_deb")"
done
if grep -q 'dinerva-possim\|dinerva-tablet\|dinerva-cardsim' <<<"$server_files"; then
  fail "the server package holds a simulator"
fi
depends=$(dpkg-deb -f "$server_deb" Depends)
for d in adduser libc6 libstdc++6 libsqliteodbc; do
  tr ',' '\n' <<<"$depends" | awk '{print $1}' | grep -qxF "$d" || fail "Depends lacks $d: $depends"
done

say "lintian"
# lintian unpacks into TMPDIR and leaves its folders behind; keep them in ours.
lintian_out=$(TMPDIR="$tmp" lintian "$server_deb" "$tools_deb" 2>&1 | grep -v 'running with root privileges' || true)
if grep -q '^E:' <<<"$lintian_out"; then fail "lintian errors:"$'\n'"$lintian_out"; fi
# Every warning kept is listed in the README.
while read -r tag; do
  [[ -z $tag ]] && continue
  grep -qF -- "$tag" README.md || fail "lintian warning $tag is not listed in README.md"
done < <(awk '/^W:/ {print $3}' <<<"$lintian_out" | sort -u)

say "install"
dpkg_quiet -i "$server_deb" "$tools_deb"
if [[ -d /run/systemd/system ]]; then
  # The package started the service; the test runs the server itself.
  as_root systemctl stop dinerva.service
fi
getent passwd dinerva >/dev/null || fail "no user dinerva"
[[ "$(as_root stat -c '%U:%G %a' "$folder")" == "dinerva:dinerva 750" ]] ||
  fail "$folder: $(as_root stat -c '%U:%G %a' "$folder")"
[[ "$(as_root stat -c '%U %a' "$folder/Dinerva.ini")" == "dinerva 640" ]] ||
  fail "Dinerva.ini: $(as_root stat -c '%U %a' "$folder/Dinerva.ini")"
as_root cmp -s /usr/share/dinerva/Dinerva.ini "$folder/Dinerva.ini" || fail "Dinerva.ini is not the template"
for f in XMLS/settings.xml XMLS/locres.xml Localization/eng.xml Localization/rus.xml; do
  as_root test -f "$folder/$f" || fail "$folder/$f missing"
done
as_root test ! -e "$folder/restaurant" || fail "the demo restaurant was copied into $folder"

say "systemd-analyze verify"
systemd-analyze verify --man=no "$unit" || fail "systemd-analyze verify $unit"

say "run as dinerva"
as_root sed -i -e "s/^TCPPort=.*/TCPPort=$port\nTabletReplyPort=$reply_port\nTabletListenAddress=127.0.0.1/" \
  -e '1i ; edited on site' "$folder/Dinerva.ini"
as_root cp "$folder/Dinerva.ini" "$tmp/Dinerva.ini.edited"
# Started without a function or subshell around it, so that $! is the server (or sudo,
# which hands signals on to it).
# The ODBC environment the unit gives the service (its Environment= line).
odbc_env=$(sed -n 's/^Environment=//p' "$unit")
[[ -n $odbc_env ]] || fail "$unit sets no ODBC environment"
# shellcheck disable=SC2086  # the line is a list of NAME=value words
"${sudo[@]}" setpriv --reuid=dinerva --regid=dinerva --init-groups -- env $odbc_env \
  /usr/bin/dinerva --dir "$folder" --instance-name "dinerva-package-test-$$" &
server_pid=$!
log() { as_root cat "$folder/Serv.log" 2>/dev/null || true; }
log_has() { grep -qF -- "$1" <<<"$(log)"; }
for _ in $(seq 100); do
  log_has 'TCPServerThread: START.' && break
  kill -0 "$server_pid" 2>/dev/null || fail "the server ended at start:"$'\n'"$(log)"
  sleep 0.2
done
log_has 'TCPServerThread: START.' || fail "no listener after 20 s:"$'\n'"$(log)"
tablet_out=$(timeout 60 dinerva-tablet --server "127.0.0.1:$port" --address 127.0.0.2 \
  --reply-port "$reply_port" --idle 10 --wait 30 2Start:DEV1) ||
  fail "dinerva-tablet: $tablet_out"$'\n'"$(log)"
grep -q 'reply "xmls"' <<<"$tablet_out" && grep -q 'file "xml:settings.xml"' <<<"$tablet_out" ||
  fail "the announcement was not answered with the settings file:"$'\n'"$tablet_out"$'\n'"$(log)"
# The default messages database works out of the box: a waiter message is stored in it.
timeout 60 dinerva-tablet --server "127.0.0.1:$port" --address 127.0.0.2 \
  --reply-port "$reply_port" --idle 10 --wait 30 2Start:DEV1 \
  'WaiterComment:DEV1;1;Anna;5;0;Package check' >/dev/null ||
  fail "dinerva-tablet WaiterComment failed"$'\n'"$(log)"
stored=0
for _ in $(seq 100); do
  stored=$(as_root sqlite3 "$folder/msgs.db" "select count(*) from WAITERCOMMENT" 2>/dev/null || echo 0)
  [[ $stored == 1 ]] && break
  sleep 0.2
done
[[ $stored == 1 ]] || fail "the waiter message did not reach msgs.db ($stored rows):"$'\n'"$(log)"
stop_server
status=0
wait "$server_pid" || status=$?
server_pid=""
((status == 0)) || fail "the server ended with status $status:"$'\n'"$(log)"
log_has 'Application is about to be normally closed.' || fail "no orderly stop:"$'\n'"$(log)"
others=$(as_root find "$folder" ! -user dinerva)
[[ -z $others ]] || fail "not owned by dinerva: $others"
# A database of the running server, to be kept like the settings and the log.
as_root setpriv --reuid=dinerva --regid=dinerva --init-groups -- \
  sh -c "echo rows > '$folder/menusync.db'"
as_root cp "$folder/Serv.log" "$tmp/Serv.log.before"
# A folder spelt otherwise (as the server allows), a file deleted, a file edited: the
# upgrade uses the folder as it is, brings the deleted file back and keeps the edit.
as_root mv "$folder/XMLS" "$folder/XMLs"
as_root rm "$folder/XMLs/locres.xml"
as_root sed -i '$a <!-- edited on site -->' "$folder/Localization/eng.xml"
as_root cp "$folder/Localization/eng.xml" "$tmp/eng.xml.edited"

say "upgrade to $higher"
dpkg_quiet -i "$tmp/v2/dinerva_${higher}_${arch}.deb" "$tmp/v2/dinerva-tools_${higher}_${arch}.deb"
[[ "$(dpkg-query -W -f='${Version}' dinerva)" == "$higher" ]] || fail "dinerva is not at $higher"
as_root cmp "$tmp/Dinerva.ini.edited" "$folder/Dinerva.ini" || fail "the upgrade changed Dinerva.ini"
# The log as it was (a service that systemd restarted may have added lines).
as_root cmp -n "$(stat -c %s "$tmp/Serv.log.before")" "$tmp/Serv.log.before" "$folder/Serv.log" ||
  fail "the upgrade changed Serv.log"
as_root grep -qx rows "$folder/menusync.db" || fail "the upgrade lost menusync.db"
as_root cmp "$tmp/eng.xml.edited" "$folder/Localization/eng.xml" || fail "the upgrade replaced eng.xml"
as_root test -f "$folder/XMLs/locres.xml" || fail "the upgrade did not bring back locres.xml"
as_root test ! -e "$folder/XMLS" || fail "the upgrade made XMLS beside XMLs"

say "remove keeps the program folder, purge deletes it"
dpkg_quiet --remove dinerva-tools dinerva
[[ ! -e /usr/bin/dinerva ]] || fail "/usr/bin/dinerva still there after remove"
as_root cmp "$tmp/Dinerva.ini.edited" "$folder/Dinerva.ini" || fail "remove changed Dinerva.ini"
as_root grep -qx rows "$folder/menusync.db" || fail "remove lost menusync.db"
dpkg_quiet --purge dinerva
[[ ! -e $folder ]] || fail "$folder still there after purge"
installed dinerva && fail "dinerva still installed after purge"
[[ "$(unit_traces)" == "$traces_before" ]] ||
  fail "systemd state left after purge: $(unit_traces)"

say "passed"

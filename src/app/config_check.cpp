/*
 * Builds the configuration report. LoadFiles reads the main and own settings files once into a
 * Files bundle. Each Check function then appends OK, WARN or FAIL lines to one shared vector in a
 * fixed order: the files and their text, the writable folders, and the language file. The ports,
 * the POS, the card server and both databases follow only when ports_and_peers is set. Values go
 * through the settings list, so a check sees the value in force and not the raw text. ConfigReport
 * formats and counts those lines, and UnreadableSettings reuses the same loading to gate a normal
 * start.
 */
#include "app/config_check.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/instance_lock.h"
#include "common/file_util.h"
#include "common/ini_file.h"
#include "common/socket.h"
#include "common/strings.h"
#include "core/localization.h"
#include "core/log.h"
#include "core/settings.h"
#include "services/odbc.h"
#include "velk7/transport.h"

namespace dinerva {
namespace {

namespace fs = std::filesystem;
using L = CheckLevel;

// Errors are errno values, with 0 meaning read. When shared is true, own is a copy of main and
// own_error stays 0.
struct Files {
  fs::path main_file, own_file;
  IniFile main, own;
  int main_error = 0, own_error = 0;
  bool shared = true;  // the own settings file is Dinerva.ini itself
};

Files LoadFiles(const fs::path& folder, const std::string& exe_name) {
  Files f;
  const Settings settings(folder, exe_name);
  f.main_file = settings.main_file();
  f.own_file = settings.own_file();
  f.main = IniFile::Load(f.main_file, &f.main_error);
  // When both paths are equal, own is copied from main rather than loaded again, so the file is
  // read once and its error is reported once.
  f.shared = f.main_file == f.own_file;
  if (f.shared) {
    f.own = f.main;
  } else {
    f.own = IniFile::Load(f.own_file, &f.own_error);
  }
  return f;
}

// Reads the values as the server does, from the files checked.
std::string Value(const Files& f, std::string_view section, std::string_view key) {
  const SettingEntry* entry = FindSetting(section, key);
  // The entry's own_file flag picks which file holds the key. A name missing from the settings
  // list gives an empty string.
  return entry ? EffectiveValue(*entry, entry->own_file ? f.own : f.main) : std::string();
}
// Only a non-empty text in the right file counts: a missing key, "Key =" with nothing after it, or
// a name missing from the settings list is not given. Callers use this to grade a failing default
// as WARN rather than FAIL.
bool Given(const Files& f, std::string_view section, std::string_view key) {
  const SettingEntry* entry = FindSetting(section, key);
  if (!entry) return false;
  const std::optional<std::string> v = (entry->own_file ? f.own : f.main).Get(section, key);
  return v && !v->empty();
}

void CheckFile(std::vector<CheckLine>& out, const fs::path& file, int error, bool bom,
               std::string_view what) {
  // A missing file is only a WARN because defaults apply. Any other errno is a FAIL, matching
  // UnreadableSettings, which stops the start.
  if (error == ENOENT) {
    out.push_back({L::kWarn, file.string() + " not found: every " + std::string(what) +
                                 " takes its default"});
  } else if (error != 0) {
    out.push_back({L::kFail, "cannot read " + file.string() + ": " + ErrnoText(error) +
                                 "; make it a readable file (the server refuses to start on it)"});
  } else {
    out.push_back(
        {L::kOk, file.string() + " read" +
                     (bom ? " (the UTF-8 byte order mark at its start is skipped)" : "")});
  }
}

// Whether a file can be made in `folder`: a probe file made and removed at once.
void CheckWritable(std::vector<CheckLine>& out, const fs::path& folder, const std::string& what) {
  // mkstemp rewrites the six X's in place, so probe must be a writable string; the same buffer
  // then names the file for unlink.
  std::string probe = (folder / ".dinerva-check-XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  // errno is read at once in this branch, before any other call can change it.
  if (fd < 0) {
    out.push_back({L::kFail, what + " " + folder.string() + " is not writable: " +
                                 ErrnoText(errno) + "; give the server's user write access"});
    return;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  out.push_back({L::kOk, what + " " + folder.string() + " is writable"});
}

void CheckFolders(std::vector<CheckLine>& out, const fs::path& folder, const Files& f) {
  CheckWritable(out, folder, "program folder");
  // Only working folders that already exist are probed; a missing one produces no line.
  for (const char* name : {"Images", "TMP", "XMLS", "Messages", "Reserv"}) {
    std::error_code ec;
    const fs::path sub = ResolveBelow(folder, name);
    // A missing working folder is made at start.
    if (fs::is_directory(sub, ec)) CheckWritable(out, sub, "working folder");
  }
  const std::string log_dir = Value(f, "LOGTOFILE", "LogDir");
  // With no LogDir set, the log folder is not checked.
  if (log_dir.empty()) return;
  try {
    const fs::path dir = ResolveBelow(folder, log_dir);
    std::error_code ec;
    if (fs::is_directory(dir, ec)) CheckWritable(out, dir, "[LOGTOFILE] LogDir");
  } catch (const FileError&) {
    out.push_back({L::kFail, "[LOGTOFILE] LogDir = " + log_dir +
                                 " leaves the program folder and is not made; name a folder "
                                 "below it"});
  }
}

void CheckLanguage(std::vector<CheckLine>& out, const fs::path& folder, const Files& f) {
  // Lang is lowercased before the exact comparison with each short name. Given tells whether a
  // failure below is the admin's setting or the default.
  const std::string lang = AsciiLower(Value(f, "Service", "Lang"));
  const bool configured = Given(f, "Service", "Lang");
  Localization localization(folder, Log::Null());
  localization.ReadLanguages();
  std::string found;
  // Non-matching short names collect in found for the message. For example, Lang "de" with
  // languages "en", "fr" gives "found: en, fr". The first match ends the function with exactly one
  // line.
  for (const TLanguagesListItem& l : localization.Languages()) {
    if (l.shortname != lang) {
      found += (found.empty() ? "" : ", ") + l.shortname;
      continue;
    }
    try {
      // Both steps must stay below their base: the Localization folder below the program folder,
      // and the listed file name below Localization.
      const fs::path file = ResolveBelow(ResolveBelow(folder, "Localization"), l.filename);
      std::error_code ec;
      if (fs::is_regular_file(file, ec)) {
        out.push_back({L::kOk, "language '" + lang + "': " + file.string()});
        return;
      }
      out.push_back({L::kFail, "language '" + lang + "': its texts file " + file.string() +
                                   " is missing; put it there"});
    } catch (const FileError&) {
      out.push_back({L::kFail, "language '" + lang + "': its file name '" + l.filename +
                                   "' leaves the Localization folder"});
    }
    return;
  }
  // This point is reached only when no language matched. A configured Lang is a FAIL, and the
  // default is a WARN.
  out.push_back({configured ? L::kFail : L::kWarn,
                 "language '" + lang + "' ([Service] Lang" + (configured ? "" : ", the default") +
                     "): no file in " + ResolveBelow(folder, "Localization").string() +
                     " names it (found: " + (found.empty() ? "none" : found) +
                     "); tablets get the built-in texts. Add its file or set Lang to one found"});
}

// Binds a port the way the server will, and lets it go again.
void CheckPort(std::vector<CheckLine>& out, const std::string& setting, int port, uint32_t ip,
               bool udp, const std::string& use) {
  int err = 0;
  // step starts as "bind" and is only updated by TcpListen, so a UDP failure is always reported as
  // a bind.
  const char* step = "bind";
  Socket s = udp ? UdpBind(ip, static_cast<uint16_t>(port), &err)
                 : TcpListen(ip, static_cast<uint16_t>(port), 1, &err, &step);
  const std::string where = DottedAddress(ip) + ":" + std::to_string(port) + (udp ? "/udp" : "");
  if (s.valid()) {
    out.push_back({L::kOk, setting + ": " + where + " is free for " + use});
    return;
  }
  std::string todo = "; stop what holds it or choose another port";
  // Later assignments win. Any errno other than these two keeps the generic advice.
  if (err == EACCES) todo = "; a port of 1024 or below needs the capability to bind it";
  if (err == EADDRNOTAVAIL) todo = "; the address is not one of this machine's";
  out.push_back({L::kFail, setting + ": " + where + " for " + use + " cannot be bound: " + step +
                               ": " + ErrnoText(err) + todo});
}

void CheckPorts(std::vector<CheckLine>& out, const Files& f, const ConfigCheckOptions& o) {
  InstanceLock lock;
  // The lock keeps the port probes away from a running server of the same name. EWOULDBLOCK means
  // such a server runs, which is fine. The lock is held only until this function returns, when its
  // destructor removes the file.
  if (!lock.Acquire(o.instance_name, o.program_folder)) {
    if (lock.error() == EWOULDBLOCK) {
      out.push_back({L::kOk, "a server of this instance name runs (lock file " +
                                 lock.path().string() + "); its ports are not checked"});
    } else {
      out.push_back({L::kFail, "the single-instance lock file " + lock.path().string() +
                                   " cannot be made: " + ErrnoText(lock.error()) +
                                   "; the folder must be writable for the server's user"});
    }
    return;
  }
  // An invalid address is reported as a FAIL, but the tablet ports are still probed on
  // kAnyAddress.
  uint32_t tablet_ip = kAnyAddress;
  if (const std::string a = Value(f, "Service", "TabletListenAddress"); !a.empty()) {
    if (std::optional<uint32_t> ip = ParseAddress(a)) {
      tablet_ip = *ip;
    } else {
      out.push_back(
          {L::kFail, "[Service] TabletListenAddress = " + a + " is not a dotted IPv4 address"});
    }
  }
  const int tcp = ParseInt(Value(f, "Service", "TCPPort")).value_or(2525);
  // Discovery uses TCPPort - 1, which must stay at least 1, so the lower bound is 2. For example,
  // 2525 gives TCP 2525 and UDP 2524. Values out of range are skipped without a line.
  if (tcp >= 2 && tcp <= 65535) {
    CheckPort(out, "[Service] TCPPort", tcp, tablet_ip, false, "the tablet commands");
    CheckPort(out, "[Service] TCPPort - 1", tcp - 1, tablet_ip, true, "the tablet discovery");
  }
  // A status port of 0 or below turns the probe off.
  const int status = ParseInt(Value(f, "Service", "StatusPort")).value_or(8525);
  if (status > 0 && status <= 65535) {
    const std::string addr = Value(f, "Service", "StatusAddr");
    uint32_t ip = 0;
    int sys_err = 0;
    if (ResolveIPv4(addr, &ip, nullptr, &sys_err) != 0) {
      out.push_back({L::kFail, "[Service] StatusAddr = " + addr +
                                   " is not an address of this "
                                   "machine"});
    } else {
      CheckPort(out, "[Service] StatusPort", status, ip, false, "the status page");
    }
  }
}

// A TCP connection to a peer that is opened and closed again.
void CheckTcpPeer(std::vector<CheckLine>& out, const std::string& what, const std::string& setting,
                  const std::string& host, int port, std::chrono::milliseconds timeout) {
  const std::string where = host + ":" + std::to_string(port);
  const std::optional<uint32_t> ip = ParseAddress(host);
  // Address and port are both validated before connecting, so a bad value yields one FAIL and no
  // network call.
  if (!ip || port < 1 || port > 65535) {
    out.push_back({L::kFail, what + " " + where + " (" + setting +
                                 "): not a dotted IPv4 address and a port 1-65535"});
    return;
  }
  int err = 0;
  Socket s = TcpConnect(*ip, static_cast<uint16_t>(port), timeout, &err);
  if (s.valid()) {
    out.push_back({L::kOk, what + " " + where + " (" + setting + ") accepts a connection"});
    return;
  }
  out.push_back({L::kFail, what + " " + where + " (" + setting + "): connect: " + ErrnoText(err) +
                               "; check that it runs and that the settings name it"});
}

void CheckPos(std::vector<CheckLine>& out, const Files& f, const ConfigCheckOptions& o) {
  const std::string dorn_ip = Value(f, "VELK6", "DORN_IP");
  const int dorn_port = ParseInt(Value(f, "VELK6", "DORN_PORT")).value_or(0);
  // When both DORN values are set, the older message server is the only POS check, and ServAddr is
  // not tried.
  if (!dorn_ip.empty() && dorn_port != 0) {
    CheckTcpPeer(out, "older POS message server", "[VELK6] DORN_IP, DORN_PORT", dorn_ip, dorn_port,
                 o.peer_timeout);
    return;
  }
  const std::string addr = Value(f, "VELKSERV", "ServAddr");
  if (addr.empty()) {
    out.push_back({L::kWarn,
                   "[VELKSERV] ServAddr is empty: no POS is configured, so no menu "
                   "is downloaded and no order can be taken; set it to host:port"});
    return;
  }
  TransportOptions t;
  // All transport timeouts derive from peer_timeout. For example, 5000 ms gives reply and
  // handshake 5000, exchange 10000 and close 1000; 300 ms gives close 300.
  const int ms = static_cast<int>(o.peer_timeout.count());
  t.reply_timeout_ms = ms;
  t.handshake_timeout_ms = ms;
  t.exchange_timeout_ms = 2 * ms;
  t.close_timeout_ms = std::min(ms, 1000);
  Velk7Transport transport(t);
  std::string error;
  if (transport.Handshake(addr, kDefaultFlags, &error)) {
    out.push_back({L::kOk, "POS " + addr + " ([VELKSERV] ServAddr) answers the handshake"});
  } else {
    out.push_back({L::kFail, "POS " + addr + " ([VELKSERV] ServAddr): " + error +
                                 "; check that the POS server runs and that ServAddr names it"});
  }
}

void CheckCardServer(std::vector<CheckLine>& out, const Files& f, const ConfigCheckOptions& o) {
  const std::string ip = Value(f, "Bonra", "BonraServIP");
  const int port = ParseInt(Value(f, "Bonra", "BonraServPort")).value_or(0);
  // Neither value set means card lookups are simply not configured and get no line. Exactly one
  // set is a WARN without a connection attempt.
  if (ip.empty() && port == 0) return;
  if (ip.empty() || port == 0) {
    out.push_back({L::kWarn, std::string("card lookups are off: [Bonra] ") +
                                 (ip.empty() ? "BonraServIP is empty" : "BonraServPort is 0")});
    return;
  }
  // An empty terminal type only warns; the connection is still tried.
  if (Value(f, "Bonra", "BonraTermType").empty()) {
    out.push_back({L::kWarn, "card lookups are off: [Bonra] BonraTermType is empty"});
  }
  CheckTcpPeer(out, "card server", "[Bonra] BonraServIP, BonraServPort", ip, port, o.peer_timeout);
}

void CheckDatabase(std::vector<CheckLine>& out, const std::string& what, const std::string& section,
                   const std::string& password_key, const Files& f,
                   std::chrono::milliseconds timeout) {
  const std::string dsn = Value(f, section, "DSN");
  const bool configured = Given(f, section, "DSN");
  try {
    OdbcConnection c;
    c.Connect(
        OdbcConnectionString(dsn, Value(f, section, "UserID"), Value(f, section, password_key)),
        static_cast<int>(std::max<int64_t>(1, timeout.count() / 1000)));
    out.push_back({L::kOk, what + " (DSN " + dsn + ", [" + section + "] DSN) connects"});
  } catch (const std::exception& e) {
    // The driver's message passes through MaskPasswords before it enters the report.
    out.push_back({configured ? L::kFail : L::kWarn,
                   what + " (DSN " + dsn + ", [" + section + "] DSN" +
                       (configured ? "" : ", the default") + "): " + MaskPasswords(e.what()) +
                       "; check the ODBC data source, its user and password"});
  }
}

}  // namespace

int ConfigReport::Count(CheckLevel level) const {
  return static_cast<int>(std::count_if(checks.begin(), checks.end(),
                                        [&](const CheckLine& c) { return c.level == level; }));
}

std::string ConfigReport::Text() const {
  std::string text;
  for (const CheckLine& c : checks) {
    std::string level = CheckLevelText(c.level);
    // The level is padded or cut to four characters, so "OK" becomes "OK  " and its text lines up
    // with "WARN" and "FAIL".
    level.resize(4, ' ');
    text += level + " " + c.text + "\n";
  }
  text += "Settings in force (secrets masked):\n";
  for (const std::string& s : settings) text += "  " + s + "\n";
  text += std::to_string(Count(CheckLevel::kFail)) + " FAIL, " +
          std::to_string(Count(CheckLevel::kWarn)) + " WARN\n";
  return text;
}

ConfigReport CheckConfig(const ConfigCheckOptions& o) {
  ConfigReport report;
  std::vector<CheckLine>& out = report.checks;
  const Files f = LoadFiles(o.program_folder, o.exe_name);
  CheckFile(out, f.main_file, f.main_error, f.main.had_bom(), "setting");
  const std::string main_name = f.main_file.filename().string();
  // A shared file is checked as both main and own, so settings that belong to the own file are
  // accepted in it.
  const std::vector<CheckLine> findings = CheckSettingsText(
      f.main, f.shared ? SettingsFileRole::kMainAndOwn : SettingsFileRole::kMain, main_name);
  out.insert(out.end(), findings.begin(), findings.end());
  // A separate own file is checked only when it was found; a missing one adds no line.
  if (!f.shared && f.own_error != ENOENT) {
    CheckFile(out, f.own_file, f.own_error, f.own.had_bom(), "[LOGTOFILE] and [POSTER] setting");
    const std::vector<CheckLine> own =
        CheckSettingsText(f.own, SettingsFileRole::kOwn, f.own_file.filename().string());
    out.insert(out.end(), own.begin(), own.end());
  }
  CheckFolders(out, o.program_folder, f);
  CheckLanguage(out, o.program_folder, f);
  if (o.ports_and_peers) {
    CheckPorts(out, f, o);
    CheckPos(out, f, o);
    CheckCardServer(out, f, o);
    CheckDatabase(out, "messages database", "MESSAGESDB", "PWD", f, o.peer_timeout);
    CheckDatabase(out, "poster database", "POSTER", "PSWD", f, o.peer_timeout);
  }
  // The settings in force are built from both files, so own-file keys come from the own file.
  report.settings = EffectiveSettingsLines(f.main, f.own);
  return report;
}

std::string UnreadableSettings(const fs::path& program_folder, const std::string& exe_name) {
  const Files f = LoadFiles(program_folder, exe_name);
  // The main file's error is reported first. ENOENT never blocks a start, since a missing file
  // means defaults.
  if (f.main_error != 0 && f.main_error != ENOENT) {
    return "cannot read the settings file " + f.main_file.string() + ": " + ErrnoText(f.main_error);
  }
  if (f.own_error != 0 && f.own_error != ENOENT) {
    return "cannot read the settings file " + f.own_file.string() + ": " + ErrnoText(f.own_error);
  }
  return "";
}

}  // namespace dinerva

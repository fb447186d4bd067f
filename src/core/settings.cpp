/*
 * Loads the two settings files and turns their keys into typed values. Settings::Load keeps, per
 * file, a LastRead that copies of Settings share; it reuses the parsed file while its stat stamp
 * is unchanged and settled, and keeps the previous values when the open fails for want of
 * descriptors. ServiceSettings::Read and StartSettings::Read normalise the start-time keys once.
 * The on-use accessors at the end call Main() or Own() on every call, so each read goes through
 * that cache.
 */
#include "core/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/file_util.h"
#include "common/strings.h"

namespace dinerva {
namespace fs = std::filesystem;

SettingsReader SettingsReader::Load(const fs::path& file, bool empty_means_default) {
  return SettingsReader(IniFile::Load(file), empty_means_default);
}

std::string SettingsReader::ReadString(std::string_view section, std::string_view key,
                                       std::string_view def) const {
  std::optional<std::string> v = ini_->Get(section, key);
  // An empty value counts as missing only for readers built with empty_means_default (the own
  // file); from the main file an empty string is returned as it stands.
  if (!v || (empty_means_default_ && v->empty())) return std::string(def);
  return *v;
}

int SettingsReader::ReadInt(std::string_view section, std::string_view key, int def) const {
  std::optional<std::string> v = ini_->Get(section, key);
  if (!v) return def;
  // A key that is present but does not parse as an integer also yields def.
  return ParseInt(*v).value_or(def);
}

bool SettingsReader::ReadBool(std::string_view section, std::string_view key, bool def) const {
  // Goes through ReadInt, so "2" or "-1" is true, "0" is false, and a non-number such as "yes"
  // gives def.
  return ReadInt(section, key, def ? 1 : 0) != 0;
}

ServiceSettings ServiceSettings::Read(const SettingsReader& ini) {
  ServiceSettings s;
  s.UpdateTime = ini.ReadInt("VELKSERV", "UpdateTime", 60);
  // Clamps into 0..86398: -5 becomes 60, 100000 becomes 86398; 0 is kept.
  if (s.UpdateTime < 0) s.UpdateTime = 60;
  if (s.UpdateTime > 86398) s.UpdateTime = 86398;
  s.ServAddr = ini.ReadString("VELKSERV", "ServAddr", "");
  s.ServPWD = ini.ReadString("VELKSERV", "ServPWD", "");
  s.StationCode = ini.ReadString("VELKSERV", "StationCode", "");
  s.CourseCode = ini.ReadString("VELKSERV", "CourseCode", "");
  // A configured 30 becomes 60; any value of 60 or more is kept.
  s.TimeToLive = std::max(60, ini.ReadInt("VELKSERV", "TimeToLive", 300));
  s.DefGuestType = ini.ReadString("VELK7SERV", "DefGuestType", "");
  s.AddIfOrderExists = ini.ReadBool("VELK7SERV", "AddIfOrderExists", false);
  std::string lang = ini.ReadString("Service", "Lang", "rus");
  // Truncated before upper-casing; the default "rus" is stored as "RUS".
  if (lang.size() > 255) lang.resize(255);
  s.Lang = AsciiUpper(lang);
  s.TCPPort = ini.ReadInt("Service", "TCPPort", 2525);
  // One below, without overflowing for a TCPPort that is no port at all.
  s.UDPPort = s.TCPPort > std::numeric_limits<int>::min() ? s.TCPPort - 1 : s.TCPPort;
  s.OrderDraft = ini.ReadInt("VELKSERV", "OrderDraft", 1) != 0;
  return s;
}

StartSettings StartSettings::Read(const SettingsReader& main, const SettingsReader& own) {
  StartSettings s;
  // Each default here is the struct's own initialiser, so changing an initialiser changes the
  // default that applies when the key is missing.
  s.LogFileMaxSize = main.ReadInt("Service", "LogFileMaxSize", s.LogFileMaxSize);
  s.LogKeepFiles = main.ReadInt("Service", "LogKeepFiles", s.LogKeepFiles);
  s.LogPersonalData = main.ReadBool("Service", "LogPersonalData", s.LogPersonalData);
  s.LogJson = main.ReadBool("Service", "LogJson", s.LogJson);
  s.UpdateDeviceListTime = main.ReadInt("VELKSERV", "UpdateDeviceListTime", 60);
  s.MessagesDSN = main.ReadString("MESSAGESDB", "DSN", s.MessagesDSN);
  s.MessagesUserID = main.ReadString("MESSAGESDB", "UserID", s.MessagesUserID);
  s.MessagesPWD = main.ReadString("MESSAGESDB", "PWD", s.MessagesPWD);
  s.MessagesCreateTables = main.ReadBool("MESSAGESDB", "CreateTables", false);
  s.BonraServIP = main.ReadString("Bonra", "BonraServIP", "");
  s.BonraServPort = main.ReadInt("Bonra", "BonraServPort", 0);
  s.BonraTimeOut = main.ReadInt("Bonra", "BonraTimeOut", 60);
  s.BonraTermType = main.ReadString("Bonra", "BonraTermType", "");
  s.BonraGlobalType = main.ReadString("Bonra", "BonraGlobalType", "");
  s.DornIP = main.ReadString("VELK6", "DORN_IP", "");
  s.DornPort = main.ReadInt("VELK6", "DORN_PORT", 0);
  s.DornTimeOut = main.ReadInt("VELK6", "DornTimeOut", 30);
  s.LogDir = own.ReadString("LOGTOFILE", "LogDir", "");
  s.TabletReplyPort = main.ReadInt("Service", "TabletReplyPort", s.TabletReplyPort);
  // max(1, …) turns 0 or a negative timeout or bound into 1, so none of these can be zero.
  s.AckTimeout = std::max(1, main.ReadInt("Service", "AckTimeout", s.AckTimeout));
  s.MaxTabletConnections =
      std::max(1, main.ReadInt("Service", "MaxTabletConnections", s.MaxTabletConnections));
  s.PosReplyTimeout = std::max(1, main.ReadInt("Service", "PosReplyTimeout", s.PosReplyTimeout));
  s.PosExchangeTimeout =
      std::max(1, main.ReadInt("Service", "PosExchangeTimeout", s.PosExchangeTimeout));
  s.MaxConnectionsPerAddress =
      std::max(1, main.ReadInt("Service", "MaxConnectionsPerAddress", s.MaxConnectionsPerAddress));
  s.CommandIdleTimeout =
      std::max(1, main.ReadInt("Service", "CommandIdleTimeout", s.CommandIdleTimeout));
  s.MaxRepliesPerAddress =
      std::max(1, main.ReadInt("Service", "MaxRepliesPerAddress", s.MaxRepliesPerAddress));
  s.StatusPort = main.ReadInt("Service", "StatusPort", s.StatusPort);
  s.StatusAddr = main.ReadString("Service", "StatusAddr", s.StatusAddr);
  s.StatusToken = main.ReadString("Service", "StatusToken", "");
  s.LoginFailuresAllowed = main.ReadInt("Service", "LoginFailuresAllowed", s.LoginFailuresAllowed);
  s.LoginLockSeconds = main.ReadInt("Service", "LoginLockSeconds", s.LoginLockSeconds);
  s.TabletNetworks = main.ReadString("Service", "TabletNetworks", "");
  s.TabletListenAddress = main.ReadString("Service", "TabletListenAddress", "");
  s.PosProbeInterval = main.ReadInt("Service", "PosProbeInterval", s.PosProbeInterval);
  // Whether the databases' data sources are named in the settings (or left to the
  // defaults): a database that is not named counts as configured only once it connects.
  constexpr std::string_view kUnset = "\x01";
  // Compared against a sentinel default: the main reader returns an empty value as it stands, so
  // an empty MESSAGESDB DSN counts as set. The own reader treats an empty POSTER DSN as missing,
  // so it counts as unset.
  s.MessagesDSNSet = main.ReadString("MESSAGESDB", "DSN", kUnset) != kUnset;
  s.PosterDSNSet = own.ReadString("POSTER", "DSN", kUnset) != kUnset;
  s.LangSet = main.ReadString("Service", "Lang", kUnset) != kUnset;
  return s;
}

Settings::Settings(fs::path folder, std::string_view exe_name) {
  main_file_ = ResolveBelow(folder, "Dinerva.ini");
  fs::path own(exe_name);
  // For an executable "srv" the own file is "srv.ini"; replace_extension also adds the extension
  // when the name has none.
  own.replace_extension(".ini");
  own_file_ = ResolveBelow(folder, own.filename().string());
}

SettingsReader Settings::Load(const fs::path& file, bool empty_means_default,
                              LastRead& last) const {
  // The stamp before the read: a write after it changes the stamp the next read sees.
  const int64_t read_start = WallClockNs();
  struct stat st {};
  // Only a regular file that stat succeeds on gets a stamp. Otherwise the stamp stays
  // default-constructed and the cached values are never reused.
  const bool stamped = ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const FileState stamp = stamped ? StampOf(st) : FileState{};
  if (stamped) {
    std::lock_guard lock(last.mu);
    // Cache hit: the reader shares the cached IniFile and the file is not opened.
    if (last.reusable && last.stamp == stamp) {
      return SettingsReader(last.ini, empty_means_default);
    }
  }
  int error = 0;
  auto ini = std::make_shared<const IniFile>(IniFile::Load(file, &error));
  // Only EMFILE and ENFILE keep the old values. Any other outcome, including other open errors,
  // replaces the cache with what IniFile::Load returned.
  const bool out_of_descriptors = error == EMFILE || error == ENFILE;
  bool report = false;
  {
    std::lock_guard lock(last.mu);
    if (out_of_descriptors) {
      // The previous values stay in force. `report` is true only on the first failure of an
      // outage, because `failing` stays set until a read that is not short of descriptors clears
      // it.
      ini = last.ini;
      report = !last.failing;
      last.failing = true;
    } else {
      last.ini = ini;
      last.failing = false;
      last.stamp = stamp;
      // Reuse needs a stamp, an error-free read, and StampSettled accepting the stamp against the
      // time taken before the stat. A file written during the read is therefore read again next
      // time.
      last.reusable = stamped && error == 0 && StampSettled(stamp, read_start);
    }
  }
  // Logged outside the lock; without set_log the report is dropped.
  if (report && log_ != nullptr) {
    log_->WriteLog("Settings: cannot open " + file.string() + ": " + ErrnoText(error) +
                   "; the values last read from it are kept");
  }
  return SettingsReader(std::move(ini), empty_means_default);
}

SettingsReader Settings::Main() const { return Load(main_file_, false, *main_last_); }
SettingsReader Settings::Own() const { return Load(own_file_, true, *own_last_); }

std::string Settings::VelkConnect() const {
  return Main().ReadString("Service", "VelkConnect", "");
}
std::string Settings::VirtualTable() const {
  return Main().ReadString("Service", "VirtualTable", "212");
}
int Settings::KeepAliveTimeout() const {
  return Main().ReadInt("VELKSERV", "KeepAliveTimeout", 30);
}
std::string Settings::BillPreviewCode() const {
  return Main().ReadString("VELK7SERV", "BillPreviewCode", "");
}
bool Settings::ArchiveMenu() const {
  // Upper-cased first, so "yes", "Yes" and "1" all turn it on.
  std::string v = AsciiUpper(Main().ReadString("EXPORTDATA", "ArchiveMenu", "NO"));
  return v == "YES" || v == "1";
}
bool Settings::ArchiveImages() const {
  std::string v = Main().ReadString("EXPORTDATA", "ArchiveImages", "YES");
  return v != "NO" && v != "1";
}
std::string Settings::HallCodes() const { return Main().ReadString("HALLPLAN", "hall_codes", ""); }
int Settings::DishCommentCount() const { return Main().ReadInt("DISHCOMMENT", "Count", 5); }
std::string Settings::PosterUserID() const {
  // From the own file, so an empty UserID also gives "SYSDBA".
  return Own().ReadString("POSTER", "UserID", "SYSDBA");
}
std::string Settings::PosterPSWD() const { return Own().ReadString("POSTER", "PSWD", ""); }
std::string Settings::PosterDSN() const {
  return Own().ReadString("POSTER", "DSN", "DinervaPoster_FB");
}

}  // namespace dinerva

// The settings: "Dinerva.ini" in the program folder for almost every key, and the
// executable's own settings file (the executable's name with ".ini") for the sections
// LOGTOFILE and POSTER, where an empty value counts as missing. The program never writes
// either file. Missing file, section or key → the default; a malformed integer → the
// default; a boolean is an integer, 0 false and any other number true.
//
// Keys read "at start" are read once, into ServiceSettings or StartSettings; keys read
// "on use" are read from the file each time their accessor is called, so edits take effect
// without a restart. When a file cannot be opened because the process or the system ran
// out of file descriptors, the last values read from it stay in force (logged once per
// outage) instead of every key falling back to its default. Safe from any thread; set_log
// is called before other threads use the object.
#ifndef DINERVA_CORE_SETTINGS_H_
#define DINERVA_CORE_SETTINGS_H_

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/file_util.h"
#include "common/ini_file.h"
#include "core/log.h"

namespace dinerva {

// Typed reads from one loaded settings file.
class SettingsReader {
 public:
  SettingsReader(IniFile ini, bool empty_means_default)
      : ini_(std::make_shared<const IniFile>(std::move(ini))),
        empty_means_default_(empty_means_default) {}
  // Shares values read once with every reader of them.
  SettingsReader(std::shared_ptr<const IniFile> ini, bool empty_means_default)
      : ini_(std::move(ini)), empty_means_default_(empty_means_default) {}
  static SettingsReader Load(const std::filesystem::path& file, bool empty_means_default);

  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def) const;
  int ReadInt(std::string_view section, std::string_view key, int def) const;
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

 private:
  std::shared_ptr<const IniFile> ini_;  // never null
  bool empty_means_default_;
};

// The start-time settings, read once at start and read-only afterwards.
struct ServiceSettings {
  int UpdateTime = 60;  // seconds; negative → 60, above 86398 → 86398
  std::string ServAddr;
  std::string ServPWD;
  std::string StationCode;
  std::string CourseCode;
  int TimeToLive = 300;  // below 60 → 60
  std::string DefGuestType;
  bool AddIfOrderExists = false;
  std::string Lang = "RUS";  // at most 255 characters, kept upper-cased
  int TCPPort = 2525;
  int UDPPort = 2524;  // always TCPPort - 1
  bool OrderDraft = true;

  // Reads the fields from `ini` with their normalisations.
  static ServiceSettings Read(const SettingsReader& ini);
};

// Other keys read once at start.
struct StartSettings {
  int LogFileMaxSize = 1000000;             // Service
  int LogKeepFiles = 30;                    // Service: backups of the log kept; below 1 -> 1
  bool LogPersonalData = false;             // Service: card holders' data in the log
  bool LogJson = false;                     // Service: also write Serv.jsonl
  int UpdateDeviceListTime = 60;            // VELKSERV, seconds: reaper period
  std::string MessagesDSN = "DinervaMsgs";  // MESSAGESDB DSN
  std::string MessagesUserID = "SYSDBA";
  std::string MessagesPWD = "quillbank";
  bool MessagesCreateTables = false;  // MESSAGESDB CreateTables
  std::string BonraServIP;            // Bonra
  int BonraServPort = 0;
  int BonraTimeOut = 60;
  std::string BonraTermType;
  std::string BonraGlobalType;
  std::string DornIP;    // VELK6 DORN_IP
  int DornPort = 0;      // VELK6 DORN_PORT
  int DornTimeOut = 30;  // VELK6, seconds: bound of each step of a Dorn exchange
  std::string LogDir;    // own file, LOGTOFILE
  // Bounds of the tablet side and the POS link (section Service).
  int TabletReplyPort = 4242;
  int AckTimeout = 30;  // seconds
  int MaxTabletConnections = 256;
  int MaxConnectionsPerAddress = 8;  // command connections from one tablet address
  int CommandIdleTimeout = 300;      // seconds a command connection may send nothing
  int MaxRepliesPerAddress = 16;     // operations of one tablet address running at once
  int PosReplyTimeout = 120;         // seconds
  int PosExchangeTimeout = 600;      // seconds a whole POS exchange may take
  // The status page (section Service): port (0 turns it off), address, and the token that
  // requests must carry (required off loopback; a secret: never logged or shown).
  int StatusPort = 8525;
  std::string StatusAddr = "127.0.0.1";
  std::string StatusToken;
  // Who may talk to the server (section Service): wrong waiter codes from one address
  // within a minute before its logins are refused (0: never), for how many seconds, and
  // the networks tablets may connect from (comma-separated CIDR list; empty: any). The
  // start checks and reports the values (Server::Start).
  int LoginFailuresAllowed = 5;
  int LoginLockSeconds = 60;
  std::string TabletNetworks;
  // The address the tablet command listener binds (section Service): empty for every
  // address; tests and single-interface installations give one IPv4 address.
  std::string TabletListenAddress;
  // Seconds between reachability probes of the POS server (section Service); 0 turns the
  // probe off, a negative value gives the default (logged at start).
  int PosProbeInterval = 30;
  bool MessagesDSNSet = false;  // MESSAGESDB DSN is in the settings file
  bool PosterDSNSet = false;    // POSTER DSN is in the executable's own settings file
  bool LangSet = false;         // Service Lang is in the settings file

  static StartSettings Read(const SettingsReader& main, const SettingsReader& own);
  // 6 (the older generation through its message server) when DORN_IP is set and DORN_PORT
  // is not 0, else 7 (the XML interface).
  int PosGeneration() const { return !DornIP.empty() && DornPort != 0 ? 6 : 7; }
};

class Settings {
 public:
  // `folder` is the program folder; `exe_name` the executable's file name (its own
  // settings file is that name with the extension replaced by ".ini").
  Settings(std::filesystem::path folder, std::string_view exe_name);

  // Where a file that cannot be opened for want of descriptors is reported. Before it is
  // set the report is dropped (the last values are kept all the same).
  void set_log(Log* log) { log_ = log; }

  // Fresh reads of the two files (for keys read on use): a file is read again whenever it
  // may have changed since the last read.
  SettingsReader Main() const;
  SettingsReader Own() const;

  const std::filesystem::path& main_file() const { return main_file_; }
  const std::filesystem::path& own_file() const { return own_file_; }

  // Keys read on use.
  std::string VelkConnect() const;      // Service
  std::string VirtualTable() const;     // Service, "212"
  int KeepAliveTimeout() const;         // VELKSERV, minutes, 30
  std::string BillPreviewCode() const;  // VELK7SERV
  bool ArchiveMenu() const;             // EXPORTDATA: "YES" or "1" in any case
  bool ArchiveImages() const;           // EXPORTDATA: on unless exactly "NO" or "1"
  std::string HallCodes() const;        // HALLPLAN hall_codes
  int DishCommentCount() const;         // DISHCOMMENT Count, 5
  std::string PosterUserID() const;     // own file, POSTER
  std::string PosterPSWD() const;
  std::string PosterDSN() const;

 private:
  // The last successful read of one file, and whether an outage is being reported. When
  // the file's stamp had settled at that read (StampSettled) and is unchanged, a read on
  // use takes these values without reading the file again.
  struct LastRead {
    std::mutex mu;
    std::shared_ptr<const IniFile> ini = std::make_shared<const IniFile>();  // guarded by mu
    bool failing = false;                                                    // guarded by mu
    FileState stamp;                                                         // guarded by mu
    bool reusable = false;  // guarded by mu: `ini` is the content of `stamp`
  };
  SettingsReader Load(const std::filesystem::path& file, bool empty_means_default,
                      LastRead& last) const;

  std::filesystem::path main_file_;
  std::filesystem::path own_file_;
  Log* log_ = nullptr;  // set before other threads use the object
  // Shared by copies, which read the same files.
  std::shared_ptr<LastRead> main_last_ = std::make_shared<LastRead>();
  std::shared_ptr<LastRead> own_last_ = std::make_shared<LastRead>();
};

}  // namespace dinerva

#endif  // DINERVA_CORE_SETTINGS_H_

// The settings list (core/settings_schema.h) against the code that reads the settings: for
// every key, what `--check-config` says is in force must be what the server uses, for
// missing, malformed, out-of-range and ordinary values alike.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "common/strings.h"
#include "core/settings.h"
#include "core/settings_schema.h"
#include "services/card_client.h"
#include "temp_folder.h"
#include "velk6/velk6_client.h"
#include "velk7/transport.h"

namespace dinerva {
namespace {

// What the server's components make of one settings file.
struct InForce {
  // Each field is filled from the same file by its component's own reader. on_use points at the
  // Settings object for values that the server reads only when it needs them.
  ServiceSettings service;
  StartSettings start;
  TransportOptions transport;
  CardClientOptions card;
  Velk6Options older_pos;
  const Settings* on_use;
};

using Getter = std::function<std::string(const InForce&)>;

// Readers turn every value into the text it is compared as: integers in decimal, booleans as "1"
// or "0".
std::string Num(long long v) { return std::to_string(v); }
std::string Flag(bool v) { return v ? "1" : "0"; }

// Maps each "Section/Key" to a function that pulls the value in force out of InForce. The map is
// built once, on the first call. Timeouts kept in milliseconds are divided by 1000 to compare with
// the seconds in the file, so 2000 ms compares as "2". Lang is lowercased before it is compared.
const std::map<std::string, Getter>& Readers() {
  static const std::map<std::string, Getter> readers = {
      {"Service/TCPPort", [](const InForce& f) { return Num(f.service.TCPPort); }},
      {"Service/Lang", [](const InForce& f) { return AsciiLower(f.service.Lang); }},
      {"Service/LogFileMaxSize", [](const InForce& f) { return Num(f.start.LogFileMaxSize); }},
      {"Service/VelkConnect", [](const InForce& f) { return f.on_use->VelkConnect(); }},
      {"Service/VirtualTable", [](const InForce& f) { return f.on_use->VirtualTable(); }},
      {"Service/PosReplyTimeout",
       [](const InForce& f) { return Num(f.transport.reply_timeout_ms / 1000); }},
      {"Service/PosExchangeTimeout",
       [](const InForce& f) { return Num(f.transport.exchange_timeout_ms / 1000); }},
      {"Service/AckTimeout", [](const InForce& f) { return Num(f.start.AckTimeout); }},
      {"Service/MaxTabletConnections",
       [](const InForce& f) { return Num(f.start.MaxTabletConnections); }},
      {"Service/MaxConnectionsPerAddress",
       [](const InForce& f) { return Num(f.start.MaxConnectionsPerAddress); }},
      {"Service/CommandIdleTimeout",
       [](const InForce& f) { return Num(f.start.CommandIdleTimeout); }},
      {"Service/MaxRepliesPerAddress",
       [](const InForce& f) { return Num(f.start.MaxRepliesPerAddress); }},
      {"Service/StatusPort", [](const InForce& f) { return Num(f.start.StatusPort); }},
      {"Service/StatusAddr", [](const InForce& f) { return f.start.StatusAddr; }},
      {"Service/StatusToken", [](const InForce& f) { return f.start.StatusToken; }},
      {"VELKSERV/UpdateTime", [](const InForce& f) { return Num(f.service.UpdateTime); }},
      {"VELKSERV/ServAddr", [](const InForce& f) { return f.service.ServAddr; }},
      {"VELKSERV/ServPWD", [](const InForce& f) { return f.service.ServPWD; }},
      {"VELKSERV/StationCode", [](const InForce& f) { return f.service.StationCode; }},
      {"VELKSERV/CourseCode", [](const InForce& f) { return f.service.CourseCode; }},
      {"VELKSERV/TimeToLive", [](const InForce& f) { return Num(f.service.TimeToLive); }},
      {"VELKSERV/OrderDraft", [](const InForce& f) { return Flag(f.service.OrderDraft); }},
      {"VELKSERV/UpdateDeviceListTime",
       [](const InForce& f) { return Num(f.start.UpdateDeviceListTime); }},
      {"VELKSERV/KeepAliveTimeout",
       [](const InForce& f) { return Num(f.on_use->KeepAliveTimeout()); }},
      {"VELK7SERV/DefGuestType", [](const InForce& f) { return f.service.DefGuestType; }},
      {"VELK7SERV/AddIfOrderExists",
       [](const InForce& f) { return Flag(f.service.AddIfOrderExists); }},
      {"VELK7SERV/BillPreviewCode", [](const InForce& f) { return f.on_use->BillPreviewCode(); }},
      {"HALLPLAN/hall_codes", [](const InForce& f) { return f.on_use->HallCodes(); }},
      {"MESSAGESDB/DSN", [](const InForce& f) { return f.start.MessagesDSN; }},
      {"MESSAGESDB/UserID", [](const InForce& f) { return f.start.MessagesUserID; }},
      {"MESSAGESDB/PWD", [](const InForce& f) { return f.start.MessagesPWD; }},
      {"MESSAGESDB/CreateTables",
       [](const InForce& f) { return Flag(f.start.MessagesCreateTables); }},
      {"DISHCOMMENT/Count", [](const InForce& f) { return Num(f.on_use->DishCommentCount()); }},
      {"Bonra/BonraServIP", [](const InForce& f) { return f.card.server_ip; }},
      {"Bonra/BonraServPort", [](const InForce& f) { return Num(f.card.server_port); }},
      {"Bonra/BonraTimeOut", [](const InForce& f) { return Num(f.card.timeout.count() / 1000); }},
      {"Bonra/BonraTermType", [](const InForce& f) { return f.start.BonraTermType; }},
      {"Bonra/BonraGlobalType", [](const InForce& f) { return f.start.BonraGlobalType; }},
      {"VELK6/DORN_IP", [](const InForce& f) { return f.older_pos.dorn_ip; }},
      {"VELK6/DORN_PORT", [](const InForce& f) { return Num(f.older_pos.dorn_port); }},
      {"VELK6/DornTimeOut",
       [](const InForce& f) { return Num(f.older_pos.timeout.count() / 1000); }},
      {"LOGTOFILE/LogDir", [](const InForce& f) { return f.start.LogDir; }},
      {"POSTER/UserID", [](const InForce& f) { return f.on_use->PosterUserID(); }},
      {"POSTER/PSWD", [](const InForce& f) { return f.on_use->PosterPSWD(); }},
      {"POSTER/DSN", [](const InForce& f) { return f.on_use->PosterDSN(); }},
  };
  return readers;
}

// Settings whose readers this comparison does not reach: the two EXPORTDATA texts are read
// as yes/no answers (settings_test covers them), TabletReplyPort is put right where the
// server starts its tablet side, the ERRORS table is read by Localization
// (localization_test), and the rest are read by components of their own, whose tests hold
// them to these defaults.
const std::set<std::string> kReadElsewhere = {"EXPORTDATA/ArchiveMenu",
                                              "EXPORTDATA/ArchiveImages",
                                              "Service/TabletReplyPort",
                                              "ERRORS/ErrNum",
                                              "ERRORS/ErrCode",
                                              "ERRORS/ErrComm",
                                              "Service/PosProbeInterval",
                                              "Service/LoginFailuresAllowed",
                                              "Service/LoginLockSeconds",
                                              "Service/TabletNetworks",
                                              "Service/TabletListenAddress",
                                              "Service/LogKeepFiles",
                                              "Service/LogPersonalData",
                                              "Service/LogJson"};

// Gives the same "Section/Key" form that the Readers map and kReadElsewhere use.
std::string Id(const SettingEntry& s) { return std::string(s.section) + "/" + s.key; }

// Every setting in its section with the value `value(entry)` (none when it returns "").
std::string IniWith(const std::function<std::string(const SettingEntry&)>& value) {
  // Walks AllSettings in order and writes a section header each time the section changes, so a
  // section's settings land under one header only when they are consecutive in the list. Numbered
  // settings are skipped. For example, with integer("7"), "[Service]" is followed by "TCPPort=7",
  // while the text setting Lang is left out.
  std::string text;
  std::string section;
  for (const SettingEntry& s : AllSettings()) {
    const std::string v = value(s);
    if (v.empty() || s.numbered) continue;
    // The assignment inside the header records the new section so that the next setting of the
    // same section adds no second header.
    if (section != s.section) text += "[" + std::string(section = s.section) + "]\n";
    text += std::string(s.key) + "=" + v + "\n";
  }
  return text;
}

TEST(SettingsReaders, AgreeWithTheListOnEveryKey) {
  for (const SettingEntry& s : AllSettings()) {
    // Each listed key must appear in exactly one of the two sets. A key with a reader that is also
    // in kReadElsewhere fails, and so does a key in neither.
    EXPECT_TRUE(Readers().count(Id(s)) + kReadElsewhere.count(Id(s)) == 1) << Id(s);
  }
  // integer(v) gives a value function that sets every non-text setting to v and leaves every text
  // setting out of the file.
  auto integer = [](const std::string& v) {
    return [v](const SettingEntry& s) { return s.type == SettingType::kText ? "" : v; };
  };
  // The files in turn: an empty file, so only defaults apply; a malformed number; zero; a negative
  // number; an ordinary value; a large value such as a port number could not hold; a distinct text
  // for each text setting; and empty quoted texts.
  const std::string files[] = {
      "",
      IniWith(integer("12x")),
      IniWith(integer("0")),
      IniWith(integer("-7")),
      IniWith(integer("7")),
      IniWith(integer("90000")),
      IniWith([](const SettingEntry& s) {
        // "v-" plus the lowercased key gives each text setting its own value, so a reader that
        // returns another key's value is caught.
        return s.type == SettingType::kText ? "v-" + AsciiLower(s.key) : "";
      }),
      // An empty value: missing in the own file, an empty text in the main one.
      IniWith([](const SettingEntry& s) { return s.type == SettingType::kText ? "\"\"" : ""; }),
  };
  const testing_util::TempFolder folder("settings_readers");
  for (const std::string& text : files) {
    SCOPED_TRACE(text);
    // Each case overwrites the same file, and a fresh Settings object is built from it.
    std::ofstream(folder.path() / "Dinerva.ini", std::ios::binary | std::ios::trunc) << text;
    const Settings settings(folder.path(), "dinerva");
    const SettingsReader main = settings.Main();
    InForce f{ServiceSettings::Read(main),
              StartSettings::Read(main, settings.Own()),
              {},
              {},
              {},
              &settings};
    // The transport, card and older-POS options are derived from the start settings, so they are
    // filled in after f is built.
    f.transport = TransportOptions::FromSettings(f.start);
    f.card = CardClientOptions::FromSettings(f.start);
    f.older_pos = Velk6Options::FromSettings(f.start, folder.path());
    // The same text is parsed on its own so that the schema's EffectiveValue can be set against
    // what each reader produced.
    const IniFile ini = IniFile::Parse(text);
    for (const auto& [id, read] : Readers()) {
      // The id is split at its first slash into section and key to find the schema entry.
      const size_t slash = id.find('/');
      const SettingEntry* entry = FindSetting(id.substr(0, slash), id.substr(slash + 1));
      ASSERT_NE(entry, nullptr) << id;
      EXPECT_EQ(EffectiveValue(*entry, ini), read(f)) << id;
    }
  }
}

}  // namespace
}  // namespace dinerva

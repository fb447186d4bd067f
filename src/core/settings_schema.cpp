/*
 * Holds the one table of every setting the program reads and the checks built on it. FindSetting
 * maps a section and key to a table entry case-insensitively, and treats a trailing number as an
 * instance of a numbered stem. CheckSettingsText first reads ErrNum from an IniFile, then walks
 * its lines in order. It reports unknown sections and keys with a nearest-name hint from
 * ClosestName and EditDistance, repeated keys, and values that fail to parse or that Normalise
 * finds out of range. EffectiveValue and EffectiveSettingsLines apply the same parse and Normalise
 * rules to give the value in force, reading own-file entries from a second IniFile.
 */
#include "core/settings_schema.h"

#include <algorithm>
#include <map>
#include <set>

#include "common/strings.h"

namespace dinerva {
namespace {

using T = SettingType;

// Seconds in a day (86400), the upper bound of the two POS timeouts below.
constexpr int kDay = 24 * 3600;

// Keep in step with the readers (core/settings.cpp, core/localization.cpp) and README.md.
const SettingEntry kSettings[] = {
    {.section = "Service",
     .key = "TCPPort",
     .type = T::kInteger,
     .def = "2525",
     .min = 2,
     .max = 65535},
    {.section = "Service", .key = "Lang", .type = T::kText, .def = "rus"},
    {.section = "Service", .key = "LogFileMaxSize", .type = T::kInteger, .def = "1000000"},
    {.section = "Service", .key = "VelkConnect", .type = T::kText, .def = ""},
    {.section = "Service", .key = "VirtualTable", .type = T::kText, .def = "212"},
    {.section = "Service",
     .key = "PosReplyTimeout",
     .type = T::kInteger,
     .def = "120",
     .min = 1,
     .max = kDay,
     .below = 1,
     .above = 120},
    {.section = "Service",
     .key = "PosExchangeTimeout",
     .type = T::kInteger,
     .def = "600",
     .min = 1,
     .max = kDay,
     .below = 1,
     .above = 600},
    {.section = "Service",
     .key = "TabletReplyPort",
     .type = T::kInteger,
     .def = "4242",
     .min = 1,
     .max = 65535,
     .below = 4242,
     .above = 4242},
    {.section = "Service",
     .key = "AckTimeout",
     .type = T::kInteger,
     .def = "30",
     .min = 1,
     .below = 1},
    {.section = "Service",
     .key = "MaxTabletConnections",
     .type = T::kInteger,
     .def = "256",
     .min = 1,
     .below = 1},
    {.section = "Service",
     .key = "MaxConnectionsPerAddress",
     .type = T::kInteger,
     .def = "8",
     .min = 1,
     .below = 1},
    {.section = "Service",
     .key = "CommandIdleTimeout",
     .type = T::kInteger,
     .def = "300",
     .min = 1,
     .below = 1},
    {.section = "Service",
     .key = "MaxRepliesPerAddress",
     .type = T::kInteger,
     .def = "16",
     .min = 1,
     .below = 1},
    {.section = "Service",
     .key = "StatusPort",
     .type = T::kInteger,
     .def = "8525",
     .min = 0,
     .max = 65535},
    {.section = "Service", .key = "StatusAddr", .type = T::kText, .def = "127.0.0.1"},
    {.section = "Service", .key = "StatusToken", .type = T::kText, .def = "", .secret = true},
    {.section = "Service",
     .key = "PosProbeInterval",
     .type = T::kInteger,
     .def = "30",
     .min = 0,
     .below = 30},
    {.section = "Service",
     .key = "LoginFailuresAllowed",
     .type = T::kInteger,
     .def = "5",
     .min = 0,
     .below = 5},
    {.section = "Service",
     .key = "LoginLockSeconds",
     .type = T::kInteger,
     .def = "60",
     .min = 1,
     .below = 60},
    {.section = "Service", .key = "TabletNetworks", .type = T::kText, .def = ""},
    {.section = "Service", .key = "TabletListenAddress", .type = T::kText, .def = ""},
    {.section = "Service",
     .key = "LogKeepFiles",
     .type = T::kInteger,
     .def = "30",
     .min = 1,
     .below = 1},
    {.section = "Service", .key = "LogPersonalData", .type = T::kFlag, .def = "0"},
    {.section = "Service", .key = "LogJson", .type = T::kFlag, .def = "0"},
    {.section = "VELKSERV",
     .key = "UpdateTime",
     .type = T::kInteger,
     .def = "60",
     .min = 0,
     .max = 86398,
     .below = 60,
     .above = 86398},
    {.section = "VELKSERV", .key = "ServAddr", .type = T::kText, .def = ""},
    {.section = "VELKSERV", .key = "ServPWD", .type = T::kText, .def = "", .secret = true},
    {.section = "VELKSERV", .key = "StationCode", .type = T::kText, .def = ""},
    {.section = "VELKSERV", .key = "CourseCode", .type = T::kText, .def = ""},
    {.section = "VELKSERV",
     .key = "TimeToLive",
     .type = T::kInteger,
     .def = "300",
     .min = 60,
     .below = 60},
    {.section = "VELKSERV", .key = "OrderDraft", .type = T::kFlag, .def = "1"},
    {.section = "VELKSERV", .key = "UpdateDeviceListTime", .type = T::kInteger, .def = "60"},
    {.section = "VELKSERV", .key = "KeepAliveTimeout", .type = T::kInteger, .def = "30"},
    {.section = "VELK7SERV", .key = "DefGuestType", .type = T::kText, .def = ""},
    {.section = "VELK7SERV", .key = "AddIfOrderExists", .type = T::kFlag, .def = "0"},
    {.section = "VELK7SERV", .key = "BillPreviewCode", .type = T::kText, .def = ""},
    {.section = "EXPORTDATA", .key = "ArchiveMenu", .type = T::kText, .def = "NO"},
    {.section = "EXPORTDATA", .key = "ArchiveImages", .type = T::kText, .def = "YES"},
    {.section = "HALLPLAN", .key = "hall_codes", .type = T::kText, .def = ""},
    {.section = "MESSAGESDB", .key = "DSN", .type = T::kText, .def = "DinervaMsgs"},
    {.section = "MESSAGESDB", .key = "UserID", .type = T::kText, .def = "SYSDBA"},
    {.section = "MESSAGESDB", .key = "PWD", .type = T::kText, .def = "quillbank", .secret = true},
    {.section = "MESSAGESDB", .key = "CreateTables", .type = T::kFlag, .def = "0"},
    {.section = "DISHCOMMENT", .key = "Count", .type = T::kInteger, .def = "5"},
    {.section = "Bonra", .key = "BonraServIP", .type = T::kText, .def = ""},
    {.section = "Bonra",
     .key = "BonraServPort",
     .type = T::kInteger,
     .def = "0",
     .min = 0,
     .max = 65535},
    {.section = "Bonra",
     .key = "BonraTimeOut",
     .type = T::kInteger,
     .def = "60",
     .min = 1,
     .below = 1},
    {.section = "Bonra", .key = "BonraTermType", .type = T::kText, .def = ""},
    {.section = "Bonra", .key = "BonraGlobalType", .type = T::kText, .def = ""},
    {.section = "VELK6", .key = "DORN_IP", .type = T::kText, .def = ""},
    {.section = "VELK6",
     .key = "DORN_PORT",
     .type = T::kInteger,
     .def = "0",
     .min = 0,
     .max = 65535},
    {.section = "VELK6",
     .key = "DornTimeOut",
     .type = T::kInteger,
     .def = "30",
     .min = 1,
     .below = 1},
    {.section = "ERRORS", .key = "ErrNum", .type = T::kInteger, .def = "0"},
    {.section = "ERRORS", .key = "ErrCode", .type = T::kInteger, .def = "0", .numbered = true},
    {.section = "ERRORS", .key = "ErrComm", .type = T::kText, .def = "", .numbered = true},
    {.section = "LOGTOFILE", .key = "LogDir", .type = T::kText, .def = "", .own_file = true},
    {.section = "POSTER", .key = "UserID", .type = T::kText, .def = "SYSDBA", .own_file = true},
    {.section = "POSTER",
     .key = "PSWD",
     .type = T::kText,
     .def = "",
     .secret = true,
     .own_file = true},
    {.section = "POSTER",
     .key = "DSN",
     .type = T::kText,
     .def = "DinervaPoster_FB",
     .own_file = true},
};

// Ignores case only for ASCII letters: both sides are lowered through AsciiLower and the copies
// compared.
bool SameName(std::string_view a, std::string_view b) { return AsciiLower(a) == AsciiLower(b); }

// "ErrComm12" → ("ErrComm", 12); nullopt when the key has no number at its end.
std::optional<std::pair<std::string_view, int>> SplitNumber(std::string_view key) {
  // Scans back from the end over ASCII digits, so `digits` ends as the length of the stem.
  size_t digits = key.size();
  while (digits > 0 && key[digits - 1] >= '0' && key[digits - 1] <= '9') --digits;
  // A key with no trailing digits, or one made only of digits, has no stem-and-number form.
  if (digits == key.size() || digits == 0) return std::nullopt;
  std::optional<int> n = ParseInt(key.substr(digits));
  // When ParseInt rejects the digit run the key matches no numbered entry.
  if (!n) return std::nullopt;
  return std::make_pair(key.substr(0, digits), *n);
}

// These are the sections whose table entries carry own_file; both must agree for ReadsSection to
// send each entry to the file it is read from.
bool IsOwnSection(std::string_view section) {
  return SameName(section, "LOGTOFILE") || SameName(section, "POSTER");
}

// Whether a file in `role` is read for `section`.
bool ReadsSection(SettingsFileRole role, std::string_view section) {
  // kMainAndOwn reads every section, kMain every section but the own-file ones, kOwn only those;
  // the return after the switch covers a value outside the enum.
  switch (role) {
    case SettingsFileRole::kMainAndOwn:
      return true;
    case SettingsFileRole::kMain:
      return !IsOwnSection(section);
    case SettingsFileRole::kOwn:
      return IsOwnSection(section);
  }
  return true;
}

// Distinct section names in order of first appearance; an exact comparison suffices because the
// table spells each section one way. They serve as the known-section test and as "did you mean"
// candidates.
std::vector<std::string> SectionNames() {
  std::vector<std::string> names;
  for (const SettingEntry& s : kSettings) {
    if (std::find(names.begin(), names.end(), s.section) == names.end()) names.push_back(s.section);
  }
  return names;
}

// Flags are parsed as integers, so a malformed flag is reported as not "0 or 1".
std::string_view TypeText(SettingType t) {
  return t == SettingType::kText ? "text" : t == SettingType::kFlag ? "0 or 1" : "a whole number";
}

// The outcome of fitting an integer into an entry's range: kept as written, replaced by the
// entry's below/above value, or kept although out of range.
struct Normalised {
  int value;
  enum class How { kAsWritten, kReplaced, kUnusable } how;
  std::string why;  // kReplaced / kUnusable: "is below 1", "is above 86398"
};

Normalised Normalise(const SettingEntry& entry, int v) {
  // With the default limits INT_MIN and INT_MAX neither test can hold, so flags and unbounded
  // integers always come back as written.
  const bool below = v < entry.min;
  const bool above = v > entry.max;
  if (!below && !above) return {v, Normalised::How::kAsWritten, ""};
  // Example: PosReplyTimeout 0 is below 1 and becomes 1, and 100000 is above 86400 and becomes
  // 120. StatusPort 70000 has no `above`, so it stays 70000 as kUnusable with why "is above
  // 65535".
  const std::optional<int> instead = below ? entry.below : entry.above;
  std::string why =
      below ? "is below " + std::to_string(entry.min) : "is above " + std::to_string(entry.max);
  if (!instead) return {v, Normalised::How::kUnusable, std::move(why)};
  return {*instead, Normalised::How::kReplaced, std::move(why)};
}

}  // namespace

// A span over the static array; the entries live for the whole program, so this span and the
// pointers FindSetting returns stay valid.
std::span<const SettingEntry> AllSettings() { return kSettings; }

// Linear scan in table order, first hit wins. A numbered entry matches only a key with a trailing
// number, so "ErrComm3" finds ErrComm while a bare "ErrComm" finds nothing.
const SettingEntry* FindSetting(std::string_view section, std::string_view key) {
  for (const SettingEntry& s : kSettings) {
    if (!SameName(s.section, section)) continue;
    if (!s.numbered && SameName(s.key, key)) return &s;
    if (s.numbered) {
      auto split = SplitNumber(key);
      if (split && SameName(split->first, s.key)) return &s;
    }
  }
  return nullptr;
}

// Levenshtein distance kept in one row: row[j] holds the cost of the first i characters of x
// against the first j of y, and `diagonal` saves the previous row's row[j-1] before it is
// overwritten. Example: "Lang" against "lnag" gives 2.
int EditDistance(std::string_view a, std::string_view b) {
  const std::string x = AsciiLower(a);
  const std::string y = AsciiLower(b);
  std::vector<int> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = static_cast<int>(j);
  for (size_t i = 1; i <= x.size(); ++i) {
    int diagonal = row[0];
    row[0] = static_cast<int>(i);
    for (size_t j = 1; j <= y.size(); ++j) {
      const int up = row[j];
      // Deletion, insertion, or substitution, which is free when the case-folded characters match.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[y.size()];
}

std::string ClosestName(std::string_view word, const std::vector<std::string>& candidates) {
  // The threshold grows with length: a 4-letter word allows 2 edits, a 12-letter word 4.
  const int allowed = std::max(2, static_cast<int>(word.size()) / 3);
  std::string best;
  // Starting one above the threshold rejects anything farther. The strict < keeps the first of
  // equally close candidates, and an empty list gives an empty result.
  int best_distance = allowed + 1;
  for (const std::string& c : candidates) {
    const int d = EditDistance(word, c);
    if (d < best_distance) {
      best_distance = d;
      best = c;
    }
  }
  return best;
}

const char* CheckLevelText(CheckLevel level) {
  switch (level) {
    case CheckLevel::kOk:
      return "OK";
    case CheckLevel::kWarn:
      return "WARN";
    case CheckLevel::kFail:
      return "FAIL";
  }
  // Reached only for a value outside the enum.
  return "?";
}

std::vector<CheckLine> CheckSettingsText(const IniFile& ini, SettingsFileRole role,
                                         std::string_view file_name) {
  std::vector<CheckLine> out;
  const std::string where(file_name);
  // Each finding begins "<file_name> line <n>".
  auto at = [&](const IniFile::Line& l) { return where + " line " + std::to_string(l.number); };
  const std::vector<std::string> sections = SectionNames();
  // Unknown sections are named once, at their first header, with how many keys they hold.
  std::map<std::string, size_t> unknown_section_line;  // lower-cased name → index in `out`
  std::map<std::string, int> unknown_section_keys;
  // The line of each known key's first occurrence, named when the key repeats.
  std::map<std::string, int> first_line_of_key;  // lower-cased "section\nkey" → line
  int err_num = 0;
  // First pass: ErrNum has to be known before any numbered key is checked, even when it follows
  // them in the file. Only the first ErrNum counts, and a malformed one counts as 0, so every
  // numbered key then warns.
  for (const IniFile::Line& l : ini.lines()) {
    if (l.kind == IniFile::Line::Kind::kKey && SameName(l.section, "ERRORS") &&
        SameName(l.key, "ErrNum")) {
      err_num = ParseInt(l.value).value_or(0);
      break;
    }
  }

  for (const IniFile::Line& l : ini.lines()) {
    const bool known_section =
        std::any_of(sections.begin(), sections.end(),
                    [&](const std::string& s) { return SameName(s, l.section); });
    if (l.kind == IniFile::Line::Kind::kOther) {
      out.push_back({CheckLevel::kWarn, at(l) + ": \"" + l.value +
                                            "\" is neither a [section] nor key=value; it is "
                                            "ignored"});
      continue;
    }
    if (l.kind == IniFile::Line::Kind::kSection) {
      // A known section this role does not read is warned about at each of its headers; its keys
      // are then skipped silently further down.
      if (known_section && !ReadsSection(role, l.section)) {
        out.push_back(
            {CheckLevel::kWarn,
             at(l) + ": [" + l.section + "] is not read from this file" +
                 (role == SettingsFileRole::kMain ? " but from the executable's own settings file"
                                                  : "") +
                 "; its keys are ignored here"});
      } else if (!known_section && !unknown_section_line.count(AsciiLower(l.section))) {
        const std::string close = ClosestName(l.section, sections);
        unknown_section_line[AsciiLower(l.section)] = out.size();
        out.push_back(
            {CheckLevel::kFail, at(l) + ": [" + l.section + "] is not a section Dinerva reads" +
                                    (close.empty() ? "" : "; did you mean [" + close + "]?")});
      }
      continue;
    }
    // A key.
    if (!known_section) {
      // A key before any header has an empty section, which matches no section of the table.
      if (l.section.empty()) {
        out.push_back({CheckLevel::kFail, at(l) + ": " + l.key +
                                              " stands before any [section] and is ignored; "
                                              "put it under its section"});
      } else {
        // Counted per unknown section, under whichever of its headers they stand, and reported
        // with its first header.
        ++unknown_section_keys[AsciiLower(l.section)];
      }
      continue;
    }
    // Keys of a known but unread section are covered by that section's header warning.
    if (!ReadsSection(role, l.section)) continue;
    const SettingEntry* entry = FindSetting(l.section, l.key);
    if (entry == nullptr) {
      // The same key in another section, else a close key in this section, else a close
      // key in another.
      std::vector<std::string> keys;
      std::vector<std::string> other_keys;  // "[Section] Key"
      std::string elsewhere;
      // One pass collects the candidates: the keys of this section, and "[Section] Key" for every
      // other section this role reads. `elsewhere` takes the first such section holding the same
      // non-numbered key.
      for (const SettingEntry& s : kSettings) {
        if (SameName(s.section, l.section)) {
          keys.push_back(s.key);
        } else if (ReadsSection(role, s.section)) {
          if (!s.numbered && SameName(s.key, l.key) && elsewhere.empty()) elsewhere = s.section;
          other_keys.push_back("[" + std::string(s.section) + "] " + s.key);
        }
      }
      std::string hint;
      // Example: LogDir under [Service] in a kMainAndOwn file gives "it belongs in section
      // [LOGTOFILE]".
      if (!elsewhere.empty()) {
        hint = "; it belongs in section [" + elsewhere + "]";
      } else if (std::string close = ClosestName(l.key, keys); !close.empty()) {
        hint = "; did you mean " + close + "?";
      } else {
        std::vector<std::string> bare;
        // The "[Section] " prefix is stripped so distance is measured on key names only; the loop
        // after it finds the first labelled entry with that bare name, which supplies the section.
        for (const std::string& k : other_keys) bare.push_back(k.substr(k.find("] ") + 2));
        const std::string near = ClosestName(l.key, bare);
        for (const std::string& k : other_keys) {
          if (!near.empty() && k.substr(k.find("] ") + 2) == near) {
            hint = "; did you mean " + k + "?";
            break;
          }
        }
      }
      out.push_back({CheckLevel::kFail, at(l) + ": " + l.key + " is not a key of [" + l.section +
                                            "]; it is ignored" + hint});
      continue;
    }
    const std::string id = AsciiLower(l.section) + "\n" + AsciiLower(l.key);
    // Only keys the table knows are checked for repeats, by lower-cased section and key, so "lang"
    // after "Lang" counts as a repeat; the repeated line gets no further checks.
    if (auto [it, fresh] = first_line_of_key.emplace(id, l.number); !fresh) {
      out.push_back({CheckLevel::kWarn, at(l) + ": " + l.key +
                                            " is given again; the value of line " +
                                            std::to_string(it->second) + " is used"});
      continue;
    }
    const std::string name = "[" + l.section + "] " + l.key + "=" + l.value;
    if (entry->numbered) {
      // FindSetting returns a numbered entry only when SplitNumber succeeded on this key, so the
      // optional holds a value. Example: with ErrNum=2, both ErrCode3 and ErrCode0 warn "is not
      // read: ErrNum is 2".
      const int n = SplitNumber(l.key)->second;
      if (n < 1 || n > err_num) {
        out.push_back({CheckLevel::kWarn, at(l) + ": " + l.key + " is not read: ErrNum is " +
                                              std::to_string(err_num)});
        continue;
      }
    }
    // Text values have no type or range to check.
    if (entry->type == SettingType::kText) continue;
    // An empty own-file value is taken as missing, as EffectiveValue also takes it.
    if (entry->own_file && l.value.empty()) continue;  // counts as missing there
    const std::optional<int> v = ParseInt(l.value);
    if (!v) {
      // The message names the default that EffectiveValue falls back to.
      out.push_back({CheckLevel::kFail, at(l) + ": " + name + " is not " +
                                            std::string(TypeText(entry->type)) + "; " + entry->def +
                                            " is used instead"});
      continue;
    }
    // Flags reach Normalise with unbounded limits, so they never warn here.
    const Normalised n = Normalise(*entry, *v);
    if (n.how == Normalised::How::kReplaced) {
      out.push_back({CheckLevel::kWarn, at(l) + ": " + name + " " + n.why + "; " +
                                            std::to_string(n.value) + " is used instead"});
    } else if (n.how == Normalised::How::kUnusable) {
      out.push_back({CheckLevel::kFail, at(l) + ": " + name + " " + n.why +
                                            "; it cannot work, use " + std::to_string(entry->min) +
                                            " to " + std::to_string(entry->max)});
    }
  }
  // Runs after all lines so each count is complete. Example: an unknown section holding 3 keys
  // gets " (its 3 keys are ignored)"; one holding none gets no suffix.
  for (const auto& [section, index] : unknown_section_line) {
    const int keys = unknown_section_keys[section];
    out[index].text += keys == 0 ? ""
                                 : " (its " + std::to_string(keys) +
                                       (keys == 1 ? " key is" : " keys are") + " ignored)";
  }
  return out;
}

std::string EffectiveValue(const SettingEntry& entry, const IniFile& ini) {
  std::optional<std::string> v = ini.Get(entry.section, entry.key);
  // An empty own-file value counts as missing, so the default applies.
  if (v && entry.own_file && v->empty()) v.reset();
  if (entry.type == SettingType::kText) return v ? *v : entry.def;
  std::optional<int> n = v ? ParseInt(*v) : std::nullopt;
  if (!n) return entry.def;
  // Any nonzero integer is on, so "5" becomes "1".
  if (entry.type == SettingType::kFlag) return *n != 0 ? "1" : "0";
  // An out-of-range value with no replacement is returned as written, since Normalise keeps it.
  return std::to_string(Normalise(entry, *n).value);
}

// Walks the table in order, taking each own_file entry from `own`. Numbered entries rely on ErrNum
// standing earlier in the table, so err_num already holds its effective value when they are
// reached.
std::vector<std::string> EffectiveSettingsLines(const IniFile& main, const IniFile& own) {
  std::vector<std::string> out;
  auto line = [&](const SettingEntry& entry, std::string_view key, const IniFile& ini,
                  std::string value) {
    std::optional<std::string> given = ini.Get(entry.section, key);
    // Follows EffectiveValue's rule for missing values, so an empty own-file value is labelled
    // "(default)".
    const bool from_file = given && !(entry.own_file && given->empty());
    // Only a non-empty secret is masked, so an unset secret still shows as empty.
    if (entry.secret && !value.empty()) value = "********";
    out.push_back("[" + std::string(entry.section) + "] " + std::string(key) + " = " + value +
                  (from_file ? "" : " (default)"));
  };
  int err_num = 0;
  for (const SettingEntry& entry : kSettings) {
    const IniFile& ini = entry.own_file ? own : main;
    if (!entry.numbered) {
      const std::string value = EffectiveValue(entry, ini);
      if (SameName(entry.key, "ErrNum")) err_num = ParseInt(value).value_or(0);
      line(entry, entry.key, ini, value);
      continue;
    }
    // Only the instances from 1 to ErrNum that the file gives are listed; absent numbers are
    // skipped, not defaulted.
    for (int n = 1; n <= err_num; ++n) {
      const std::string key = entry.key + std::to_string(n);
      std::optional<std::string> v = ini.Get(entry.section, key);
      if (!v) continue;
      std::string value = *v;
      // Numeric numbered values are rewritten through ParseInt, with 0 for malformed text, and are
      // not fitted to a range.
      if (entry.type != SettingType::kText) value = std::to_string(ParseInt(value).value_or(0));
      line(entry, key, ini, value);
    }
  }
  return out;
}

}  // namespace dinerva

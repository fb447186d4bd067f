// The one list of every setting Dinerva reads: section, key, type, default, the range an
// integer must be in and what is used outside it, and whether the value is a secret. The
// tests hold the readers (ServiceSettings, StartSettings, Settings, Localization) to the
// same keys, defaults and ranges. `dinerva --check-config` and the start-up summary check a
// settings file against it:
//   - a section or key the list does not know is named with the closest known name;
//   - a value of the wrong type, or outside its range, is named with the value used instead;
//   - the settings in force are listed, secrets masked.
//
// Pure functions over constant data; safe from any thread.
#ifndef DINERVA_CORE_SETTINGS_SCHEMA_H_
#define DINERVA_CORE_SETTINGS_SCHEMA_H_

#include <climits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ini_file.h"

namespace dinerva {

enum class SettingType {
  kText,
  kInteger,
  kFlag,  // an integer: 0 off, any other number on
};

struct SettingEntry {
  const char* section;
  const char* key;  // for a numbered key the stem: "ErrCode" stands for ErrCode1 … ErrCode<ErrNum>
  SettingType type;
  const char* def;  // the default, as it would be written in the file
  bool secret = false;
  bool numbered = false;
  bool own_file = false;  // read from the executable's own settings file
  // kInteger: the values that are used as written.
  int min = INT_MIN;
  int max = INT_MAX;
  // The value used below `min` / above `max`; none: the value is kept, and it cannot work
  // (a port outside 1-65535), so a check fails.
  std::optional<int> below = std::nullopt;
  std::optional<int> above = std::nullopt;
};

// Every setting, section by section.
std::span<const SettingEntry> AllSettings();

// The setting of `section`/`key` (without regard to case; "ErrComm3" finds ErrComm), or
// nullptr.
const SettingEntry* FindSetting(std::string_view section, std::string_view key);

// Levenshtein distance without regard to ASCII case.
int EditDistance(std::string_view a, std::string_view b);
// The candidate closest to `word` when it is close enough to be a slip of the keyboard
// (at most 2 edits, or a third of the word), else empty.
std::string ClosestName(std::string_view word, const std::vector<std::string>& candidates);

// How a check ended: nothing to do, worth a look, or something that does not work.
enum class CheckLevel { kOk, kWarn, kFail };
const char* CheckLevelText(CheckLevel level);  // "OK", "WARN", "FAIL"

struct CheckLine {
  CheckLevel level = CheckLevel::kOk;
  std::string text;
};

// Which settings a file is checked for: the settings file that is also the executable's own
// (the usual case), Dinerva.ini when the own file is another, or that other own file.
enum class SettingsFileRole { kMainAndOwn, kMain, kOwn };

// Every finding about the file's text against the list: unknown sections and keys (with a
// "did you mean"), malformed or out-of-range values (with the value used instead), keys
// given twice, lines that are neither a section nor a key. `file_name` starts each text.
std::vector<CheckLine> CheckSettingsText(const IniFile& ini, SettingsFileRole role,
                                         std::string_view file_name);

// The value in force for one (not numbered) setting as the readers take it from the file:
// the default when missing or malformed, normalised to its range. For own-file settings
// `ini` is the own file, where an empty value counts as missing.
std::string EffectiveValue(const SettingEntry& entry, const IniFile& ini);

// "[Section] Key = value" for every setting in force (numbered ones as far as ErrNum goes
// and the file gives them),
// secrets shown as "********" when set; " (default)" marks a value not given in the file.
std::vector<std::string> EffectiveSettingsLines(const IniFile& main, const IniFile& own);

}  // namespace dinerva

#endif  // DINERVA_CORE_SETTINGS_SCHEMA_H_

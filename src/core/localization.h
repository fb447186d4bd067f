// Translatable texts and configured error texts.
//
// The language list: every file directly in the folder "Localization" whose top element
// `dinerva` has, as its first child, a descriptor with non-empty `shortname` and
// `filename`. The texts: the items of the file named by the descriptor whose short name
// equals the configured `Lang` in lower case, keyed "<section in lower case>.<name>". The
// error table: the central server's error numbers mapped to the installer's texts from
// section ERRORS of the settings file.
//
// The files are read through the byte-preserving XML reader; the texts are held and handed
// out in the host's single-byte code page (windows-1251): those of a file declared (or
// defaulting to) UTF-8 are converted once at load, those of a windows-1251 file are its
// bytes. Callers that send a text where UTF-8 is expected convert it themselves.
//
// Threads: the three loads run during start-up (ReadLanguages and ReadErrors in module
// start-up, LoadTexts right after `Lang` is read); GetLocRes and GetErrorText may be
// called from any thread at any time. Failures are logged, never thrown.
#ifndef DINERVA_CORE_LOCALIZATION_H_
#define DINERVA_CORE_LOCALIZATION_H_

#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/log.h"
#include "core/settings.h"

namespace dinerva {

// One language found at start.
struct TLanguagesListItem {
  std::string shortname;
  std::string filename;  // a file in the folder "Localization"
};
using TLanguagesList = std::vector<TLanguagesListItem>;

class Localization {
 public:
  // `program_folder` holds the folder "Localization" (matched without regard to case).
  Localization(std::filesystem::path program_folder, Log& log);
  Localization(const Localization&) = delete;
  Localization& operator=(const Localization&) = delete;

  // Builds the language list from the folder, files in name order; files whose names
  // begin with "." and folders are skipped. A file that cannot be read or parsed logs
  // "ReadLanguageParams: Error: <message>" and adds no language. A missing folder gives
  // an empty list.
  void ReadLanguages();

  // Loads the texts of the first language whose short name equals `lang` in lower case;
  // nothing when there is none, logged once with the folder, the file name expected and
  // the languages found. An error logs "LocResList.LoadItems: Error: <message>";
  // the items read before it stay. Replaces any texts loaded before.
  void LoadTexts(std::string_view lang);

  // Fills the error table from section ERRORS: ErrNum entries ErrCode<n>/ErrComm<n>;
  // numbers below 1 and empty texts are skipped, and the first entry for a number wins.
  void ReadErrors(const SettingsReader& ini);

  // The text of `key` (compared exactly) in windows-1251, or `def` (UTF-8, as written in
  // the source) converted to windows-1251 when no loaded item has that key.
  std::string GetLocRes(std::string_view key, std::string_view def) const;

  // The configured text for a central-server error number; empty when there is none.
  std::string GetErrorText(int number) const;

  TLanguagesList Languages() const;

 private:
  std::filesystem::path Folder() const;

  // Constant after construction.
  const std::filesystem::path program_folder_;
  Log& log_;

  // Written by the start-up loads, read by any thread: guarded by texts_mu_.
  mutable std::shared_mutex texts_mu_;
  TLanguagesList languages_;
  std::unordered_map<std::string, std::string> texts_;  // TLocResList: key → text

  // TErrorList, with a lock of its own.
  mutable std::mutex errors_mu_;
  std::map<int, std::string> errors_;  // guarded by errors_mu_
};

}  // namespace dinerva

#endif  // DINERVA_CORE_LOCALIZATION_H_

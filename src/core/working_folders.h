// The program folder and its working folders ("Images", "TMP", "XMLS", "Messages",
// "Reserv", "Localization"), and the three small file operations many operations use:
// create a folder, delete files by mask, keep a diagnostic copy in "TMP".
//
// Thread-safe: it holds no mutable state. Callers that share a folder coordinate
// themselves; two dumps under one name and number at once leave the last writer's text.
#ifndef DINERVA_CORE_WORKING_FOLDERS_H_
#define DINERVA_CORE_WORKING_FOLDERS_H_

#include <filesystem>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/log.h"

namespace dinerva {

class WorkingFolders {
 public:
  WorkingFolders(std::filesystem::path program_folder, Log& log, const Clock& clock)
      : root_(std::move(program_folder)), log_(log), clock_(clock) {}

  const std::filesystem::path& root() const { return root_; }

  // The one resolver for the program's relative paths ("XMLs\menuitems.bin" finds an
  // existing "XMLS/menuitems.bin"); never leaves the program folder (throws FileError).
  std::filesystem::path Resolve(std::string_view relative) const;

  // "TMP\<device>" for a device identifier, or throws FileError when the identifier is not
  // a plain file name (so tablet input can never name anything outside "TMP").
  std::filesystem::path DeviceFolder(std::string_view device_id) const;

  // Creates the working folders in their order, empties "TMP" of files (its subfolders
  // stay) and deletes "*.zip" in "Images". Then removes the program's own temporary files
  // (IsTemporaryName) left by an interrupted run in "XMLS", "Images" and the subfolders of
  // "TMP", logging how many per folder. Failures are logged; start-up goes on.
  void Prepare() const;

  // Creates one folder when it does not exist (its parent must exist). A failure is
  // logged as "CreateTMPDir: path: <path> | Error: <message>" and otherwise ignored.
  void CreateTMPDir(const std::filesystem::path& path) const;

  // Deletes the files directly in `folder` that match `mask` ("*.*" matches every file;
  // otherwise "*" and "?" wildcards without regard to case): every match when `all`,
  // otherwise only those last written more than 2 calendar days before today.
  // Subfolders are not touched; a file that cannot be deleted is skipped.
  void ClearFolder(const std::filesystem::path& folder, std::string_view mask, bool all) const;

  // Writes `text` byte for byte to "TMP\<name><number>.xml", replacing it. Throws
  // FileError when the file cannot be written.
  void DumpToTmp(std::string_view name, std::string_view text, int number) const;

 private:
  void RemoveTemporaryFiles(const std::filesystem::path& folder) const;

  const std::filesystem::path root_;
  Log& log_;
  const Clock& clock_;
};

}  // namespace dinerva

#endif  // DINERVA_CORE_WORKING_FOLDERS_H_

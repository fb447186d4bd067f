/*
 * Maps program-relative paths into the program folder and does the start-up housekeeping there.
 * Resolve is the single entry to ResolveBelow, and the other methods build their paths through it.
 * Prepare creates the working folders, empties TMP and the zip archives in Images, then removes
 * leftover temporary files. CreateTMPDir, ClearFolder and RemoveTemporaryFiles use error_code
 * overloads and log or skip filesystem errors, while DeviceFolder and DumpToTmp throw FileError.
 */
#include "core/working_folders.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include "common/file_util.h"

namespace dinerva {
namespace fs = std::filesystem;

fs::path WorkingFolders::Resolve(std::string_view relative) const {
  return ResolveBelow(root_, relative);
}

fs::path WorkingFolders::DeviceFolder(std::string_view device_id) const {
  // The identifier is refused before it is joined to the TMP path.
  if (!IsPlainFileName(device_id)) {
    throw FileError("device identifier \"" + std::string(device_id) + "\" cannot name a folder");
  }
  return Resolve("TMP") / std::string(device_id);
}

void WorkingFolders::Prepare() const {
  for (const char* name : {"Images", "TMP", "XMLS", "Messages", "Reserv", "Localization"}) {
    // Folders are created one level at a time, so each parent has to exist already.
    CreateTMPDir(Resolve(name));
  }
  // This removes only the files directly in TMP; the temporary files in its subfolders are handled
  // below.
  ClearFolder(Resolve("TMP"), "*.*", true);
  ClearFolder(Resolve("Images"), "*.zip", true);
  // Files being written when an earlier run ended (an archive build, a conversion, a
  // download) are left under their temporary names; no one else writes here before the
  // listener starts, so every such name is a leftover.
  std::error_code ec;
  const fs::path tmp = Resolve("TMP");
  RemoveTemporaryFiles(Resolve("XMLS"));
  RemoveTemporaryFiles(Resolve("Images"));
  for (const fs::directory_entry& entry : fs::directory_iterator(tmp, ec)) {
    std::error_code entry_ec;
    // Symlinked folders are skipped, so the cleanup never follows a link out of TMP.
    if (entry.is_directory(entry_ec) && !entry.is_symlink(entry_ec)) {
      RemoveTemporaryFiles(entry.path());
    }
  }
}

void WorkingFolders::RemoveTemporaryFiles(const fs::path& folder) const {
  int removed = 0;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    std::error_code entry_ec;
    // Symlinks are skipped even when they point at a regular file, so only real files in this
    // folder are removed.
    if (!entry.is_regular_file(entry_ec) || entry.is_symlink(entry_ec)) continue;
    if (!IsTemporaryName(entry.path().filename().string())) continue;
    if (fs::remove(entry.path(), entry_ec)) ++removed;
  }
  if (removed > 0) {
    log_.WriteLog("Start: " + std::to_string(removed) +
                  " temporary file(s) of an interrupted run removed from " + folder.string());
  }
}

void WorkingFolders::CreateTMPDir(const fs::path& path) const {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return;
  // create_directory returns false without an error when the folder appeared in the meantime; only
  // a real error is logged.
  if (!fs::create_directory(path, ec) && ec) {
    log_.WriteLog("CreateTMPDir: path: " + path.string() + " | Error: " + ec.message());
  }
}

void WorkingFolders::ClearFolder(const fs::path& folder, std::string_view mask, bool all) const {
  // These two masks skip fnmatch, where "*.*" would only match names containing a dot.
  const bool every_file = mask == "*.*" || mask == "*";
  const std::string pattern(mask);
  const long today = clock_.Now().DayNumber();
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec)) continue;
    const std::string name = entry.path().filename().string();
    if (!every_file && fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) != 0) continue;
    if (!all) {
      struct stat st {};
      if (::stat(entry.path().c_str(), &st) != 0) continue;
      // Age in whole days: with today as day 100, a file written on day 98 is kept and one from
      // day 97 is removed. A file whose stat fails is kept.
      if (today - DateTime::FromTimeT(st.st_mtime).DayNumber() <= 2) continue;
    }
    fs::remove(entry.path(), entry_ec);
  }
}

void WorkingFolders::DumpToTmp(std::string_view name, std::string_view text, int number) const {
  // Example: name "order" with number 3 writes TMP/order3.xml.
  WriteWholeFile(Resolve("TMP") / (std::string(name) + std::to_string(number) + ".xml"), text);
}

}  // namespace dinerva

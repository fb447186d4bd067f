// The menu archive "XMLS\menu.zip": every file of the folder "XMLS" that the tablets need,
// in one ZIP file, rebuilt at the end of every reference download run.
//
// Threads: Rebuild compresses entries on a small pool of its own threads, all joined
// before it returns. Rebuild calls are serialised by build_mu_ (held for a whole rebuild;
// nothing else takes it), so any thread may call it; the reference download calls it under
// the file-preparation flag, so no push reads the archive meanwhile (and since the file is
// renamed into place, none would see half of it anyway).
#ifndef DINERVA_MENU_MENU_ARCHIVE_H_
#define DINERVA_MENU_MENU_ARCHIVE_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/file_util.h"
#include "common/reported_once.h"
#include "common/zip_writer.h"
#include "core/log.h"
#include "core/settings.h"

namespace dinerva {

// True when a file of "XMLS" named `name` belongs in the archive: a name ending in
// exactly ".bin", or any name but the raw reference lists, "settings.xml" and "menu.zip"
// (compared case-sensitively, so "Menuitems.xml" belongs).
bool BelongsInMenuArchive(std::string_view name);

class MenuArchive {
 public:
  // `program_folder` holds "XMLS"; `settings` gives ArchiveImages, read on every rebuild.
  // `max_threads` bounds the compression pool; 0 picks the number of cores, at most 4.
  MenuArchive(std::filesystem::path program_folder, const Settings& settings, Log& log,
              unsigned max_threads = 0);
  MenuArchive(const MenuArchive&) = delete;
  MenuArchive& operator=(const MenuArchive&) = delete;

  // Rebuilds "XMLS\menu.zip" unless ArchiveImages is off ("NO" or "1"), which leaves an old
  // archive as it is. Entries carry the bare names of the files BelongsInMenuArchive
  // accepts, in the order the folder lists them, each with its last-write time (local, MS-DOS)
  // and attributes. The archive is written under a temporary name starting with "." and
  // renamed into place. Never throws: a file that vanishes after the listing is left out; one
  // that cannot be read or stored is left out with a log line "BuildMenuArchive: Error: "
  // + reason; a failure of the archive as a whole (folder missing, disk full) is logged the
  // same way and leaves the old archive in place.
  //
  // An entry whose file still has the size and CRC-32 seen by an earlier rebuild of this
  // object reuses that rebuild's compressed data; when its size, times and inode are also
  // unchanged (and were not set within two seconds of that read) the file is not read at
  // all. When every entry, its data and its order are those this object last wrote, and
  // the archive on disk is still the file it wrote (same inode, size and times), nothing
  // is written or flushed: the archive already holds those bytes. The archive's bytes are
  // always those a fresh object would write.
  void Rebuild();

  // What the last Rebuild did, for tests and benchmarks.
  struct Stats {
    bool written = false;    // a new archive was renamed into place
    bool unchanged = false;  // the archive on disk already held these entries; not written
    size_t entries = 0;      // entries in it
    size_t compressed = 0;   // entries made anew (deflated, or stored when empty)
    size_t reused_data = 0;  // entries whose compressed data came from the cache
    size_t not_read = 0;     // of those, entries whose file was not even read
    size_t failed = 0;       // files left out with a log line
  };
  Stats last_stats() const;

 private:
  // A file's compressed form as an earlier rebuild made it.
  struct CachedEntry {
    FileState stamp;
    bool stamp_trusted = false;  // stamp set well before the read: unchanged stamp, same bytes
    std::shared_ptr<const ZipData> data;
  };
  // An entry as the last archive written holds it.
  struct WrittenEntry {
    ZipEntryInfo info;
    std::shared_ptr<const ZipData> data;
  };
  struct Job;

  void Process(Job& job) const;
  void RebuildLocked();
  // True when `entries` are those of the last archive written, in order, and `archive` on
  // disk is still that file.
  bool SameAsWritten(const std::vector<WrittenEntry>& entries,
                     const std::filesystem::path& archive) const;

  // Constant after construction.
  const std::filesystem::path program_folder_;
  const Settings& settings_;
  Log& log_;
  const unsigned max_threads_;

  mutable std::mutex build_mu_;
  // Guarded by build_mu_; read (never written) by the pool while a rebuild runs. Keyed by
  // the file's path; holds only files of the last rebuild.
  std::unordered_map<std::string, CachedEntry> cache_;
  Stats stats_;  // guarded by build_mu_
  // Guarded by build_mu_: the entries of the last archive this object wrote and the stamp
  // of that file once renamed into place (none until one is written).
  std::vector<WrittenEntry> written_;
  std::optional<FileState> written_stamp_;
  // Links in "XMLS" that were left out, each logged once; thread-safe itself.
  ReportedOnce skipped_links_;
};

}  // namespace dinerva

#endif  // DINERVA_MENU_MENU_ARCHIVE_H_

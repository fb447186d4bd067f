// The poster export: turns the events calendar of the poster database into one XML file
// per language ("XMLS\events_<lang>.xml", rewritten whole, temporary name then rename) and
// writes the events' pictures into "Images" (each under a temporary name, then renamed),
// from where the picture synchronisation carries them to the tablets.
//
// Events file, one line, built in the host code page and written as UTF-8:
//   <?xml version="1.0" encoding="utf-8"?><ipp><response action="events" lang="L" count="N">
//   [<filters><filter id=".." name=".." tag="0|1"/>...</filters>]
//   [<events><event id=".." type=".." title=".." subtitle=".." desc=".." imgs="a;b">
//   <schedule><item date="dd.mm.yyyy" btime="HH:mm" etime="HH:mm"/>...</schedule></event>...
//   </events>]</response></ipp>CRLF
//
// Runs: the server's timer calls Tick() 500 ms after start and then every two minutes; a
// tick exports while the export is pending (set at creation, cleared by each complete
// export) or when the editing application has left change markers. The status page's
// reload action calls Export() directly. Every export ends with the picture scan and the
// server-started flag, whether it succeeded or not, so file pushes to tablets never wait
// for a poster database that fails.
//
// Threads: Tick() and Export() may come from the timer thread and the status page at once;
// one mutex runs exports one at a time.
#ifndef DINERVA_POSTER_POSTER_EXPORT_H_
#define DINERVA_POSTER_POSTER_EXPORT_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/log.h"
#include "core/server_state.h"
#include "core/working_folders.h"
#include "poster/poster_database.h"

namespace dinerva {

// The text escaping of the events file, in this order: & " « » ' < > (the guillemets are
// the host code page's bytes 0xAB and 0xBB).
std::string PosterEscape(std::string_view text);

class TLoadingThread {
 public:
  static constexpr std::chrono::milliseconds kFirstDelay{500};
  static constexpr std::chrono::milliseconds kPeriod{120000};

  // `scan_images` runs the picture scan (may be empty). Every reference must outlive this.
  TLoadingThread(TPDM& db, const WorkingFolders& folders, Log& log, const Clock& clock,
                 ServerState& state, std::function<void()> scan_images);

  // The timer's tick. Throws OdbcError when the change markers cannot be read.
  void Tick();

  // The events export, then the picture export, then the scan and the server-started
  // flag. True when both exports completed (the pending flag is then cleared); false
  // after a failure (logged) or without a poster database.
  bool Export();

  bool pending() const { return pending_.load(); }

  // Writes `text` + CRLF as `file` (temporary name, then rename). 0 on success; -1 after
  // logging "SaveXMLToFile: fileName:..." with the document and the error.
  int SaveXMLToFile(const std::string& file_name, const std::string& text);

 private:
  void EventsExport();   // throws on a failure that ends it
  void PictureExport();  // throws on a failure that ends it

  TPDM& db_;
  const WorkingFolders& folders_;
  Log& log_;
  const Clock& clock_;
  ServerState& state_;
  const std::function<void()> scan_images_;

  std::mutex mu_;  // one export at a time
  // Atomic: read by pending() from any thread; written under mu_.
  std::atomic<bool> pending_{true};
  bool first_done_ = false;  // guarded by mu_
};

}  // namespace dinerva

#endif  // DINERVA_POSTER_POSTER_EXPORT_H_

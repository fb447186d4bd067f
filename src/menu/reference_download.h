// The reference download: fetches the central server's reference lists into "XMLs"
// (each reply stored as received), has them converted into the tablets' binary files,
// fetches the prices without an order and rebuilds the menu archive. The run is LoadXMLs;
// tablets trigger it with every announcement, the status page with "ReloadMenu".
//
//   reference        stored in                     converted by (on success)
//   MenuItems        menuitems.xml                 the language list
//   SelectorGroups   menuselectorgroups.xml        ConvertMenuItemsXML2 -> menuitems.bin
//   ModiGroups       modifiers.xml                 ConvertModifiersXML  -> modifiers.bin
//   ModiSchemes      modischemes.xml               ConvertModischemesXML -> modischemes.bin
//   Employees        personal.xml                  (read by the waiter login)
//   HallPlans        hallplans.xml                 ConvertHallPlansXML  -> hallplans.bin
//   Kurses           kurses.xml                    ConvertKursesXML     -> kurses.bin
//
// A failed request is logged with the transport's error text and the binary file it feeds
// is written empty, so tablets get an empty list rather than stale data; the stored reply
// itself keeps its last good content (a reply replaces it only when its exchange
// succeeded), so the waiter login goes on working through a POS outage. A failed
// MenuItems request keeps the previous language list, and a failed Employees request only
// logs.
//
// Threads: LoadXMLs runs on a tablet's reader thread or the status page's thread. One run
// at a time: a call that arrives while a run is going waits for that run to end and
// returns with its result, without starting another, so a burst of announcements costs
// one refresh and each of them goes on with files as fresh as its own run would have left
// them. A run holds the file-preparation flag of ServerState (tested and set in one step),
// which also holds file pushes back while it writes; a call that finds the flag held by
// something else (the picture preparation) returns at once and leaves it alone. The
// language list is touched only by the run; the last download time is an atomic because
// ReloadMenu moves it from outside.
#ifndef DINERVA_MENU_REFERENCE_DOWNLOAD_H_
#define DINERVA_MENU_REFERENCE_DOWNLOAD_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/log.h"
#include "core/older_pos.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "core/working_folders.h"
#include "menu/local_text.h"
#include "menu/menu_archive.h"
#include "menu/prices.h"
#include "velk7/transport.h"

namespace dinerva {

// The language identifiers of the menu texts in `text` (the raw bytes of the stored menu
// items): the four digits of every match of "genname[0-9]{4}", matches taken from the
// start without overlapping, each identifier once, in order of first appearance.
LanguageList GetUnicLangIdentList(std::string_view text);

// What the download uses; every reference must outlive the object.
struct ReferenceDownloadDeps {
  const WorkingFolders& folders;
  Log& log;
  const Clock& clock;
  ServerState& state;
  const Settings& settings;        // VelkConnect, VirtualTable, ArchiveImages... on use
  const ServiceSettings& service;  // UpdateTime, ServAddr, ServPWD, StationCode, CourseCode
  Velk7Transport& transport;
  int pos_generation = 7;  // 7: the XML interface; 6: the older generation
  // The older generation's client, whose menu load replaces the download when
  // VelkConnect is "123" with generation 6; null: that load is not available.
  OlderPos* older_pos = nullptr;
};

class ReferenceDownload {
 public:
  // The last download time starts at now minus 23:59:59, so the first run fetches.
  explicit ReferenceDownload(ReferenceDownloadDeps deps);
  ReferenceDownload(const ReferenceDownload&) = delete;
  ReferenceDownload& operator=(const ReferenceDownload&) = delete;

  // One reference refresh. While another call's run is going, waits for it to end and
  // returns (no second run). Otherwise returns at once when the file-preparation flag is
  // set; else sets it, fetches and converts when UpdateTime seconds have passed since the
  // last download (VelkConnect "123": converts the stored files instead, or, with the
  // older generation, has its menu load write the menu files and ends without an archive
  // when that fails),
  // rebuilds the menu archive and clears the flag, on every path, before the waiting calls
  // return. Once shutdown has begun (ServerState::stopping) no further request is sent, so
  // a wait for a run ends as promptly as the run. Never throws: an unexpected error is
  // logged as "LoadXMLs: Error: " + message.
  void LoadXMLs();
  // Calls waiting for the run in progress to end. Any thread.
  size_t waiting() const;

  // What writes "XMLs\dishcomments.bin" (the messages database), run by every download
  // and conversion of stored files after the menu files and before the prices. Set before
  // the first run; none by default.
  void set_load_dish_comments(std::function<void()> fn) { load_dish_comments_ = std::move(fn); }

  // The status page's "Clear": makes the next run fetch (last download = now minus
  // UpdateTime) and logs "g_dtRead = " + that date as dd.mm.yyyy.
  void Clear();
  // The status page's "ReloadMenu": Clear, then LoadXMLs at once.
  void ReloadMenu();

  // The last run that sent its requests to the POS server: when it ended and how many of
  // the reference requests succeeded and failed.
  struct DownloadSummary {
    DateTime time;
    int fetched = 0;
    int failed = 0;
  };
  // nullopt until a run has downloaded. Any thread.
  std::optional<DownloadSummary> LastDownload() const;
  // When a run last fetched every reference list (Unix time); nullopt until one has. Any
  // thread.
  std::optional<int64_t> LastSuccessUnixTime() const;

  // The prices of one order (see prices.h), for the follow-up of order creation. Any
  // thread.
  void LoadPrices(std::string_view visit_id, std::string_view order_id) const;

  // The language list of the last run that built one (for tests; call between runs).
  const LanguageList& languages() const { return languages_; }
  MenuArchive& archive() { return archive_; }

 private:
  void Run();
  void Download(const std::string& virtual_table);
  void ConvertStored(const std::string& virtual_table);
  void BuildLanguageList();
  void WriteEmptyFile(std::string_view relative);
  PriceContext Prices() const;
  int64_t NowMs() const;

  // Constant after construction.
  const ReferenceDownloadDeps deps_;
  std::function<void()> load_dish_comments_;  // set before the first run

  // Milliseconds on the local calendar (days since 1899-12-30 x 86400000 + time of day).
  // Atomic: written by the run and by ReloadMenu, which may be on different threads.
  std::atomic<int64_t> last_read_ms_;
  // Owned by the run holding the file-preparation flag.
  LanguageList languages_;
  // Its cache of compressed entries lives across runs; Rebuild serialises itself.
  MenuArchive archive_;
  // The run in progress and the calls waiting for it. run_mu_ is never held across a run.
  mutable std::mutex run_mu_;
  std::condition_variable run_ended_;
  size_t waiting_ = 0;       // guarded by run_mu_
  bool running_ = false;     // guarded by run_mu_: a call's run holds the preparation flag
  uint64_t runs_ended_ = 0;  // guarded by run_mu_; a waiter returns once it moves on
  mutable std::mutex summary_mu_;
  std::optional<DownloadSummary> summary_;    // guarded by summary_mu_
  std::optional<int64_t> last_success_unix_;  // guarded by summary_mu_
};

}  // namespace dinerva

#endif  // DINERVA_MENU_REFERENCE_DOWNLOAD_H_

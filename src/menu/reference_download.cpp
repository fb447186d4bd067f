/*
 * Runs one reference refresh at a time. LoadXMLs lets a single caller run: later callers block on
 * a condition variable until the end counter moves, and the file-preparation flag is taken before
 * Run. Run compares the time since last_read_ms_ with UpdateTime, then downloads every entry of
 * kReferences, converts the stored files, or calls the older POS client's load. It rebuilds the
 * menu archive unless shutdown began or that older load failed. Download and ConvertStored both
 * end with the dish-comment callback and then the non-order prices. Summaries and the last success
 * time are shared with readers under summary_mu_.
 */
#include "menu/reference_download.h"

#include <cstdlib>

#include "common/codepage.h"
#include "common/file_util.h"
#include "menu/menu_conversion.h"
#include "menu/menu_items.h"
#include "menu/reference_files.h"
#include "menu/tablet_file.h"
#include "velk7/request_helpers.h"

namespace dinerva {
namespace {

constexpr size_t kErrorBufferSize = 256;  // an error text of at most 255 characters
// Used both to build NowMs values and to split them back into day number and time of day: 24 ×
// 3600 × 1000.
constexpr int64_t kMsPerDay = 86400000;
// The start value of the last download time lies this far before the start.
constexpr int64_t kInitialAgeMs = (23 * 3600 + 59 * 60 + 59) * 1000LL;

// The reference lists in the order they are fetched. The request texts are sent exactly as
// they stand (they hold no outside value), quirks included: no blank before WithMacroProp
// in ModiGroups; the blank after "?>", the blanks around "=" of OnlyActive and the declared
// windows-1251 in Kurses. So are the failure lines, with CMD "Employees", "HallPlans" and
// "Kurses" where the request says GetRefData.
enum class FollowUp {
  // Each value picks the case Download's switch runs after a successful fetch. kLanguages reads
  // the menuitems.xml just written, so it must come after the MenuItems request.
  kLanguages,
  kMenuItems,
  kModifiers,
  kModischemes,
  kNone,
  kHallPlans,
  kKurses
};

// One row of the download table: the request text, the file under the working folders that
// receives the reply, the conversion to run after success, the log line used on failure, and the
// binary file written empty on failure.
struct Reference {
  const char* request;
  const char* file;
  FollowUp follow_up;
  const char* failure_line;
  const char* empty_on_failure;  // nullptr: nothing is emptied
};

// Download walks this table front to back and checks for shutdown before each entry, so entries
// after a stop keep their old files.
constexpr Reference kReferences[] = {
    {R"req(<?xml version="1.0" encoding="utf-8"?><Velk7Query><Velk7CMD CMD="GetRefData" RefName="MenuItems" IgnoreEnums="1" OnlyActive="1" WithMacroProp="1" /></Velk7Query>)req",
     "XMLs\\menuitems.xml", FollowUp::kLanguages,
     R"(Error: CallVelk7XMLRPC on CMD="GetRefData" RefName="MenuItems")", nullptr},
    {R"req(<?xml version="1.0" encoding="utf-8"?><Velk7Query><Velk7CMD CMD="GetRefData" RefName="SelectorGroups" RefItemIdent="40" WithChildItems="2" IgnoreEnums="1" OnlyActive="1" WithMacroProp="1"/></Velk7Query>)req",
     "XMLs\\menuselectorgroups.xml", FollowUp::kMenuItems,
     R"(Error: CallVelk7XMLRPC on CMD="GetRefData" RefName="SelectorGroups")",
     "XMLs\\menuitems.bin"},
    {R"req(<?xml version="1.0" encoding="utf-8"?><Velk7Query><Velk7CMD CMD="GetRefData" RefName="ModiGroups" IgnoreEnums="1" WithChildItems="2" PropMask="items.(Ident,Code,Prompt,Flags,CommonModifier,ModiGroupType,Status,genprompt*,genname*,RIChildItems.(ItemIdent,Dish,Code,Name,AltName,Status,Flags,genname*,genshortcomment*,genlongcomment*,LargeImagePath))"WithMacroProp="1" /></Velk7Query>)req",
     "XMLs\\modifiers.xml", FollowUp::kModifiers,
     R"(Error: CallVelk7XMLRPC on CMD="GetRefData" RefName="ModiGroups")", "XMLs\\modifiers.bin"},
    {R"req(<?xml version="1.0" encoding="utf-8"?><Velk7Query><Velk7CMD CMD="GetRefData" RefName="ModiSchemes" IgnoreEnums="1" WithChildItems="2" PropMask="items.(Code,Status,ModiSchemeType,RIChildItems.(*))"/></Velk7Query>)req",
     "XMLs\\modischemes.xml", FollowUp::kModischemes,
     R"(Error: CallVelk7XMLRPC on CMD="GetRefData" RefName="ModiSchemes")",
     "XMLs\\modischemes.bin"},
    {R"req(<?xml version="1.0" encoding="utf-8"?><Velk7Query><Velk7CMD CMD="GetRefData" RefName="Employees" IgnoreEnums="1" WithChildItems="0" WithMacroProp="1" PropMask="items.(Ident,Status,Name,AltName,Code,LargeImagePath,genInfoWaite)"/></Velk7Query>)req",
     "XMLs\\personal.xml", FollowUp::kNone,
     R"(Error: CallVelk7XMLRPC on CMD="Employees" RefName="Employees")", nullptr},
    {R"req(<?xml version="1.0" encoding="utf-8"?><Velk7Query><Velk7CMD CMD="GetRefData" RefName="HallPlans" IgnoreEnums="1" WithChildItems="2" WithMacroProp="1"/></Velk7Query>)req",
     "XMLs\\hallplans.xml", FollowUp::kHallPlans,
     R"(Error: CallVelk7XMLRPC on CMD="HallPlans" RefName="HallPlans")", "XMLs\\hallplans.bin"},
    {R"req(<?xml version="1.0" encoding="windows-1251"?> <Velk7Query><Velk7CMD CMD="GetRefData" RefName="Kurses" IgnoreEnums="1" WithMacroProp="1" OnlyActive = "1" PropMask="Items.(Ident,Code,Name,AltName,MinutesToNext,Draft,Manually,gen*)"/></Velk7Query>)req",
     "XMLs\\kurses.xml", FollowUp::kKurses,
     R"(Error: CallVelk7XMLRPC on CMD="Kurses" RefName="Kurses")", "XMLs\\kurses.bin"},
};

// Takes any char value, including code-page bytes above 127, without the cast that std::isdigit
// needs.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Clears the file-preparation flag when the run ends, however it ends.
class PreparationGuard {
 public:
  // Only constructed after TryBeginPreparation succeeded, so the destructor clears a flag that
  // this run holds.
  explicit PreparationGuard(ServerState& state) : state_(state) {}
  ~PreparationGuard() { state_.EndPreparation(); }
  PreparationGuard(const PreparationGuard&) = delete;
  PreparationGuard& operator=(const PreparationGuard&) = delete;

 private:
  ServerState& state_;
};

}  // namespace

// A hit without four digits after it advances one byte, so "gennamegenname0419" still yields
// "0419". A full hit jumps past its digits. Example: genname0419, genname0409, genname0419 gives
// ["0419", "0409"]. Duplicates are found by a linear scan of the list.
LanguageList GetUnicLangIdentList(std::string_view text) {
  static constexpr std::string_view kName = "genname";
  constexpr size_t kDigits = 4;
  LanguageList list;
  size_t pos = 0;
  while ((pos = text.find(kName, pos)) != std::string_view::npos) {
    const size_t digits = pos + kName.size();
    // A name too close to the end of the text to have four bytes after it is not a match.
    bool match = digits + kDigits <= text.size();
    for (size_t i = 0; match && i < kDigits; ++i) match = IsDigit(text[digits + i]);
    if (!match) {
      ++pos;
      continue;
    }
    std::string id(text.substr(digits, kDigits));
    bool known = false;
    for (const std::string& l : list) known = known || l == id;
    if (!known) list.push_back(std::move(id));
    pos = digits + kDigits;
  }
  return list;
}

ReferenceDownload::ReferenceDownload(ReferenceDownloadDeps deps)
    : deps_(deps), last_read_ms_(0), archive_(deps.folders.root(), deps.settings, deps.log) {
  // 23:59:59 is 86399 s, so the first Run sees about 86399 seconds elapsed and fetches whenever
  // UpdateTime is at most that.
  last_read_ms_.store(NowMs() - kInitialAgeMs);
}

// Day number × 86400000 plus milliseconds of the day. For example, 13:30:00.250 adds (13×3600 +
// 30×60) × 1000 + 250 = 48600250 to the day's base.
int64_t ReferenceDownload::NowMs() const {
  const DateTime t = deps_.clock.Now();
  return static_cast<int64_t>(t.DayNumber()) * kMsPerDay +
         ((t.hour * 60LL + t.minute) * 60 + t.second) * 1000 + t.millisecond;
}

// Builds a fresh context from the same dependencies on each call; it holds only references taken
// from deps_.
PriceContext ReferenceDownload::Prices() const {
  return PriceContext{deps_.transport, deps_.folders, deps_.log,
                      deps_.clock,     deps_.service, deps_.pos_generation};
}

void ReferenceDownload::LoadXMLs() {
  {
    // The running test and the flag claim happen under one lock, so two callers cannot both start
    // a run.
    std::unique_lock lock(run_mu_);
    if (running_) {
      // Waiting for the counter to change, rather than for !running_, lets a waiter return when
      // the run it saw ends, even if a new run has already begun by the time it wakes.
      const uint64_t ended = runs_ended_;
      ++waiting_;
      run_ended_.wait(lock, [&] { return runs_ended_ != ended; });
      --waiting_;
      return;
    }
    // The flag is held by something other than a LoadXMLs run: return at once, without waiting and
    // without setting running_.
    if (!deps_.state.TryBeginPreparation()) return;
    running_ = true;
  }
  // Wakes the waiting calls when the run ends, however it ends, after the flag is clear.
  struct RunEnd {
    ReferenceDownload& self;
    ~RunEnd() {
      {
        std::lock_guard lock(self.run_mu_);
        self.running_ = false;
        ++self.runs_ended_;
      }
      // Notified after the mutex is released, so woken waiters do not immediately block on it.
      self.run_ended_.notify_all();
    }
  } run_end{*this};
  // Constructed after run_end, so it is destroyed first; swapping the two would wake waiters while
  // the preparation flag is still set.
  PreparationGuard guard(deps_.state);
  try {
    Run();
  } catch (const std::exception& e) {
    deps_.log.WriteLog("LoadXMLs: Error: " + std::string(e.what()));
  }
}

size_t ReferenceDownload::waiting() const {
  std::lock_guard lock(run_mu_);
  return waiting_;
}

void ReferenceDownload::Clear() {
  // UpdateTime is in seconds. Run's check then sees at least UpdateTime elapsed and fetches.
  const int64_t ms = NowMs() - deps_.service.UpdateTime * 1000LL;
  last_read_ms_.store(ms);
  // Counts whole days from the day-number origin 1899-12-30 to give the calendar date that is
  // logged.
  const std::chrono::year_month_day date{
      std::chrono::sys_days{std::chrono::year{1899} / std::chrono::December / 30} +
      std::chrono::days{ms / kMsPerDay}};
  // "dd.mm.yyyy" needs 11 bytes with the terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%02u.%02u.%04d", static_cast<unsigned>(date.day()),
                static_cast<unsigned>(date.month()), static_cast<int>(date.year()));
  deps_.log.WriteLog(std::string("g_dtRead = ") + text);
}

// If a run is already going, LoadXMLs only waits for it, so this call starts no fetch of its own.
void ReferenceDownload::ReloadMenu() {
  Clear();
  LoadXMLs();
}

std::optional<ReferenceDownload::DownloadSummary> ReferenceDownload::LastDownload() const {
  std::lock_guard lock(summary_mu_);
  return summary_;
}

void ReferenceDownload::LoadPrices(std::string_view visit_id, std::string_view order_id) const {
  dinerva::LoadPrices(Prices(), visit_id, order_id);
}

void ReferenceDownload::Run() {
  const std::string virtual_table = deps_.settings.VirtualTable();
  const int64_t now = NowMs();
  // The absolute value makes a clock set back count like one set forward: 1000 s in either
  // direction gives 1000.
  const int64_t seconds = std::llabs(now - last_read_ms_.load()) / 1000;
  deps_.log.WriteLog("LoadXMLs: SecondsBetweenUpdates = " + std::to_string(seconds) +
                     " >> RefrUpdateTime = " + std::to_string(deps_.service.UpdateTime));
  // When it is not due yet, nothing is fetched or converted, but the archive is still rebuilt
  // below.
  if (seconds >= deps_.service.UpdateTime) {
    // Stored before the work, whatever its outcome, so a failed download is not retried until
    // UpdateTime has passed again.
    last_read_ms_.store(now);
    // Any value other than "123" downloads from the server.
    if (deps_.settings.VelkConnect() != "123") {
      Download(virtual_table);
    } else if (deps_.pos_generation != 6) {
      ConvertStored(virtual_table);
    } else {
      // The older generation writes the menu files itself; when it fails the run ends
      // without an archive.
      std::string status;
      if (deps_.older_pos == nullptr || !deps_.older_pos->available()) {
        deps_.log.WriteLog("LoadXMLs: the menu load of the older POS generation is not available");
        return;
      }
      if (!deps_.older_pos->LoadBins(status)) {
        deps_.log.WriteLog("Velk6LoadBins: Error: " + Utf8ToCp1251(status));
        return;
      }
    }
  }
  // At shutdown the download ended early; the next start builds the archive.
  if (deps_.state.stopping()) return;
  // Reached on every call not cut short, even when no refresh was due.
  archive_.Rebuild();
}

void ReferenceDownload::Download(const std::string& virtual_table) {
  // The transport key comes from ServPWD and is set before the first request.
  deps_.transport.SetTransportKey(deps_.service.ServPWD);
  const ConversionContext ctx{deps_.folders, deps_.log, languages_};
  DownloadSummary summary;
  for (const Reference& ref : kReferences) {
    // Shutdown waits for this thread: end between two requests rather than after all of
    // them. Files not fetched yet keep their content, whole.
    if (deps_.state.stopping()) return;
    std::string error;
    bool ok = false;
    // Both a false return with an error text and an exception count as failure below.
    try {
      ok = CallVelk7XMLRPC(deps_.transport, deps_.service.ServAddr, ref.request,
                           deps_.folders.Resolve(ref.file), &error, kErrorBufferSize);
    } catch (const std::exception& e) {
      // A fault of the exchange itself (TransportError, a stream failure) counts as a
      // failed request; the error text goes with it.
      error = e.what();
    }
    ok ? ++summary.fetched : ++summary.failed;
    if (!ok) {
      // The stored reply keeps its last good content; the reason goes with the line.
      deps_.log.WriteLog(error.empty() ? std::string(ref.failure_line)
                                       : std::string(ref.failure_line) + ": " + error);
      if (ref.empty_on_failure != nullptr) WriteEmptyFile(ref.empty_on_failure);
      continue;
    }
    // Only reached after success; a failed entry skips its conversion through the continue above.
    switch (ref.follow_up) {
      case FollowUp::kLanguages:
        BuildLanguageList();
        break;
      case FollowUp::kMenuItems:
        ConvertMenuItemsXML2(ctx, deps_.settings);
        break;
      case FollowUp::kModifiers:
        ConvertModifiersXML(ctx, deps_.state.client_version());
        break;
      case FollowUp::kModischemes:
        ConvertModischemesXML(ctx);
        break;
      case FollowUp::kNone:
        break;
      case FollowUp::kHallPlans:
        ConvertHallPlansXML(ctx, deps_.settings);
        break;
      case FollowUp::kKurses:
        ConvertKursesXML(ctx, deps_.service);
        break;
    }
  }
  // Runs after every reference entry, including failed ones, and before the prices.
  if (load_dish_comments_) load_dish_comments_();
  LoadNonOrderPrices(Prices(), virtual_table);
  // Only reached when the loop finished; a run stopped by shutdown leaves the previous summary and
  // success time untouched.
  summary.time = deps_.clock.Now();
  // Held to the end, so readers see the summary and the success time change together.
  std::lock_guard lock(summary_mu_);
  summary_ = summary;
  if (summary.failed == 0 && summary.fetched > 0) {
    // Wall-clock Unix seconds from system_clock, not from the injected clock used for NowMs.
    last_success_unix_ = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  }
}

std::optional<int64_t> ReferenceDownload::LastSuccessUnixTime() const {
  std::lock_guard lock(summary_mu_);
  return last_success_unix_;
}

// Sends no requests: the language list comes from the menuitems.xml already stored, then the
// stored files are converted, followed by dish comments and prices as in Download.
void ReferenceDownload::ConvertStored(const std::string& virtual_table) {
  BuildLanguageList();
  const ConversionContext ctx{deps_.folders, deps_.log, languages_};
  ConvertStoredMenuFiles(ctx, deps_.settings, deps_.state.client_version());
  if (load_dish_comments_) load_dish_comments_();
  LoadNonOrderPrices(Prices(), virtual_table);
}

void ReferenceDownload::BuildLanguageList() {
  // Cleared first, so a read failure leaves the list empty rather than keeping the previous one.
  languages_.clear();
  try {
    const std::filesystem::path file = deps_.folders.Resolve("XMLs\\menuitems.xml");
    const std::optional<std::string> text = ReadWholeFile(file);
    if (!text) throw FileError("cannot read " + file.string());
    languages_ = GetUnicLangIdentList(*text);
    if (languages_.empty()) deps_.log.WriteLog("List of Lang Idents is EMPTY...");
  } catch (const std::exception& e) {
    deps_.log.WriteLog("GetUnicLangIdentList: Error: " + std::string(e.what()));
  }
}

// A TabletFile committed without any Append gives an empty file. Errors are logged, not thrown, so
// Download's loop goes on.
void ReferenceDownload::WriteEmptyFile(std::string_view relative) {
  try {
    TabletFile(deps_.folders.Resolve(relative)).Commit();
  } catch (const std::exception& e) {
    deps_.log.WriteLog("LoadXMLs: Error: " + std::string(e.what()));
  }
}

}  // namespace dinerva

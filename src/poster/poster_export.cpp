/*
 * Writes the poster calendar as one events_<lang>.xml per language in XMLS, and its pictures into
 * Images. Tick runs Export when an export is pending or the database reports change markers.
 * Export holds mu_, runs EventsExport then PictureExport, calls scan_images_, and its first call
 * marks the server started. Documents are built in the host code page with PosterEscape and
 * converted to UTF-8 only when saved.
 */
#include "poster/poster_export.h"

#include <stdexcept>

#include "common/codepage.h"
#include "common/file_util.h"
#include "common/strings.h"

namespace dinerva {

// Escapes one byte at a time, so it must run on single-byte host text before Cp1251ToUtf8; the
// bytes 0xAB and 0xBB become &laquo; and &raquo;.
std::string PosterEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (static_cast<unsigned char>(c)) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case 0xAB:
        out += "&laquo;";
        break;
      case 0xBB:
        out += "&raquo;";
        break;
      case '\'':
        out += "&#039;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

TLoadingThread::TLoadingThread(TPDM& db, const WorkingFolders& folders, Log& log,
                               const Clock& clock, ServerState& state,
                               std::function<void()> scan_images)
    : db_(db),
      folders_(folders),
      log_(log),
      clock_(clock),
      state_(state),
      scan_images_(std::move(scan_images)) {}

void TLoadingThread::Tick() {
  // IsExistsChanged, which deletes the markers it finds, is not asked while an export is pending;
  // an OdbcError from it leaves Tick.
  if (pending_.load() || db_.IsExistsChanged()) Export();
}

bool TLoadingThread::Export() {
  std::lock_guard lock(mu_);
  bool ok = true;
  try {
    EventsExport();
    PictureExport();
  } catch (const std::exception& e) {
    log_.WritePosterLog("Export: Error: " + std::string(e.what()));
    ok = false;
  }
  // The image scan and the first-cycle step run even after a failed export.
  if (scan_images_) scan_images_();
  if (!first_done_) {
    first_done_ = true;
    // The server counts as started after the first cycle, whether that cycle succeeded or failed.
    state_.set_server_started();
    log_.WritePosterLog(std::string("Export: the first cycle has ") + (ok ? "ended" : "failed") +
                        "; the server is started");
  }
  // pending_ is cleared only on success, so a pending export is tried again on the next Tick.
  if (ok) pending_.store(false);
  // True only when the export went through and the database is still connected.
  return ok && db_.connected();
}

int TLoadingThread::SaveXMLToFile(const std::string& file_name, const std::string& text) {
  try {
    // A name with folder parts is refused before any path is built.
    if (!IsPlainFileName(file_name)) throw FileError("not a file name in the folder XMLS");
    WriteFileAtomic(folders_.Resolve("XMLS\\" + file_name), text + "\r\n");
    return 0;
  } catch (const std::exception& e) {
    // The file as it would have been written: the program folder, "XMLS" and the name.
    const std::string shown = (folders_.root() / "XMLS" / file_name).string();
    log_.WritePosterLog("SaveXMLToFile: fileName:" + shown + "\rXML: " + text +
                        "\rError: " + e.what());
    return -1;
  }
}

void TLoadingThread::EventsExport() {
  const std::optional<std::vector<std::string>> langs = db_.SelectLangsList();
  if (!langs || langs->empty()) return;
  const PosterWindow window = PosterWindow::For(clock_.Now());
  for (const std::string& lang : *langs) {
    std::string body;
    int count = 0;
    std::string failure;
    try {
      if (auto types = db_.SelectEventsTypes(lang); types && !types->empty()) {
        body += "<filters>";
        // With 7 or more types, those from index 5 on get tag "1": 8 types give tag 1 to indexes
        // 5, 6 and 7, while 6 types all get 0.
        const bool many = types->size() >= 7;
        for (size_t i = 0; i < types->size(); ++i) {
          const PosterEventType& t = (*types)[i];
          body += "<filter id=\"" + std::to_string(t.id) + "\" name=\"" + PosterEscape(t.name) +
                  "\" tag=\"" + (many && i >= 5 ? "1" : "0") + "\"/>";
        }
        body += "</filters>";
      }
      if (auto events = db_.SelectEvents(lang, window); events && !events->empty()) {
        std::string part;
        int n = 0;
        for (const PosterEvent& e : *events) {
          const std::string imgs = db_.GetImagesList(e.id);
          std::string schedule;
          if (auto items = db_.SelectSchedule(e.id)) {
            for (const PosterScheduleItem& s : *items) {
              schedule += "<item date=\"" + s.date + "\" btime=\"" + s.begin + "\" etime=\"" +
                          s.end + "\"/>";
            }
          }
          part += "<event id=\"" + std::to_string(e.id) + "\" type=\"" + std::to_string(e.type_id) +
                  "\" title=\"" + PosterEscape(e.title) + "\" subtitle=\"" +
                  PosterEscape(e.subtitle) + "\" desc=\"" + PosterEscape(e.description) +
                  "\" imgs=\"" + PosterEscape(imgs) + "\"><schedule>" + schedule +
                  "</schedule></event>";
          ++n;
        }
        // This line and count are reached only after every event was added. A failure inside the
        // loop therefore drops the whole events part and leaves count 0, while the filters already
        // in body remain.
        body += "<events>" + part + "</events>";
        count = n;
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><ipp>"
        "<response action=\"events\" lang=\"" +
        PosterEscape(lang) + "\" count=\"" + std::to_string(count) + "\">" + body +
        "</response></ipp>";
    // The file is written even after a failure. The failure is then rethrown, which stops the
    // remaining languages.
    SaveXMLToFile("events_" + AsciiLower(lang) + ".xml", Cp1251ToUtf8(doc));
    if (!failure.empty()) throw std::runtime_error(failure);
  }
}

void TLoadingThread::PictureExport() {
  // Nothing is done while disconnected, not even the "Not Data" log line.
  if (!db_.connected()) return;
  const std::optional<std::vector<PosterImage>> images =
      db_.SelectImages(PosterWindow::For(clock_.Now()));
  if (!images || images->empty()) {
    log_.WritePosterLog("Export images: Not Data.");
    return;
  }
  for (const PosterImage& img : *images) {
    if (img.file_name.empty()) continue;
    if (!IsPlainFileName(img.file_name)) {
      // A name that would leave the folder "Images" is refused, never followed.
      log_.WritePosterLog("Export images: '" + img.file_name + "' is not a file name; skipped");
      continue;
    }
    // A failed write throws out of PictureExport and skips the remaining images.
    WriteFileAtomic(folders_.Resolve("Images\\" + img.file_name), img.bytes);
  }
  log_.WritePosterLog("Export images to executed.");
}

}  // namespace dinerva

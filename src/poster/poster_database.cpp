/*
 * Reads the events calendar from the poster ODBC database into plain structs. Each public query
 * takes mu_ and calls EnsureConnected, which connects lazily with a kRetryInterval backoff and
 * picks an SQL dialect. It then runs its statement, mostly through OpenQuery. An OdbcError goes to
 * Lost, which drops the connection only when the error or the connection's state shows it is gone.
 * up_ and last_error_ mirror the state under their own guards, so status readers never wait for
 * mu_.
 */
#include "poster/poster_database.h"

#include <algorithm>
#include <cstdio>

#include "common/codepage.h"

namespace dinerva {
namespace {

std::string TwoDigits(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// "HH:mm" from a time or date-time value as text ("19:30:00", "19:30:00.0000",
// "2012-03-05 19:30:00", "9:05"); empty when it holds no time.
std::string HourMinute(const std::optional<std::string>& text) {
  if (!text) return std::string();
  const std::string& s = *text;
  const size_t colon = s.find(':');
  // The first colon is the hour's, since a date part uses "-"; at least two characters must follow
  // it.
  if (colon == std::string::npos || colon + 3 > s.size()) return std::string();
  auto digit = [&s](size_t i) { return s[i] >= '0' && s[i] <= '9'; };
  if (!digit(colon + 1) || !digit(colon + 2)) return std::string();
  size_t start = colon;
  while (start > 0 && colon - start < 2 && digit(start - 1)) --start;
  // The loop above takes at most two digits before the colon: "9:05" gives start 0 and "09:05",
  // "19:30:00.0000" gives "19:30", and ":30" with no hour digit gives empty.
  if (start == colon) return std::string();
  return TwoDigits(std::stoi(s.substr(start, colon - start))) + ":" + s.substr(colon + 1, 2);
}

std::string DayMonthYear(const std::optional<DateTime>& d) {
  if (!d) return std::string();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", d->day, d->month, d->year);
  return buf;
}

int32_t IntOr0(OdbcStatement& q, int column) {
  // Index 0 yields 0 without a read; SelectEvents likewise treats a ColumnIndex result that is not
  // positive as absent.
  if (column == 0) return 0;
  return static_cast<int32_t>(q.GetInt(column).value_or(0));
}

std::string TextOrEmpty(OdbcStatement& q, int column) {
  if (column == 0) return std::string();
  return q.GetText(column).value_or("");
}

}  // namespace

PosterWindow PosterWindow::For(const DateTime& today) {
  PosterWindow w;
  w.from = DateTime{today.year, today.month, 1, 0, 0, 0, 0};
  // Counts months from year 0 and adds 7, then splits back: for month 11 of year Y, months = 12Y +
  // 10 + 7 = 12(Y+1) + 5, so `to` is day 1 of month 6 of year Y+1.
  const int months = today.year * 12 + (today.month - 1) + 7;
  w.to = DateTime{months / 12, months % 12 + 1, 1, 0, 0, 0, 0};
  return w;
}

TPDM::TPDM(const Settings& settings, Log& log, const Clock& clock)
    : settings_(settings), log_(log), clock_(clock) {}

TPDM::~TPDM() = default;

void TPDM::OpenConnection() {
  std::lock_guard lock(mu_);
  // Dropping the old connection and the backoff deadline makes EnsureConnected try at once,
  // whatever happened before.
  conn_.reset();
  up_.store(false);
  next_try_ = {};
  EnsureConnected();
}

std::string TPDM::last_error() const {
  std::lock_guard lock(error_mu_);
  return last_error_;
}

bool TPDM::connected() {
  std::lock_guard lock(mu_);
  return conn_ != nullptr;
}

bool TPDM::EnsureConnected() {
  if (conn_) return true;
  const auto now = clock_.Steady();
  // Within kRetryInterval of the last attempt it fails fast. Because the deadline is set before
  // the attempt, a failed connect also waits out the interval, so a missing database costs one
  // attempt per interval rather than one per query.
  if (now < next_try_) return false;
  next_try_ = now + kRetryInterval;
  try {
    auto conn = std::make_unique<OdbcConnection>();
    conn->Connect(OdbcConnectionString(settings_.PosterDSN(), settings_.PosterUserID(),
                                       settings_.PosterPSWD()),
                  5);
    // The dialect is chosen from the driver's DBMS name before conn_ is set, so any query that
    // finds a connection also has dialect_ for SelectSchedule's casts.
    dialect_ = &DialectFor(conn->DbmsName());
    conn_ = std::move(conn);
    up_.store(true);
  } catch (const std::exception& e) {
    up_.store(false);
    {
      std::lock_guard lock(error_mu_);
      last_error_ = "DSN " + settings_.PosterDSN() + " (POSTER/DSN): " + MaskPasswords(e.what());
    }
    // outage_logged_ keeps the failure to one poster-log entry per outage; last_error_ still takes
    // each new message.
    if (!outage_logged_) {
      log_.WritePosterLog(
          Utf8ToCp1251("Ошибка подключения к базе даных. Обратитесь к разработчикам.\n\r") +
          MaskPasswords(e.what()));
      outage_logged_ = true;
    }
    return false;
  }
  // The reconnect line is written only after a logged outage; clearing the flag lets the next
  // outage be logged again.
  if (outage_logged_) {
    log_.WritePosterLog("OpenConnection: connected to database " + settings_.PosterDSN() +
                        " again");
    outage_logged_ = false;
  }
  return true;
}

void TPDM::Lost(const OdbcError& e) {
  // Errors that leave the connection usable, such as a bad statement, keep it; only a connection
  // error or a dead connection drops it.
  if (!e.IsConnectionError() && !conn_->IsDead()) return;
  conn_.reset();
  up_.store(false);
  {
    std::lock_guard lock(error_mu_);
    last_error_ = "DSN " + settings_.PosterDSN() +
                  " (POSTER/DSN): connection lost: " + MaskPasswords(e.what());
  }
  // next_try_ is set to now, so the next use reconnects at once instead of waiting the interval.
  next_try_ = clock_.Steady();
  if (!outage_logged_) {
    log_.WritePosterLog("OpenConnection: connection lost: " + MaskPasswords(e.what()));
    outage_logged_ = true;
  }
}

template <typename Bind>
std::unique_ptr<OdbcStatement> TPDM::OpenQuery(const std::string& sql, Bind bind) {
  try {
    auto q = std::make_unique<OdbcStatement>(*conn_, sql);
    // Only prepare, bind and execute are guarded here, so an OdbcError from a later Fetch or Get
    // reaches the caller.
    q->SetQueryTimeout(30);
    bind(*q);
    q->Execute();
    return q;
  } catch (const OdbcError& e) {
    log_.WritePosterLog("OpenQuery: Error select query: " + std::string(e.what()));
    Lost(e);
    return nullptr;
  }
}

std::optional<std::vector<std::string>> TPDM::SelectLangsList() {
  std::lock_guard lock(mu_);
  if (!EnsureConnected()) return std::nullopt;
  auto q = OpenQuery("SELECT * FROM bb_langs WHERE isdel=0", [](OdbcStatement&) {});
  if (!q) return std::nullopt;
  const int name = q->ColumnIndex("SHORTNAME");
  std::vector<std::string> out;
  while (q->Fetch()) out.push_back(TextOrEmpty(*q, name));
  return out;
}

std::optional<std::vector<PosterEventType>> TPDM::SelectEventsTypes(const std::string& lang) {
  std::lock_guard lock(mu_);
  if (!EnsureConnected()) return std::nullopt;
  auto q = OpenQuery("select * from RB_EVENTSTYPES where ISDEL=0 and LANG=? order by SORTNUM",
                     [&](OdbcStatement& s) { s.BindText(1, lang); });
  if (!q) return std::nullopt;
  const int id = q->ColumnIndex("ID");
  const int name = q->ColumnIndex("EVENTTYPENAME");
  std::vector<PosterEventType> out;
  while (q->Fetch()) {
    PosterEventType t;
    // Columns in ascending order: some drivers read forward only.
    if (id < name) {
      t.id = IntOr0(*q, id);
      t.name = TextOrEmpty(*q, name);
    } else {
      t.name = TextOrEmpty(*q, name);
      t.id = IntOr0(*q, id);
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<std::vector<PosterEvent>> TPDM::SelectEvents(const std::string& lang,
                                                           const PosterWindow& window) {
  std::lock_guard lock(mu_);
  if (!EnsureConnected()) return std::nullopt;
  auto q = OpenQuery(
      "SELECT e.* FROM BB_EVENTS e WHERE e.isdel=0 and e.lang=? and e.ID in ( "
      "SELECT DISTINCT c.EVENTID FROM BB_CALENDAR c WHERE c.EVENTDATE>=? and c.EVENTDATE<=? )",
      [&](OdbcStatement& s) {
        s.BindText(1, lang);
        s.BindDate(2, window.from);
        s.BindDate(3, window.to);
      });
  if (!q) return std::nullopt;
  // Read in column order whatever the table's layout.
  struct Col {
    int index;
    int field;
  };
  std::vector<Col> cols;
  const char* names[] = {"ID", "EVENTTYPEID", "TITLE", "SUBTITLE", "TEXT_DESCRIPTION"};
  for (int f = 0; f < 5; ++f) {
    const int index = q->ColumnIndex(names[f]);
    // Columns not found are left out. Sorting by index lets one pass over cols read each row left
    // to right, and field names the member that receives the value.
    if (index > 0) cols.push_back({index, f});
  }
  std::sort(cols.begin(), cols.end(), [](const Col& a, const Col& b) { return a.index < b.index; });
  std::vector<PosterEvent> out;
  while (q->Fetch()) {
    PosterEvent e;
    for (const Col& c : cols) {
      switch (c.field) {
        case 0:
          e.id = IntOr0(*q, c.index);
          break;
        case 1:
          e.type_id = IntOr0(*q, c.index);
          break;
        case 2:
          e.title = TextOrEmpty(*q, c.index);
          break;
        case 3:
          e.subtitle = TextOrEmpty(*q, c.index);
          break;
        default:
          e.description = TextOrEmpty(*q, c.index);
          break;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string TPDM::GetImagesList(int32_t event_id) {
  std::lock_guard lock(mu_);
  if (!EnsureConnected()) return std::string();
  const std::string sql = "SELECT id, filename FROM bb_eventsimages WHERE eventid=?";
  std::string out;
  // Unlike OpenQuery, this try also covers Fetch and GetText, so any read error ends in an empty
  // string and logs the SQL.
  try {
    OdbcStatement q(*conn_, sql);
    q.SetQueryTimeout(30);
    q.BindInt(1, event_id);
    q.Execute();
    bool first = true;
    while (q.Fetch()) {
      if (!first) out += ";";
      first = false;
      // Column 2 is filename by the select list; a NULL name still adds an empty piece between
      // separators.
      out += q.GetText(2).value_or("");
    }
  } catch (const OdbcError& e) {
    log_.WritePosterLog("GetImagesList: Error select query: " + std::string(e.what()));
    log_.WritePosterLog("SQL: " + sql);
    Lost(e);
    return std::string();
  }
  return out;
}

std::optional<std::vector<PosterScheduleItem>> TPDM::SelectSchedule(int32_t event_id) {
  std::lock_guard lock(mu_);
  if (!EnsureConnected()) return std::nullopt;
  const SqlDialect& d = *dialect_;
  // The ORDER BY sorts on the dialect's casts of date, begin and end.
  auto q = OpenQuery("select * from bb_calendar c where c.EVENTID=? ORDER BY " +
                         d.CastDate("c.EVENTDATE") + ", " + d.CastTime("c.BEGINTIME") + ", " +
                         d.CastTime("c.ENDTIME"),
                     [&](OdbcStatement& s) { s.BindInt(1, event_id); });
  if (!q) return std::nullopt;
  const int date = q->ColumnIndex("EVENTDATE");
  const int begin = q->ColumnIndex("BEGINTIME");
  const int end = q->ColumnIndex("ENDTIME");
  std::vector<PosterScheduleItem> out;
  while (q->Fetch()) {
    PosterScheduleItem item;
    // Columns in ascending order (forward-only drivers); the usual layout is date, begin, end.
    std::vector<std::pair<int, int>> order = {{date, 0}, {begin, 1}, {end, 2}};
    // Sorting the pairs by index puts absent columns (index 0) first, where the loop skips them,
    // and reads the rest left to right.
    std::sort(order.begin(), order.end());
    for (auto [index, field] : order) {
      if (index == 0) continue;
      if (field == 0) {
        // Begin and end are read as text and cut by HourMinute, so both times and date-times give
        // "HH:mm".
        item.date = DayMonthYear(q->GetDateTime(index));
      } else if (field == 1) {
        item.begin = HourMinute(q->GetText(index));
      } else {
        item.end = HourMinute(q->GetText(index));
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::optional<std::vector<PosterImage>> TPDM::SelectImages(const PosterWindow& window) {
  std::lock_guard lock(mu_);
  if (!EnsureConnected()) return std::nullopt;
  auto q = OpenQuery(
      "SELECT DISTINCT i.id,i.FILENAME,i.IMAGE FROM BB_EVENTS e LEFT JOIN BB_CALENDAR c ON "
      "c.EVENTID = e.ID LEFT JOIN BB_EVENTSIMAGES ei ON ei.EVENTID = e.ID LEFT JOIN BB_IMAGES i "
      "ON i.FILENAMECRC = ei.FILENAMECRC WHERE e.ISDEL=0 and (c.EVENTDATE>=? and "
      "c.EVENTDATE<=?)",
      [&](OdbcStatement& s) {
        s.BindDate(1, window.from);
        s.BindDate(2, window.to);
      });
  if (!q) return std::nullopt;
  std::vector<PosterImage> out;
  while (q->Fetch()) {
    PosterImage img;
    // Columns 2 and 3 are FILENAME and IMAGE by the select list; the picture data is taken through
    // GetText.
    img.file_name = q->GetText(2).value_or("");
    img.bytes = q->GetText(3).value_or("");
    out.push_back(std::move(img));
  }
  return out;
}

bool TPDM::IsExistsChanged() {
  std::lock_guard lock(mu_);
  if (!EnsureConnected()) return false;
  try {
    int64_t rows = 0;
    {
      // The counting statement lives in its own block, so it is destroyed before the DELETE runs
      // on the same connection.
      OdbcStatement q(*conn_, "SELECT COUNT(*) FROM BB_CHANGEDDATA");
      q.SetQueryTimeout(30);
      q.Execute();
      if (q.Fetch()) rows = q.GetInt(1).value_or(0);
    }
    if (rows == 0) return false;
    const std::string sql = "DELETE FROM BB_CHANGEDDATA";
    try {
      conn_->Execute(sql);
    } catch (const OdbcError& e) {
      // A failed DELETE is logged and may drop the connection, but the result is still true, so
      // the caller exports anyway.
      log_.WritePosterLog("ExecSQL: Error query execute: " + std::string(e.what()));
      log_.WritePosterLog("SQL: " + sql);
      Lost(e);
    }
    return true;
  } catch (const OdbcError& e) {
    // A failed count drops a lost connection and rethrows, so the caller sees the OdbcError.
    Lost(e);
    throw;
  }
}

}  // namespace dinerva

/*
 * Stores waiter messages, dish comments and reservations sent from tablets in an ODBC database,
 * and exports the newest dish comments to a file. Each message is encoded as a binary payload and
 * appended to a local journal under a random key. It is written at once when nothing older waits;
 * otherwise the timer's FlushJournal replays the journal in order. A row and its key go into the
 * database in one transaction, so a replay can tell a row that is already stored. A failed
 * connection is dropped and retried at most once per retry interval. Every use of the connection
 * and the journal holds mu_, while health figures are copied under pub_mu_ for readers.
 */
#include "services/message_database.h"

#include <array>
#include <cstdio>
#include <functional>

#include "common/codepage.h"
#include "common/file_util.h"
#include "services/dish_comment_file.h"

namespace dinerva {
namespace {

// Journal payloads: the row's fields in declaration order; int32 little-endian, texts as
// an int32 length and the bytes, date-times as seven int32.
class Writer {
 public:
  // Least significant byte first, through the unsigned value so negatives keep their bits:
  // 0x01020304 gives 04 03 02 01, and -1 gives FF FF FF FF.
  Writer& Int(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out_ += static_cast<char>((u >> (8 * i)) & 0xFF);
    return *this;
  }
  // The prefix counts bytes, not characters: the UTF-8 text "é" is written as length 2 followed by
  // two bytes.
  Writer& Text(std::string_view s) {
    Int(static_cast<int32_t>(s.size()));
    out_.append(s);
    return *this;
  }
  // Always 28 bytes, in the order Reader::Date reads them back.
  Writer& Date(const DateTime& d) {
    return Int(d.year).Int(d.month).Int(d.day).Int(d.hour).Int(d.minute).Int(d.second).Int(
        d.millisecond);
  }
  // Moves the buffer out, so it belongs at the end of a chain and the Writer is not used
  // afterwards.
  std::string str() { return std::move(out_); }

 private:
  std::string out_;
};

// Consumes a payload from the front. It only views the bytes, so the entry must outlive it. Short
// data throws JournalError, which the journal replay treats as an unreadable payload.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  int32_t Int() {
    // Every integer needs four bytes left; a payload cut inside a field is rejected rather than
    // read past its end.
    if (in_.size() < 4) throw JournalError("journal entry is truncated");
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(static_cast<uint8_t>(in_[i])) << (8 * i);
    in_.remove_prefix(4);
    return static_cast<int32_t>(u);
  }
  std::string Text() {
    const int32_t n = Int();
    // A negative length, or one beyond the remaining bytes, is rejected: length 10 with 6 bytes
    // left throws.
    if (n < 0 || static_cast<size_t>(n) > in_.size())
      throw JournalError("journal entry is truncated");
    std::string s(in_.substr(0, static_cast<size_t>(n)));
    in_.remove_prefix(static_cast<size_t>(n));
    return s;
  }
  // No range check here; the fields come back exactly as Writer::Date stored them.
  DateTime Date() {
    DateTime d;
    d.year = Int();
    d.month = Int();
    d.day = Int();
    d.hour = Int();
    d.minute = Int();
    d.second = Int();
    d.millisecond = Int();
    return d;
  }

 private:
  std::string_view in_;
};

// The field order is the contract with the waiter-message branch of WriteRow, which reads id,
// table, date, name, text and flag in this order. Entries already in a journal keep the order they
// were written with.
std::string Encode(const WaiterMessageRow& r) {
  return Writer()
      .Int(r.waiter_id)
      .Text(r.table_id)
      .Date(r.message_date)
      .Text(r.waiter_name)
      .Text(r.message_text)
      .Int(r.comment_flag)
      .str();
}

// Read back in this order by the dish-comment branch of WriteRow.
std::string Encode(const DishCommentRow& r) {
  return Writer()
      .Int(r.waiter_id)
      .Text(r.table_id)
      .Date(r.message_date)
      .Int(r.dish_id)
      .Int(r.mark)
      .Text(r.waiter_name)
      .Text(r.dish_name)
      .Text(r.message_from)
      .Text(r.message_text)
      .str();
}

// Read back in this order by the reservation branch of WriteRow. Date and time stay texts here and
// are parsed only when the row is written.
std::string Encode(const ReservationRow& r) {
  return Writer()
      .Int(r.waiter_id)
      .Text(r.waiter_name)
      .Date(r.added_at)
      .Text(r.table_from)
      .Text(r.table_to_reserve)
      .Text(r.reserve_date)
      .Text(r.reserve_time)
      .Text(r.description)
      .str();
}

// Used to prefix log lines; any kind other than the first two, including an unknown one, is named
// "InsertReservMsg".
const char* OperationName(int kind) {
  switch (kind) {
    case TDM::kWaiterMsg:
      return "InsertWaiterMsg";
    case TDM::kDishComment:
      return "InsertDishComment";
    default:
      return "InsertReservMsg";
  }
}

// Reads an unsigned decimal of 1 to `max_digits` digits at `s[i]`.
bool Number(std::string_view s, size_t& i, size_t max_digits, int& out) {
  // Greedy up to max_digits: "2024" read with two digits gives 20 and leaves i at "24", so the
  // following Expect fails. Four digits at most cannot overflow an int.
  size_t n = 0;
  out = 0;
  while (i < s.size() && n < max_digits && s[i] >= '0' && s[i] <= '9') {
    out = out * 10 + (s[i] - '0');
    ++i;
    ++n;
  }
  // False when no digit stands at i; i is then unchanged.
  return n > 0;
}

// Advances only on a match, so a failed check leaves i where it was.
bool Expect(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The table names of the messages database and their definitions.
struct TableDef {
  const char* name;
  const char* columns;  // "%ID%", "%TEXT%" and "%TS%" stand for the dialect's types
};

// Created only when settings allow it. DISHCOMMENT alone has an automatic ID and ISDEL, which
// LoadDishComments orders and filters by.
constexpr std::array<TableDef, 3> kTables = {{
    {"WAITERCOMMENT",
     "MSGDATE %TS%, WAITERID INTEGER, WAITERNAME %TEXT%, TABLEID %TEXT%, MSGTEXT %TEXT%, "
     "ISWAITERCOMMENT INTEGER"},
    {"DISHCOMMENT",
     "ID %ID%, ISDEL INTEGER DEFAULT 0 NOT NULL, MSGDATE %TS%, WAITERID INTEGER, "
     "WAITERNAME %TEXT%, TABLEID %TEXT%, DISHID INTEGER, DISHNAME %TEXT%, MSGFROM %TEXT%, "
     "MARK INTEGER, MSGTEXT %TEXT%"},
    {"RESERVATION",
     "DATETIME_ADD %TS%, TABLE_FROM %TEXT%, WAITER_ID INTEGER, WAITER_NAME %TEXT%, "
     "TABLE_RESERV %TEXT%, DATETIME_RESERV %TS%, DESCRIPTION %TEXT%"},
}};

// The keys of the journal entries already written, stored in the same transaction as their
// row, so that a replay never writes a row twice. Optional: without it the local journal
// alone keeps a row from being written twice.
constexpr TableDef kKeyTable = {"DINERVA_JOURNAL", "JOURNALKEY VARCHAR(40) NOT NULL PRIMARY KEY"};

// Retired keys deleted from the key table per pass of the timer.
constexpr size_t kPruneBatch = 256;

// True when the driver refused a wide-character (UTF-16) value as such.
bool NotWide(const OdbcError& e) { return e.sqlstate() == "HYC00" || e.sqlstate() == "HY003"; }

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. For example "MSGDATE %TS%" becomes "MSGDATE " followed by the dialect's
// timestamp type.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

// Accepts "d/m/yyyy h:mm" with optional ":ss", one or two digits for day, month, hour, minute and
// second. For example "5/3/2024 18:30" gives day 5, month 3, year 2024, hour 18, minute 30.
std::optional<DateTime> ParseReservationDateTime(std::string_view text) {
  DateTime d;
  size_t i = 0;
  if (!Number(text, i, 2, d.day) || !Expect(text, i, '/') || !Number(text, i, 2, d.month) ||
      !Expect(text, i, '/') || !Number(text, i, 4, d.year) || !Expect(text, i, ' ') ||
      !Number(text, i, 2, d.hour) || !Expect(text, i, ':') || !Number(text, i, 2, d.minute)) {
    return std::nullopt;
  }
  // Seconds are read only when characters remain, and then they must be ':' followed by digits.
  if (i < text.size() && (!Expect(text, i, ':') || !Number(text, i, 2, d.second))) {
    return std::nullopt;
  }
  // Anything left over rejects the whole text, e.g. "5/3/2024 18:30:00Z".
  if (i != text.size()) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Lower bounds are needed only where zero is invalid; Number never yields a negative.
  if (d.year < 1 || d.month < 1 || d.month > 12 || d.day < 1 || d.hour > 23 || d.minute > 59 ||
      d.second > 59) {
    return std::nullopt;
  }
  // February gains a day in leap years: "29/2/2023 10:00" is rejected, "29/2/2024 10:00" is
  // accepted.
  const int days = kDays[d.month - 1] + (d.month == 2 && IsLeap(d.year) ? 1 : 0);
  if (d.day > days) return std::nullopt;
  return d;
}

// Copies the connection and creation settings; every other field keeps its default member value.
MessageDatabaseConfig MessageDatabaseConfig::FromSettings(const StartSettings& s) {
  MessageDatabaseConfig c;
  c.dsn = s.MessagesDSN;
  c.user = s.MessagesUserID;
  c.password = s.MessagesPWD;
  c.create_tables = s.MessagesCreateTables;
  return c;
}

// Seeds the key generator with two random_device draws joined into 64 bits, so keys from separate
// runs are unlikely to repeat.
TDM::TDM(MessageDatabaseConfig config, const WorkingFolders& folders, const Settings& settings,
         Log& log, const Clock& clock)
    : config_(std::move(config)), folders_(folders), settings_(settings), log_(log), clock_(clock) {
  std::random_device rd;
  random_.seed((static_cast<uint64_t>(rd()) << 32) ^ rd());
}

TDM::~TDM() = default;

// A journal that cannot be opened is logged and leaves journal_ null; messages then go straight to
// the database. Connecting and flushing afterwards replays what an earlier run left in the
// journal.
void TDM::Start() {
  std::lock_guard lock(mu_);
  try {
    journal_ = std::make_unique<MessageJournal>(folders_.Resolve(config_.journal_file));
  } catch (const std::exception& e) {
    log_.WriteLog("DataModuleCreate: Exception: " + std::string(e.what()));
  }
  EnsureConnected();
  Flush();
  Publish();
}

// Called with mu_ held. The figures are copied under pub_mu_, so Health never waits for slow
// database work.
void TDM::Publish() {
  HealthFigures f;
  f.connected = conn_ != nullptr;
  f.error = f.connected ? std::string() : last_error_;
  if (!f.connected && f.error.empty()) f.error = "not connected yet";
  f.backlog = backlog_;
  std::optional<std::chrono::steady_clock::time_point> oldest;
  // arrived_ holds only this run's arrivals. A larger backlog means entries kept from an earlier
  // run, whose age is counted from started_.
  if (backlog_ > arrived_.size()) {
    oldest = started_;  // kept from an earlier run
  } else if (backlog_ > 0 && !arrived_.empty()) {
    oldest = arrived_.begin()->second;
  }
  std::lock_guard lock(pub_mu_);
  published_ = std::move(f);
  oldest_ = oldest;
}

// The age is computed at each call from the steady clock, so it keeps growing between publishes.
TDM::HealthFigures TDM::Health() const {
  std::lock_guard lock(pub_mu_);
  HealthFigures f = published_;
  if (oldest_) {
    f.oldest_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - *oldest_).count();
  }
  return f;
}

// 32 lowercase hex digits from two 64-bit draws, lowest nibble first; this fits the 40-character
// key column.
std::string TDM::NewKey() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (int half = 0; half < 2; ++half) {
    uint64_t r = random_();
    for (int i = 0; i < 16; ++i, r >>= 4) key += kHex[r & 15];
  }
  return key;
}

bool TDM::connected() {
  std::lock_guard lock(mu_);
  return conn_ != nullptr;
}

// Gives 0 both when there is no journal and when counting fails; the failure is logged.
size_t TDM::JournalCount() {
  std::lock_guard lock(mu_);
  if (!journal_) return 0;
  try {
    return journal_->Count();
  } catch (const JournalError& e) {
    log_.WriteLog("JournalCount: Exception: " + std::string(e.what()));
    return 0;
  }
}

// At most one attempt per retry interval. next_try_ moves before the attempt, so a failed attempt
// also waits. The outage is logged once until a connection succeeds again.
bool TDM::EnsureConnected() {
  if (conn_) return true;
  const auto now = clock_.Steady();
  if (now < next_try_) return false;
  next_try_ = now + config_.retry_interval;
  try {
    Connect();
  } catch (const std::exception& e) {
    // A connection that opened but failed while setting up tables is discarded as a whole, along
    // with its prepared statements.
    statements_.clear();
    conn_.reset();
    dialect_ = nullptr;
    last_error_ = "DSN " + config_.dsn + " (MESSAGESDB/DSN): " + MaskPasswords(e.what());
    if (!outage_logged_) {
      log_.WriteLog("Error create connect to database " + config_.dsn + ". " +
                    MaskPasswords(e.what()));
      outage_logged_ = true;
    }
    return false;
  }
  if (outage_logged_) {
    log_.WriteLog("Connect: connected to database " + config_.dsn + " again");
    outage_logged_ = false;
  }
  return true;
}

// Cached statements belong to the old connection and are cleared first. conn_ is set before
// OpenTables, which uses it. Autocommit is switched off only afterwards, so table creation commits
// on its own and each key and its row later commit together.
void TDM::Connect() {
  statements_.clear();
  auto conn = std::make_unique<OdbcConnection>();
  conn->Connect(OdbcConnectionString(config_.dsn, config_.user, config_.password),
                config_.login_timeout_s);
  conn_ = std::move(conn);
  dialect_ = &DialectFor(conn_->DbmsName());
  OpenTables();
  conn_->SetAutoCommit(false);
}

// WHERE 1=0 returns no rows and only checks that the table can be read. Any other refusal, such as
// a missing table or no permission, counts as absent. Connection errors propagate to
// EnsureConnected.
bool TDM::TableExists(const char* name) {
  try {
    OdbcStatement probe(*conn_, "SELECT 1 FROM " + dialect_->Table(name) + " WHERE 1=0");
    probe.SetQueryTimeout(config_.query_timeout_s);
    probe.Execute();
    return true;
  } catch (const OdbcError& e) {
    if (e.IsConnectionError()) throw;
    return false;
  }
}

// A refused creation is logged and gives false; connection errors propagate.
bool TDM::CreateTable(const char* name, const char* definition) {
  try {
    std::string columns = ReplaceAll(definition, "%ID%", dialect_->auto_id_column);
    columns = ReplaceAll(columns, "%TEXT%", dialect_->text_type);
    columns = ReplaceAll(columns, "%TS%", dialect_->timestamp_type);
    conn_->Execute("CREATE TABLE " + dialect_->Table(name) + " (" + columns + ")");
    if (std::string_view(name) == "DISHCOMMENT") {
      // The dish-comment file reads the newest comments of each dish.
      conn_->Execute("CREATE INDEX DISHCOMMENT_DISHID ON " + dialect_->Table(name) +
                     " (DISHID, ID)");
    }
    log_.WriteLog("OpenTables: table " + std::string(name) + " created in database " + config_.dsn);
    return true;
  } catch (const OdbcError& e) {
    if (e.IsConnectionError()) throw;
    log_.WriteLog("Error OpenTables. " + std::string(e.what()));
    return false;
  }
}

void TDM::OpenTables() {
  // The customer's tables are only probed and created when the settings allow it: an
  // account that may only insert into them must work as well.
  if (config_.create_tables) {
    for (const TableDef& t : kTables) {
      if (!TableExists(t.name)) CreateTable(t.name, t.columns);
    }
  }
  // Keys are used when the table exists, or when creating it is allowed and succeeds. Otherwise
  // rows are written without replay protection.
  keys_ = TableExists(kKeyTable.name) ||
          (config_.create_tables && CreateTable(kKeyTable.name, kKeyTable.columns));
  if (!keys_ && !keys_off_logged_) {
    log_.WriteLog("OpenTables: no table " + std::string(kKeyTable.name) + " in database " +
                  config_.dsn + "; messages are written without keys");
    keys_off_logged_ = true;
  }
}

// Statements are cached by their SQL text and prepared once per connection. The cache is cleared
// whenever a statement fails or the connection changes.
OdbcStatement& TDM::Prepared(const std::string& sql) {
  std::unique_ptr<OdbcStatement>& slot = statements_[sql];
  if (!slot) {
    slot = std::make_unique<OdbcStatement>(*conn_, sql);
    slot->SetQueryTimeout(config_.query_timeout_s);
  }
  return *slot;
}

// True when the connection is gone, which tells Flush to stop the pass. A refused entry is logged
// only the first time its id is refused.
bool TDM::WriteFailed(const MessageJournal::Entry& e, const OdbcError& err) {
  if (err.IsConnectionError() || conn_->IsDead()) {
    ConnectionLost(err.what());
    return true;
  }
  // Refused by the database (a missing table, a constraint): kept for a later try, logged
  // once; the messages after it go on.
  if (refused_.insert(e.id).second) {
    log_.WriteLog(std::string(OperationName(e.kind)) + ": Exception: " + err.what() +
                  "; the message is kept in the journal");
  }
  return false;
}

// The rollback comes while the connection still exists. Then every object tied to it is dropped
// before conn_ is reset.
void TDM::ConnectionLost(const std::string& message) {
  if (conn_) conn_->Rollback();
  statements_.clear();
  conn_.reset();
  dialect_ = nullptr;
  // The next use may try again at once: a short interruption costs no waiting.
  next_try_ = clock_.Steady();
  last_error_ =
      "DSN " + config_.dsn + " (MESSAGESDB/DSN): connection lost: " + MaskPasswords(message);
  if (!outage_logged_) {
    log_.WriteLog("Connect: connection to database " + config_.dsn +
                  " lost: " + MaskPasswords(message) + "; messages are kept in the journal");
    outage_logged_ = true;
  }
}

void TDM::InsertWaiterMsg(const WaiterMessageRow& row) {
  Append(kWaiterMsg, Encode(row), "InsertWaiterMsg");
}

void TDM::InsertDishComment(const DishCommentRow& row) {
  Append(kDishComment, Encode(row), "InsertDishComment");
}

// This check only logs. WriteRow parses the texts again and binds NULL when they do not parse.
void TDM::InsertReservMsg(const ReservationRow& row) {
  const std::string when = row.reserve_date + " " + row.reserve_time;
  if (!ParseReservationDateTime(when)) {
    // The request is still stored, without its reservation date, so nothing is lost.
    log_.WriteLog("InsertReservMsg: Exception: '" + when +
                  "' is not a valid date and time; the reservation is stored without it");
  }
  Append(kReservation, Encode(row), "InsertReservMsg");
}

// With a journal, the message is kept there until it is stored. Without one it is written once
// directly, and a failure is only logged.
void TDM::Append(Kind kind, const std::string& payload, const char* operation) {
  std::lock_guard lock(mu_);
  // Publishes on every return path below.
  struct PublishOnExit {
    TDM& t;
    ~PublishOnExit() { t.Publish(); }
  } publish{*this};
  MessageJournal::Entry entry;
  entry.key = NewKey();
  entry.kind = kind;
  entry.payload = payload;
  bool journaled = false;
  if (journal_) {
    try {
      // The journal assigns the entry id used by Remove and by arrived_.
      entry = journal_->Append(entry.key, kind, payload);
      journaled = true;
      arrived_[entry.id] = std::chrono::steady_clock::now();
    } catch (const JournalError& e) {
      // This message goes straight to the database, once.
      log_.WriteLog(std::string(operation) + ": Exception: " + e.what());
    }
  }
  if (journaled && backlog_ > 0) {
    // Older messages wait: this one goes after them, in order, written by the timer's
    // FlushJournal rather than in the path of each new message.
    ++backlog_;
    return;
  }
  // Nothing older waits: this message is written at once (and leaves the journal).
  if (!EnsureConnected()) {
    // Setting the backlog to 1 makes later messages queue behind this one; Flush recomputes the
    // exact count.
    if (journaled) backlog_ = 1;
    return;
  }
  try {
    WriteEntry(entry);
  } catch (const OdbcError& err) {
    if (journaled) {
      backlog_ = 1;
      WriteFailed(entry, err);
    } else {
      log_.WriteLog(std::string(operation) + ": Exception: " + err.what());
      // Unjournaled failures are logged here, because WriteFailed works from a journal entry.
      if (err.IsConnectionError() || conn_->IsDead()) ConnectionLost(err.what());
    }
    return;
  } catch (const JournalError& err) {
    log_.WriteLog(std::string(operation) + ": Exception: " + err.what());
    if (journaled) backlog_ = 1;
    return;
  }
  if (!journaled) return;
  try {
    journal_->Remove(entry.id);
    arrived_.erase(entry.id);
  } catch (const JournalError& err) {
    // Stays in the journal; its key keeps a replay from writing it twice.
    log_.WriteLog(std::string(operation) + ": Exception: " + err.what());
    // The row is stored but its entry remains, so later messages queue behind it until Flush
    // removes it.
    backlog_ = 1;
  }
}

void TDM::FlushJournal() {
  std::lock_guard lock(mu_);
  Flush();
  Publish();
}

// Walks the journal in batches of up to 256 entries after id `after`. `after` moves past refused
// entries too, so each entry is tried once per pass; refused ones stay for the next timer pass.
// The backlog is recounted from the journal at the end, refused entries included.
void TDM::Flush() {
  if (!journal_) return;
  try {
    int64_t after = 0;
    for (;;) {
      const std::vector<MessageJournal::Entry> batch = journal_->After(after, 256);
      if (batch.empty()) break;
      // Checked per batch, so a connection lost mid-pass can be retried on the next batch when the
      // retry interval allows.
      if (!EnsureConnected()) break;
      bool lost = false;
      for (const MessageJournal::Entry& e : batch) {
        after = e.id;
        try {
          WriteEntry(e);
        } catch (const OdbcError& err) {
          lost = WriteFailed(e, err);
          if (lost) break;
          continue;
        } catch (const JournalError& err) {
          // A payload that cannot be read: logged once and kept for inspection.
          if (refused_.insert(e.id).second) {
            log_.WriteLog(std::string(OperationName(e.kind)) + ": Exception: " + err.what());
          }
          continue;
        }
        // Forgetting the refusal means a later refusal of the same entry is logged again.
        refused_.erase(e.id);
        journal_->Remove(e.id);
        arrived_.erase(e.id);
      }
      if (lost) break;
    }
    backlog_ = journal_->Count();
    Prune();
  } catch (const JournalError& e) {
    log_.WriteLog("FlushJournal: Exception: " + std::string(e.what()));
  }
}

// Deletes the keys of entries already removed from the journal, so the key table does not grow
// without bound. While disconnected the keys stay retired for a later pass.
void TDM::Prune() {
  const std::vector<std::string> keys = journal_->Retired(kPruneBatch);
  if (keys.empty() || !conn_) return;
  if (!keys_) {
    // Nothing to delete where there is no usable key table.
    journal_->Forget(keys);
    return;
  }
  try {
    OdbcStatement& del =
        Prepared("DELETE FROM " + dialect_->Table(kKeyTable.name) + " WHERE JOURNALKEY = ?");
    for (const std::string& key : keys) {
      del.BindText(1, key);
      del.Execute();
    }
    // One transaction covers the whole batch of deletions.
    conn_->Commit();
  } catch (const OdbcError& err) {
    conn_->Rollback();
    statements_.clear();
    if (err.IsConnectionError() || conn_->IsDead()) {
      ConnectionLost(err.what());
      return;
    }
    // Keys this account may not delete stay in the database; they are not needed.
    if (!prune_refused_logged_) {
      log_.WriteLog("FlushJournal: Exception: " + std::string(err.what()) +
                    "; used keys are left in table " + kKeyTable.name);
      prune_refused_logged_ = true;
    }
  }
  // Forgotten even when the delete was refused, so the same keys are not retried on every pass.
  journal_->Forget(keys);
}

// Uses its own statement, not the cache. The rollback ends the read transaction that autocommit
// off leaves open. A refused query counts as not stored.
bool TDM::KeyStored(const std::string& key) {
  try {
    OdbcStatement check(*conn_, "SELECT COUNT(*) FROM " + dialect_->Table(kKeyTable.name) +
                                    " WHERE JOURNALKEY = ?");
    check.SetQueryTimeout(config_.query_timeout_s);
    check.BindText(1, key);
    check.Execute();
    const bool stored = check.Fetch() && check.GetInt(1).value_or(0) > 0;
    check.CloseCursor();
    conn_->Rollback();
    return stored;
  } catch (const OdbcError& err) {
    conn_->Rollback();
    if (err.IsConnectionError() || conn_->IsDead()) throw;
    return false;
  }
}

// The key insert and the row share one transaction, committed together below. A duplicate key is
// refused by the primary key, and KeyStored then reports the row as already written, so the caller
// removes the entry without writing it twice.
void TDM::WriteEntry(const MessageJournal::Entry& e) {
  if (keys_) {
    try {
      OdbcStatement& marker =
          Prepared("INSERT INTO " + dialect_->Table(kKeyTable.name) + " (JOURNALKEY) VALUES (?)");
      marker.BindText(1, e.key);
      marker.Execute();
    } catch (const OdbcError& err) {
      // The failed insert is undone before the key is looked up.
      conn_->Rollback();
      statements_.clear();
      if (err.IsConnectionError() || conn_->IsDead()) throw;
      // Stored by an earlier attempt whose confirmation was lost (its key is there)?
      if (KeyStored(e.key)) return;
      // A key table this account may not write: the rows are written without keys.
      keys_ = false;
      if (!keys_off_logged_) {
        log_.WriteLog("OpenTables: table " + std::string(kKeyTable.name) + " in database " +
                      config_.dsn + " cannot be written (" + err.what() +
                      "); messages are written without keys");
        keys_off_logged_ = true;
      }
    }
  }
  try {
    WriteRow(e);
    conn_->Commit();
  } catch (const OdbcError& err) {
    conn_->Rollback();
    statements_.clear();  // a statement that failed is prepared anew
    if (err.IsConnectionError() || conn_->IsDead()) throw;
    if (keys_ && KeyStored(e.key)) return;
    // Retried once with UTF-8 texts. The flag is set before the retry, so a second refusal falls
    // through to the rethrow instead of recursing again.
    if (NotWide(err) && !conn_->characters_as_utf8()) {
      // A driver without wide characters: the texts go as UTF-8 from now on.
      log_.WriteLog("Connect: the driver of database " + config_.dsn +
                    " takes no wide characters; texts are sent as UTF-8");
      conn_->set_characters_as_utf8(true);
      WriteEntry(e);
      return;
    }
    throw;
  } catch (const JournalError&) {
    conn_->Rollback();
    throw;
  }
}

// Reads the payload in the order its Encode wrote it and binds the values. It does not commit;
// WriteEntry commits the key and the row together.
void TDM::WriteRow(const MessageJournal::Entry& e) {
  const SqlDialect& d = *dialect_;
  Reader in(e.payload);
  std::string sql;
  OdbcStatement* row = nullptr;
  // Texts from tablets are UTF-8: they are stored in the host's single-byte code page
  // (characters it lacks are lost), bound as characters so that every database and
  // client encoding keeps them.
  auto ansi = [](const std::string& utf8) { return Utf8ToCp1251(utf8); };
  if (e.kind == kWaiterMsg) {
    const int32_t waiter_id = in.Int();
    const std::string table_id = in.Text();
    const DateTime date = in.Date();
    const std::string waiter_name = in.Text();
    const std::string text = in.Text();
    // Only the value 1 counts. Otherwise the column is left out and the database default applies.
    const bool flag = in.Int() == 1;
    sql = "INSERT INTO " + d.Table("WAITERCOMMENT") +
          " (MSGDATE, WAITERID, WAITERNAME, TABLEID, MSGTEXT" +
          (flag ? ", ISWAITERCOMMENT) VALUES (?, ?, ?, ?, ?, ?)" : ") VALUES (?, ?, ?, ?, ?)");
    row = &Prepared(sql);
    row->BindDateTime(1, date);
    row->BindInt(2, waiter_id);
    row->BindCharacters(3, ansi(waiter_name));
    row->BindCharacters(4, ansi(table_id));
    row->BindCharacters(5, ansi(text));
    if (flag) row->BindInt(6, 1);
  } else if (e.kind == kDishComment) {
    const int32_t waiter_id = in.Int();
    const std::string table_id = in.Text();
    const DateTime date = in.Date();
    const int32_t dish_id = in.Int();
    const int32_t mark = in.Int();
    const std::string waiter_name = in.Text();
    const std::string dish_name = in.Text();
    const std::string from = in.Text();
    const std::string text = in.Text();
    sql = "INSERT INTO " + d.Table("DISHCOMMENT") +
          " (MSGDATE, WAITERID, WAITERNAME, TABLEID, DISHID, DISHNAME, MSGFROM, MARK, MSGTEXT)"
          " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
    row = &Prepared(sql);
    row->BindDateTime(1, date);
    row->BindInt(2, waiter_id);
    row->BindCharacters(3, ansi(waiter_name));
    row->BindCharacters(4, ansi(table_id));
    row->BindInt(5, dish_id);
    row->BindCharacters(6, ansi(dish_name));
    row->BindCharacters(7, ansi(from));
    row->BindInt(8, mark);
    row->BindCharacters(9, ansi(text));
  } else if (e.kind == kReservation) {
    const int32_t waiter_id = in.Int();
    const std::string waiter_name = in.Text();
    const DateTime added = in.Date();
    const std::string table_from = in.Text();
    const std::string table_to = in.Text();
    const std::string date = in.Text();
    const std::string time = in.Text();
    const std::string description = in.Text();
    sql = "INSERT INTO " + d.Table("RESERVATION") +
          " (DATETIME_ADD, TABLE_FROM, WAITER_ID, WAITER_NAME, TABLE_RESERV, DATETIME_RESERV,"
          " DESCRIPTION) VALUES (?, ?, ?, ?, ?, ?, ?)";
    row = &Prepared(sql);
    row->BindDateTime(1, added);
    row->BindCharacters(2, ansi(table_from));
    row->BindInt(3, waiter_id);
    row->BindCharacters(4, ansi(waiter_name));
    row->BindCharacters(5, ansi(table_to));
    // A date that does not parse stores NULL here, and the rest of the reservation is still
    // written.
    if (auto when = ParseReservationDateTime(date + " " + time)) {
      row->BindDateTime(6, *when);
    } else {
      row->BindNull(6);
    }
    row->BindCharacters(7, ansi(description));
  } else {
    // An unknown kind surfaces as JournalError, which Flush logs once and keeps in the journal.
    throw JournalError("journal entry of unknown kind " + std::to_string(e.kind));
  }
  row->Execute();
}

// Reads the ids of dishes with undeleted comments, then the newest DishCommentCount comments of
// each dish by ID. The records are encoded and the file is written atomically. When no connection
// can be made it returns at once and the existing file stays as it was. A failure partway writes
// whatever was read before it.
void TDM::LoadDishComments() {
  std::lock_guard lock(mu_);
  struct PublishOnExit {
    TDM& t;
    ~PublishOnExit() { t.Publish(); }
  } publish{*this};
  if (!EnsureConnected()) return;
  std::string out;
  bool lost = false;
  // OpenQuery: prepares and executes `sql`; a failure logs the error and the statement
  // and gives null.
  auto open_query = [&](const std::string& sql, const std::string& shown,
                        const std::function<void(OdbcStatement&)>& bind) {
    // Returned null on failure; the caller then skips that query's results.
    std::unique_ptr<OdbcStatement> q;
    try {
      q = std::make_unique<OdbcStatement>(*conn_, sql);
      q->SetQueryTimeout(config_.query_timeout_s);
      if (bind) bind(*q);
      q->Execute();
    } catch (const OdbcError& e) {
      q.reset();  // before the connection it belongs to may go
      log_.WriteLog("OpenQuery: Error select query: " + std::string(e.what()));
      log_.WriteLog("OpenQuery: SQL: " + shown);
      if (e.IsConnectionError() || conn_->IsDead()) {
        lost = true;
        ConnectionLost(e.what());
      }
    }
    return q;
  };
  try {
    const int count = settings_.DishCommentCount();
    std::vector<int64_t> dishes;
    {
      static const std::string kDishes = "select distinct DISHID from DISHCOMMENT where ISDEL=0";
      if (std::unique_ptr<OdbcStatement> q = open_query(kDishes, kDishes, nullptr)) {
        while (q->Fetch()) {
          if (auto id = q->GetInt(1)) dishes.push_back(*id);
        }
      }
    }
    // After a lost connection dialect_ is null, so no per-dish query is built and the loop below
    // stops.
    const std::string per_dish =
        lost ? std::string()
             : dialect_->SelectFirst(count, "MSGDATE,MSGFROM,MSGTEXT,DISHID,DISHNAME,MARK",
                                     "DISHCOMMENT where DISHID=? order by ID desc");
    for (int64_t dish : dishes) {
      if (lost) break;
      std::unique_ptr<OdbcStatement> found =
          open_query(per_dish, ReplaceAll(per_dish, "?", std::to_string(dish)),
                     [dish](OdbcStatement& s) { s.BindInt(1, static_cast<int32_t>(dish)); });
      if (!found) continue;
      OdbcStatement& q = *found;
      // The field encoders: null becomes 0 or empty; a value that cannot be converted is
      // logged and written as 0 or empty, so the record stays well-formed.
      auto value_text = [&q](int column) {
        try {
          // Used for log lines and as the UTF-8 fallback; a failure here gives empty text.
          return q.GetText(column).value_or("");
        } catch (const OdbcError&) {
          return std::string();
        }
      };
      auto get_int = [&](int column) -> int32_t {
        try {
          return static_cast<int32_t>(q.GetInt(column).value_or(0));
        } catch (const OdbcError&) {
          log_.WriteLog("GetInt ERROR: val: " + value_text(column));
          return 0;
        }
      };
      // Texts are read as characters, in the host's code page, and handed on as UTF-8.
      auto get_str = [&](int column) -> std::string {
        try {
          return Cp1251ToUtf8(q.GetCharacters(column).value_or(""));
        } catch (const OdbcError& e) {
          // Switches the connection to UTF-8 characters and returns this value as plain text.
          if (NotWide(e)) {
            // A driver without wide characters talks UTF-8.
            conn_->set_characters_as_utf8(true);
            return value_text(column);
          }
          log_.WriteLog("GetStr ERROR: val: " + value_text(column));
          return std::string();
        }
      };
      auto get_date = [&](int column) -> std::string {
        try {
          const std::optional<DateTime> d = q.GetDateTime(column);
          // A missing or non-positive OLE date is written as empty text.
          if (!d || d->ToOleDate() <= 0) return std::string();
          return d->Format();
        } catch (const OdbcError&) {
          log_.WriteLog("GetDate ERROR: val: " + value_text(column));
          return std::string();
        }
      };
      while (q.Fetch()) {
        DishCommentRecord r;
        // Columns are read in order: some drivers allow no going back.
        r.msg_date = get_date(1);
        r.msg_from = get_str(2);
        r.msg_text = get_str(3);
        r.dish_id = get_int(4);
        r.dish_name = get_str(5);
        r.mark = get_int(6);
        EncodeDishCommentRecord(r, out);
      }
      q.CloseCursor();
    }
    // Autocommit is off, so the rollback ends the read transaction. It is skipped when the
    // connection is already gone.
    if (!lost) conn_->Rollback();  // ends the read transaction
  } catch (const OdbcError& e) {
    log_.WriteLog("LoadDishComments: Exception: " + std::string(e.what()));
    if (conn_ && (e.IsConnectionError() || conn_->IsDead())) ConnectionLost(e.what());
  }
  try {
    // Written even after a query failure, with the records gathered up to that point.
    WriteFileAtomic(folders_.Resolve("XMLs\\dishcomments.bin"), out);
  } catch (const std::exception& e) {
    log_.WriteLog("LoadDishComments: Exception: " + std::string(e.what()));
  }
}

}  // namespace dinerva

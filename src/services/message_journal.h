// The local journal of guest messages: a small SQLite file in the program folder that
// holds every message from the moment it arrives until the messages database has
// confirmed it. A message is appended here before its database write is attempted and
// removed once that write has committed, so a message survives a database outage, a
// crash or a kill -9, and is written in arrival order when the database is back.
//
// Each entry carries a unique key (chosen by the owner) that the database write may store
// beside the row in the same transaction; a replay that finds its key already stored
// removes the entry instead of writing it twice. A key is needed only while its entry is
// here: a removed entry's key is kept as "retired" until the owner has deleted it from the
// database too and calls Forget, so those deletions survive a restart.
//
// Durability: WAL with synchronous=NORMAL. A committed entry survives the end of the
// process in any way; only a power failure may lose the last entries.
//
// Threads: not thread-safe; its one owner (the messages database module) serialises use.
#ifndef DINERVA_SERVICES_MESSAGE_JOURNAL_H_
#define DINERVA_SERVICES_MESSAGE_JOURNAL_H_

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace dinerva {

class JournalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MessageJournal {
 public:
  struct Entry {
    int64_t id = 0;   // increasing with arrival
    std::string key;  // unique per entry
    int kind = 0;     // which table the row belongs to
    std::string payload;
  };

  // Opens or creates the journal file. Throws JournalError naming the file.
  explicit MessageJournal(const std::filesystem::path& file);
  ~MessageJournal();
  MessageJournal(const MessageJournal&) = delete;
  MessageJournal& operator=(const MessageJournal&) = delete;

  // Stores an entry durably (see Durability) and returns it with its id. Throws
  // JournalError.
  Entry Append(std::string_view key, int kind, std::string_view payload);
  // Up to `limit` entries with an id above `after_id`, oldest first. Throws JournalError.
  std::vector<Entry> After(int64_t after_id, size_t limit);
  // Removes the entry and retires its key, in one transaction (no effect when it is
  // gone). Throws JournalError.
  void Remove(int64_t id);
  // Up to `limit` retired keys, in no particular order. Throws JournalError.
  std::vector<std::string> Retired(size_t limit);
  // Drops retired keys. Throws JournalError.
  void Forget(const std::vector<std::string>& keys);
  // Number of entries. Throws JournalError.
  size_t Count();

 private:
  void Exec(const char* sql);
  [[noreturn]] void Fail(std::string_view what);

  sqlite3* db_ = nullptr;
  std::string file_;
};

}  // namespace dinerva

#endif  // DINERVA_SERVICES_MESSAGE_JOURNAL_H_

/*
 * Writes the server's numbered text log and, when configured, a JSON-lines copy beside it.
 * WriteLog and WriteOperation take mu_ and rotate a file whose tracked size has passed max_size_.
 * They then append through WriteLocked or WriteJsonLocked, which add each written byte to size_ or
 * json_size_, so the size is never re-read from disk. RotateLocked copies Serv.log into a new
 * backup and truncates it in place, while RotateJsonLocked renames the JSON file and reopens it.
 * PruneLocked deletes the oldest backups, ordered by the N and k parsed from their names, at
 * construction and after each rotation; every *Locked method is reached only with mu_ held.
 */
#include "core/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>

#include "common/codepage.h"
#include "common/file_util.h"
#include "core/version.h"

namespace dinerva {
namespace {

// Backups of one 86.4-second window get the suffixes _1 ... _kMaxBackupSuffix; beyond that
// the last one is replaced, so a flood cannot fill the disk with names.
constexpr int kMaxBackupSuffix = 9999;

// Appends `message` with every control byte written out as text, so that no caller (and no
// tablet text a caller passes on) can end a line early or write a line of its own.
void AppendEscaped(std::string& out, std::string_view message) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : message) {
    const auto b = static_cast<unsigned char>(c);
    // Printable ASCII and every byte from 0x80 up pass unchanged, so windows-1251 letters are
    // kept; only bytes below 0x20 and 0x7F are rewritten.
    if (b >= 0x20 && b != 0x7F) {
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      // Any other control byte becomes \x and two upper-case hex digits: byte 0x1B gives its high
      // nibble 1 and low nibble B, so "\x1B".
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
}

// The level of a line in the JSON-lines file, from the words the server's lines use.
std::string_view LevelOf(std::string_view message) {
  // Lines are windows-1251: "\xCE\xF8\xE8\xE1\xEA" and "\xEE\xF8\xE8\xE1\xEA" are "Ошибк"
  // and "ошибк" (error), which some of the server's Russian lines use.
  static constexpr std::string_view kErrorWords[] = {"Error",
                                                     "error",
                                                     "ERR:",
                                                     "Exception",
                                                     "exception",
                                                     "\xCE\xF8\xE8\xE1\xEA",
                                                     "\xEE\xF8\xE8\xE1\xEA"};
  static constexpr std::string_view kWarningWords[] = {
      "Cannot", "cannot", "refused", "failed", "given up", "not available", "is not a"};
  // Error words are tested before warning words, so a message holding both "failed" and "Error" is
  // an error; matching is by plain substring and is case-sensitive apart from the listed variants.
  for (std::string_view w : kErrorWords) {
    if (message.find(w) != std::string_view::npos) return "error";
  }
  for (std::string_view w : kWarningWords) {
    if (message.find(w) != std::string_view::npos) return "warning";
  }
  return "info";
}

// Local time with milliseconds and no zone, as in "2024-12-08T21:43:00.005"; snprintf truncates
// into buf rather than overrunning it if a field is out of range.
std::string IsoTime(const DateTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.millisecond);
  return buf;
}

// One JSON line; texts are windows-1251 like the log's, so their UTF-8 form is always valid.
std::string JsonLine(nlohmann::ordered_json object) { return object.dump() + "\n"; }

// N and k of a backup name "<stem><N>[_<k>]<extension>"; nullopt for any other name.
std::optional<std::pair<long long, long long>> BackupKey(std::string_view name,
                                                         std::string_view stem,
                                                         std::string_view extension) {
  // The name must be longer than stem plus extension, so the live file itself (stem "Serv",
  // extension ".log", name "Serv.log") is never taken for a backup.
  if (name.size() <= stem.size() + extension.size() || !name.starts_with(stem) ||
      !name.ends_with(extension)) {
    return std::nullopt;
  }
  // Leaves only the middle: "Serv45634500_2.log" becomes "45634500_2".
  name = name.substr(stem.size(), name.size() - stem.size() - extension.size());
  auto number = [](std::string_view digits) -> std::optional<long long> {
    long long v = 0;
    // At most 18 digits keeps from_chars within long long. An empty part, as in "Serv_3.log" or
    // "Serv5_.log", rejects the name.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Every character must be parsed, so "Serv12a.log" is not a backup and is never deleted.
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
    return v;
  };
  const size_t us = name.find('_');
  const auto n = number(name.substr(0, us));
  // Without an underscore k is 0, so "Serv100.log" keys as (100,0) and sorts before
  // "Serv100_1.log" at (100,1).
  const auto k =
      us == std::string_view::npos ? std::optional<long long>(0) : number(name.substr(us + 1));
  if (!n || !k) return std::nullopt;
  return std::make_pair(*n, *k);
}

// Opens for appending, creating the file if needed, and reports the current end as the starting
// size; a failed lseek counts as 0. On failure it returns the negative descriptor and leaves *size
// unchanged.
int OpenAppend(const std::filesystem::path& file, int64_t* size) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fd;
  const off_t end = ::lseek(fd, 0, SEEK_END);
  *size = end < 0 ? 0 : end;
  return fd;
}

}  // namespace

Log::Log() = default;

Log::Log(std::filesystem::path file, const LogOptions& options, const Clock& clock, bool may_create)
    : Log(std::move(file), options.max_size, clock, may_create) {
  // Set after the delegated constructor, which leaves the default of 30. Zero or a negative count
  // keeps one backup.
  keep_files_ = std::max(1, options.keep_files);
  // With the main log closed, json_file_ stays empty, so WriteOperation returns at once and no
  // backups are pruned.
  if (fd_ < 0) return;
  std::lock_guard lock(mu_);
  if (options.json) {
    json_file_ = file_;
    json_file_.replace_extension(".jsonl");
    // If this open fails, json_file_ is still set but json_fd_ stays negative: WriteLog then skips
    // its JSON line and WriteOperation returns after its descriptor check.
    json_fd_ = OpenAppend(json_file_, &json_size_);
  }
  // Clears surplus backups left by earlier runs; each deletion failure goes into Serv.log as a
  // raw, unnumbered line through WriteLocked.
  PruneLocked(".log");
  if (!json_file_.empty()) PruneLocked(".jsonl");
}

std::vector<std::string> Log::PruneBackups(const std::filesystem::path& folder,
                                           std::string_view stem, std::string_view extension,
                                           int keep) {
  std::vector<std::pair<std::pair<long long, long long>, std::filesystem::path>> backups;
  std::vector<std::string> failures;
  std::error_code ec;
  // A listing error ends the scan; backups found before it are still pruned, and one "Cannot list"
  // line is returned with any deletion failures.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (auto key = BackupKey(name, stem, extension)) backups.emplace_back(*key, it->path());
  }
  if (ec) failures.push_back("Cannot list " + folder.string() + ": " + ec.message());
  if (backups.size() <= static_cast<size_t>(std::max(0, keep))) return failures;
  // Ascending (N,k) puts the oldest first. With keep 2 and keys (5,0), (5,1), (7,0), excess is 1
  // and only (5,0) is deleted.
  std::sort(backups.begin(), backups.end());
  const size_t excess = backups.size() - static_cast<size_t>(std::max(0, keep));
  for (size_t i = 0; i < excess; ++i) {
    // A backup that is already gone (ENOENT) is not reported.
    if (::unlink(backups[i].second.c_str()) != 0 && errno != ENOENT) {
      failures.push_back("Cannot delete " + backups[i].second.string() + ": " + ErrnoText(errno));
    }
  }
  return failures;
}

void Log::PruneLocked(std::string_view extension) {
  const std::string stem = file_.stem().string();
  for (const std::string& failure :
       PruneBackups(file_.parent_path(), stem, extension, keep_files_)) {
    WriteLocked(failure + "\r\n");
  }
}

Log::Log(std::filesystem::path file, int64_t max_size, const Clock& clock, bool may_create)
    : file_(std::move(file)), max_size_(max_size), clock_(&clock) {
  // Read-write and not append, because RotateLocked reads the file back with pread and then
  // truncates it through this same descriptor.
  int flags = O_RDWR | O_CLOEXEC | (may_create ? O_CREAT : 0);
  fd_ = ::open(file_.c_str(), flags, 0644);
  if (fd_ < 0) return;
  // The running server holds its log exclusively; a second process gets logging off.
  const off_t end = ::flock(fd_, LOCK_EX | LOCK_NB) == 0 ? ::lseek(fd_, 0, SEEK_END) : -1;
  if (end < 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Starting from the current end means bytes from earlier runs count toward max_size_.
  size_ = end;
}

Log::~Log() {
  if (fd_ >= 0) ::close(fd_);
  if (json_fd_ >= 0) ::close(json_fd_);
}

Log& Log::Null() {
  // The private default constructor leaves fd_ at -1 and clock_ null. Every writer returns on fd_
  // before it would call the clock.
  static Log null_log;
  return null_log;
}

std::string Log::BackupName(const DateTime& now, int suffix) {
  // N counts thousandths of a day, so one N spans 86.4 seconds. For example, an OLE date of
  // 45634.5 gives N 45634500 and the name "Serv45634500.log".
  auto n = static_cast<long long>(std::floor(now.ToOleDate() * 1000.0));
  std::string name = "Serv";
  name += std::to_string(n);
  if (suffix > 0) {
    name += '_';
    name += std::to_string(suffix);
  }
  name += ".log";
  return name;
}

void Log::WriteLocked(std::string_view bytes) {
  // write may take only part of the buffer, so the loop continues with the rest. EINTR is retried;
  // any other error or a zero-byte write drops the remainder, so size_ counts only bytes actually
  // written.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    size_ += n;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Log::WriteJsonLocked(std::string_view bytes) {
  while (!bytes.empty()) {
    // Same loop as WriteLocked, against the JSON descriptor and json_size_.
    ssize_t n = ::write(json_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    json_size_ += n;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Log::RotateJsonLocked(const DateTime& now) {
  // Serv.jsonl is this program's own file: it is renamed, not copied, to the first free
  // backup name, and a fresh one is opened.
  std::filesystem::path backup;
  // Probes suffixes 0, 1, 2 and so on until one does not exist. If every name through
  // kMaxBackupSuffix exists, backup ends on the last one and rename replaces it.
  for (int suffix = 0; suffix <= kMaxBackupSuffix; ++suffix) {
    std::string name = BackupName(now, suffix);
    // Swaps the trailing ".log" for ".jsonl": "Serv45634500_2.log" becomes "Serv45634500_2.jsonl".
    name.replace(name.size() - 4, 4, ".jsonl");
    backup = json_file_.parent_path() / name;
    if (::access(backup.c_str(), F_OK) != 0) break;
  }
  if (::rename(json_file_.c_str(), backup.c_str()) != 0) {
    WriteLocked("Cannot rename " + json_file_.string() + ": " + ErrnoText(errno) + "\r\n");
    return;  // the file goes on growing rather than losing lines
  }
  ::close(json_fd_);
  // If the reopen fails, json_fd_ stays negative. Both writers check it before rotating, so JSON
  // output stops for the rest of this object's life.
  json_fd_ = OpenAppend(json_file_, &json_size_);
  PruneLocked(".jsonl");
}

void Log::RotateLocked(const DateTime& now) {
  // A name already taken (an earlier rotation within the same 86.4 seconds, or of an
  // earlier run) is kept: the backup takes the first free suffix instead.
  std::filesystem::path backup;
  std::string error;
  int out = -1;
  // O_EXCL makes a taken name fail with EEXIST, which moves on to the next suffix; any other open
  // error ends the search and is reported below.
  for (int suffix = 0; out < 0 && suffix <= kMaxBackupSuffix; ++suffix) {
    backup = file_.parent_path() / BackupName(now, suffix);
    const int flags = suffix < kMaxBackupSuffix ? O_EXCL : O_TRUNC;  // the last one is replaced
    out = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    error = "Cannot create " + backup.string() + ": " + ErrnoText(errno);
  } else {
    // The file is copied rather than renamed, so fd_ and its flock stay on Serv.log itself.
    char buf[65536];
    off_t pos = 0;
    while (true) {
      // pread reads at an explicit offset, leaving the descriptor's own position untouched.
      ssize_t n = ::pread(fd_, buf, sizeof buf, pos);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = "Cannot read " + file_.string() + ": " + ErrnoText(errno);
        break;
      }
      if (n == 0) break;
      ssize_t done = 0;
      // Inner loop for partial writes to the backup; a failure sets error, which ends the outer
      // read loop too.
      while (done < n) {
        ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          error = "Cannot write " + backup.string() + ": " + ErrnoText(errno);
          break;
        }
        done += w;
      }
      if (!error.empty()) break;
      pos += n;
    }
    ::close(out);
  }
  if (!error.empty()) WriteLocked(error + "\r\n");
  // The log is truncated whether or not the copy succeeded. Without O_APPEND, the seek back to 0
  // is what makes the next line start at the beginning.
  if (::ftruncate(fd_, 0) == 0) {
    ::lseek(fd_, 0, SEEK_SET);
    size_ = 0;
  }
  // Backups are pruned only after a complete copy.
  if (error.empty()) PruneLocked(".log");
}

void Log::WriteLog(std::string_view message) {
  if (fd_ < 0) return;
  std::lock_guard lock(mu_);
  const DateTime now = clock_->Now();
  // The size is checked before the line is added, so the file passes max_size_ by at most one line
  // before the next call rotates it.
  if (size_ > max_size_) RotateLocked(now);

  std::string out;
  // line_ starts at 1, so the first call of this object writes the banner and numbers its own
  // message 2.
  if (line_ == 1) {
    out += "\r\n//-- " + now.Format() + "  --- Dinerva ver." + VersionText() +
           " --------------------------\r\n\r\n";
    ++line_;
  }
  char head[64];
  // Prints the line number, two spaces, the formatted time, a dot and three-digit milliseconds,
  // then one space before the message.
  std::snprintf(head, sizeof head, "%lld  %s.%03d ", static_cast<long long>(line_),
                now.Format().c_str(), now.millisecond);
  out += head;
  AppendEscaped(out, message);
  out += "\r\n";
  ++line_;
  WriteLocked(out);
  // The JSON line uses the message as given, not the escaped text; its level is judged on that
  // message, and the JSON serializer escapes control characters itself.
  if (json_fd_ >= 0) {
    if (json_size_ > max_size_) RotateJsonLocked(now);
    // Checked again because a rotation whose reopen failed leaves json_fd_ negative.
    if (json_fd_ >= 0) {
      nlohmann::ordered_json line;
      line["time"] = IsoTime(now);
      line["level"] = LevelOf(message);
      line["message"] = Cp1251ToUtf8(message);
      WriteJsonLocked(JsonLine(std::move(line)));
    }
  }
}

void Log::WriteOperation(std::string_view tablet, std::string_view operation,
                         std::string_view outcome, std::chrono::nanoseconds duration) {
  // Returns when the log is off or JSON was never configured; the rotation check below mirrors
  // WriteLog's.
  if (fd_ < 0 || json_file_.empty()) return;
  std::lock_guard lock(mu_);
  const DateTime now = clock_->Now();
  if (json_size_ > max_size_ && json_fd_ >= 0) RotateJsonLocked(now);
  if (json_fd_ < 0) return;
  nlohmann::ordered_json line;
  line["time"] = IsoTime(now);
  // A refusal is the tablet's or the waiter's doing; any other failure is the server's.
  line["level"] = outcome == "ok"                                     ? "info"
                  : outcome == "refused" || outcome == "unauthorized" ? "warning"
                                                                      : "error";
  line["tablet"] = Cp1251ToUtf8(tablet);
  line["operation"] = Cp1251ToUtf8(operation);
  line["outcome"] = Cp1251ToUtf8(outcome);
  // Rounded to tenths of a millisecond: 12345678 ns is 12.345678 ms, times 10 is 123.45678, which
  // rounds to 123, giving 12.3.
  line["duration_ms"] =
      std::round(std::chrono::duration<double, std::milli>(duration).count() * 10.0) / 10.0;
  WriteJsonLocked(JsonLine(std::move(line)));
}

void Log::WritePosterLog(std::string_view message) {
  // Goes through WriteLog, so the prefixed message is numbered, escaped, levelled and mirrored to
  // JSON like any other line.
  WriteLog(std::string("Poster: ").append(message));
}

}  // namespace dinerva

#include "core/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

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
    if (b >= 0x20 && b != 0x7F) {
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
}

}  // namespace

Log::Log() = default;

Log::Log(std::filesystem::path file, int64_t max_size, const Clock& clock, bool may_create)
    : file_(std::move(file)), max_size_(max_size), clock_(&clock) {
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
  size_ = end;
}

Log::~Log() {
  if (fd_ >= 0) ::close(fd_);
}

Log& Log::Null() {
  static Log null_log;
  return null_log;
}

std::string Log::BackupName(const DateTime& now, int suffix) {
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
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    size_ += n;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Log::RotateLocked(const DateTime& now) {
  // A name already taken (an earlier rotation within the same 86.4 seconds, or of an
  // earlier run) is kept: the backup takes the first free suffix instead.
  std::filesystem::path backup;
  std::string error;
  int out = -1;
  for (int suffix = 0; out < 0 && suffix <= kMaxBackupSuffix; ++suffix) {
    backup = file_.parent_path() / BackupName(now, suffix);
    const int flags = suffix < kMaxBackupSuffix ? O_EXCL : O_TRUNC;  // the last one is replaced
    out = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    error = "Cannot create " + backup.string() + ": " + ErrnoText(errno);
  } else {
    char buf[65536];
    off_t pos = 0;
    while (true) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, pos);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = "Cannot read " + file_.string() + ": " + ErrnoText(errno);
        break;
      }
      if (n == 0) break;
      ssize_t done = 0;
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
  if (::ftruncate(fd_, 0) == 0) {
    ::lseek(fd_, 0, SEEK_SET);
    size_ = 0;
  }
}

void Log::WriteLog(std::string_view message) {
  if (fd_ < 0) return;
  std::lock_guard lock(mu_);
  const DateTime now = clock_->Now();
  if (size_ > max_size_) RotateLocked(now);

  std::string out;
  if (line_ == 1) {
    out += "\r\n//-- " + now.Format() + "  --- Dinerva ver." + VersionText() +
           " --------------------------\r\n\r\n";
    ++line_;
  }
  char head[64];
  std::snprintf(head, sizeof head, "%lld  %s.%03d ", static_cast<long long>(line_),
                now.Format().c_str(), now.millisecond);
  out += head;
  AppendEscaped(out, message);
  out += "\r\n";
  ++line_;
  WriteLocked(out);
}

void Log::WritePosterLog(std::string_view message) {
  WriteLog(std::string("Poster: ").append(message));
}

}  // namespace dinerva

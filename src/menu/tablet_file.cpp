/*
 * Writes a tablet file through a temporary sibling path. The constructor creates and truncates it,
 * and Append collects bytes in a buffer that is written out whenever it reaches 64 KiB. Commit
 * writes out the rest, syncs, closes and renames the file over its final name. fd_ also holds the
 * state: once Commit starts closing it is -1, so any later Append or Commit throws and the
 * destructor leaves the file to Commit.
 */
#include "menu/tablet_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_util.h"

namespace dinerva {
namespace {
constexpr size_t kFlushAt = 64 * 1024;
}  // namespace

TabletFile::TabletFile(std::filesystem::path file) : file_(std::move(file)) {
  tmp_ = TemporaryPathFor(file_);
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) throw FileError("create " + tmp_.string() + ": " + ErrnoText(errno));
}

TabletFile::~TabletFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(tmp_.c_str());
  }
}

void TabletFile::Append(std::string_view bytes) {
  if (fd_ < 0) throw FileError("write " + tmp_.string() + ": file already closed");
  if (failed_) throw FileError("write " + tmp_.string() + ": an earlier write failed");
  buffer_.append(bytes);
  size_ += static_cast<int64_t>(bytes.size());
  if (buffer_.size() >= kFlushAt) Flush();
}

void TabletFile::Flush() {
  const char* p = buffer_.data();
  size_t left = buffer_.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      // A write cut by a signal is retried with the same pointer and count. Any other error marks
      // the file failed, so later Appends and Commit refuse it.
      if (errno == EINTR) continue;
      failed_ = true;
      throw FileError("write " + tmp_.string() + ": " + ErrnoText(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  buffer_.clear();
}

void TabletFile::Commit() {
  if (fd_ < 0) throw FileError("write " + tmp_.string() + ": file already closed");
  if (failed_) throw FileError("write " + tmp_.string() + ": an earlier write failed");
  Flush();
  if (::fsync(fd_) != 0) {
    failed_ = true;
    throw FileError("flush " + tmp_.string() + ": " + ErrnoText(errno));
  }
  // fd_ is cleared before close so that, whatever close returns, the destructor never closes or
  // unlinks a second time.
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp_.c_str());
    throw FileError("close " + tmp_.string() + ": " + ErrnoText(err));
  }
  if (::rename(tmp_.c_str(), file_.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp_.c_str());
    throw FileError("rename " + tmp_.string() + " to " + file_.string() + ": " + ErrnoText(err));
  }
}

}  // namespace dinerva

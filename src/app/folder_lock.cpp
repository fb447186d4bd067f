#include "app/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

namespace dinerva {
namespace {

// The process id written in the lock file open as `fd`, or 0.
pid_t ReadHolder(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  long pid = 0;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    pid = pid * 10 + (buf[i] - '0');
    if (pid > 0x7FFFFFFF) return 0;
  }
  return static_cast<pid_t>(pid);
}

bool WritePid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0) return false;
  return ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

}  // namespace

FolderLock::~FolderLock() {
  if (fd_ < 0) return;
  // Removed while still locked: a process that opened it meanwhile finds, once it holds the
  // lock, that the name no longer leads to its file, and starts over (see Acquire).
  ::unlink(path_.c_str());
  ::close(fd_);
}

FolderLock::Result FolderLock::Acquire(const std::filesystem::path& folder) {
  if (fd_ >= 0) return Result::kHeld;
  path_ = folder / kFileName;
  holder_ = 0;
  error_.clear();
  // A few rounds at most: each new round means the holder released and removed the file
  // between our open and our lock.
  for (int round = 0; round < 5; ++round) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      error_ = path_.string() + ": " + std::strerror(errno);
      return Result::kFailed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        error_ = path_.string() + ": " + std::strerror(errno);
        ::close(fd);
        return Result::kFailed;
      }
      // The holder writes its id right after it takes the lock: a short wait covers a
      // holder that is between the two.
      for (int tries = 0; tries < 50 && holder_ == 0; ++tries) {
        holder_ = ReadHolder(fd);
        if (holder_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::close(fd);
      return Result::kInUse;
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino && S_ISREG(held.st_mode)) {
      if (!WritePid(fd)) {
        error_ = path_.string() + ": " + std::strerror(errno);
        ::unlink(path_.c_str());
        ::close(fd);
        return Result::kFailed;
      }
      fd_ = fd;
      return Result::kHeld;
    }
    ::close(fd);
  }
  error_ = path_.string() + ": replaced again and again while being locked";
  return Result::kFailed;
}

}  // namespace dinerva

/*
 * Caches a file through one 64 KiB window held in memory: reads and writes copy into the window,
 * and a move outside it first writes back a dirty window, then loads the aligned window holding
 * the new position. Size and position live in the object, so the file's length is read only when a
 * named file is opened. SetSize truncates the file and drops a window starting at or past the new
 * end. The two subclasses open the descriptor, either a named file or an unnamed temporary one,
 * and close it after a last flush.
 */
#include "velk7/cache_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "common/file_util.h"

namespace dinerva {

namespace {

// The text is cut to fit 96 bytes by snprintf.
std::string WinErr(const char* what, int err) {
  char text[96];
  std::snprintf(text, sizeof text, "%s Win err=%d", what, err);
  return text;
}

// Reads (pread) or writes (pwrite) exactly `n` bytes at `offset`; false with errno (or EIO
// for a short transfer) otherwise.
template <typename Transfer, typename Byte>
bool TransferAll(Transfer transfer, int fd, Byte* p, int64_t n, int64_t offset) {
  while (n > 0) {
    const ssize_t r = transfer(fd, p, static_cast<size_t>(n), offset);
    // An interrupted call is retried without advancing.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // A zero-byte transfer, such as a read at the end of the file, fails with EIO so the caller
      // still finds a meaningful errno.
      if (r == 0) errno = EIO;
      return false;
    }
    p += r;
    n -= r;
    offset += r;
  }
  return true;
}

bool PreadAll(int fd, uint8_t* p, int64_t n, int64_t offset) {
  return TransferAll(::pread, fd, p, n, offset);
}

bool PwriteAll(int fd, const uint8_t* p, int64_t n, int64_t offset) {
  return TransferAll(::pwrite, fd, p, n, offset);
}

}  // namespace

TCacheStream::TCacheStream(int fd, int64_t size)
    : fd_(fd), window_(new uint8_t[kWindowSize]), size_(size) {}

TCacheStream::~TCacheStream() {
  try {
    Flush();
  } catch (const StreamError&) {
  }
}

void TCacheStream::Flush() {
  if (!dirty_) return;
  // Only bytes below size_ are written. For example, a window at 65536 with size 70000 writes 4464
  // bytes, so the zero padding never lengthens the file.
  const int64_t n = std::min(size_ - window_start_, kWindowSize);
  if (n > 0 && !PwriteAll(fd_, window_.get(), n, window_start_)) {
    throw csError(WinErr("Can not write cached file.", errno));
  }
  dirty_ = false;
}

void TCacheStream::LoadWindow(int64_t position) {
  Flush();
  // Aligned down to the window size: position 70000 gives a start of 65536.
  window_start_ = position - position % kWindowSize;
  int64_t n = 0;
  if (window_start_ < size_) {
    n = std::min(size_ - window_start_, kWindowSize);
    if (!PreadAll(fd_, window_.get(), n, window_start_)) {
      // errno is copied before the reset and the message building can change it. The window is
      // marked absent so that the partly read buffer is never taken for file data.
      const int err = errno;
      window_start_ = kNoWindow;
      throw csError(WinErr("Can not read cached file.", err));
    }
  }
  // Bytes past the end read as zero when a write leaves a gap.
  std::memset(window_.get() + n, 0, static_cast<size_t>(kWindowSize - n));
}

int64_t TCacheStream::Read(void* buffer, int64_t count) {
  // A position made negative by Seek reads nothing.
  if (position_ < 0) return 0;
  count = std::min(count, size_ - position_);
  if (count <= 0) return 0;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count && position_ < size_) {
    if (position_ < window_start_ || position_ >= window_start_ + kWindowSize)
      LoadWindow(position_);
    // The copy stops at the window's end, and the loop loads the next window.
    const int64_t n = std::min(count - done, window_start_ + kWindowSize - position_);
    std::memcpy(out + done, window_.get() + (position_ - window_start_), static_cast<size_t>(n));
    position_ += n;
    done += n;
  }
  return done;
}

int64_t TCacheStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  if (position_ < 0) throw csError(WinErr("Can not write cached file.", EINVAL));
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    if (position_ < window_start_ || position_ >= window_start_ + kWindowSize)
      LoadWindow(position_);
    const int64_t n = std::min(count - done, window_start_ + kWindowSize - position_);
    std::memcpy(window_.get() + (position_ - window_start_), in + done, static_cast<size_t>(n));
    dirty_ = true;
    position_ += n;
    done += n;
    // size_ grows as soon as the bytes are written; the file itself only grows when the window is
    // flushed.
    if (position_ > size_) size_ = position_;
  }
  return done;
}

int64_t TCacheStream::Seek(int64_t offset, SeekOrigin origin) {
  switch (origin) {
    case SeekOrigin::kBegin:
      position_ = offset;
      break;
    case SeekOrigin::kCurrent:
      position_ += offset;
      break;
    case SeekOrigin::kEnd:
      position_ = size_ + offset;
      break;
  }
  // The stored position may stay past the end or below zero; only the returned value is clamped to
  // the size.
  return std::min(position_, size_);
}

void TCacheStream::SetSize(int64_t size) {
  if (size < 0 || ::ftruncate(fd_, size) != 0) {
    throw StreamError("TCacheStream set size: " + ErrnoText(size < 0 ? EINVAL : errno));
  }
  // A window lying entirely past the new end is discarded unwritten. A window straddling the new
  // end stays, and Flush writes only the part below size_.
  if (window_start_ >= size) {
    window_start_ = kNoWindow;
    dirty_ = false;
  }
  size_ = size;
  if (position_ > size_) position_ = size_;
}

namespace {

int64_t FileLength(int fd) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  return end < 0 ? 0 : static_cast<int64_t>(end);
}

int OpenOwnFile(const std::filesystem::path& file, int mode) {
  const bool create = mode == TOwnFileCacheStream::kCreate;
  const int fd = ::open(
      file.c_str(), create ? (O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC) : (O_RDWR | O_CLOEXEC), 0644);
  if (fd < 0) {
    throw StreamError((create ? "Cannot create file " : "Cannot open file ") + file.string());
  }
  return fd;
}

int OpenTempFile(std::string_view prefix) {
  const char* env = std::getenv("TMPDIR");
  const std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
#ifdef O_TMPFILE
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::random_device rd;
  int err = 0;
  // Up to 100 random names are tried while a name already exists; any other error stops the
  // attempts at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = dir + "/" + std::string(prefix) + std::to_string(rd() % 1000000u);
    const int f = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f >= 0) {
      ::unlink(name.c_str());
      return f;
    }
    err = errno;
    if (err != EEXIST) break;
  }
  throw StreamError("Cannot create temporary file in " + dir + ": " + ErrnoText(err));
}

}  // namespace

TOwnFileCacheStream::TOwnFileCacheStream(const std::filesystem::path& file, int mode)
    : TCacheStream(OpenOwnFile(file, mode), 0) {
  // pread and pwrite ignore the file offset, so moving it to the end here does not affect later
  // transfers.
  const int64_t len = FileLength(fd_);
  SetSize(len);
}

TOwnFileCacheStream::~TOwnFileCacheStream() {
  try {
    // A failed write-back is dropped so that the descriptor is still closed.
    Flush();
  } catch (const StreamError&) {
  }
  ::close(fd_);
}

tTempFileCacheStream::tTempFileCacheStream(std::string_view prefix)
    : TCacheStream(OpenTempFile(prefix), 0) {}

tTempFileCacheStream::~tTempFileCacheStream() {
  try {
    Flush();
  } catch (const StreamError&) {
  }
  ::close(fd_);
}

}  // namespace dinerva

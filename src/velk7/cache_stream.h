// File streams of the exchange that turn small reads and writes into 64 KiB file transfers:
// TCacheStream over an open file descriptor through one window held in memory,
// TOwnFileCacheStream over a named file it opens itself, and tTempFileCacheStream over an
// unnamed temporary file that vanishes when closed, also when the process dies.
//
// The stream keeps size and position itself and never asks the file for them. Not
// thread-safe; each object belongs to one exchange.
#ifndef DINERVA_VELK7_CACHE_STREAM_H_
#define DINERVA_VELK7_CACHE_STREAM_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "velk7/stream.h"

namespace dinerva {

// Raised when the cached file cannot be read or written; the text carries the errno value
// as "Win err=%d".
class csError : public StreamError {
 public:
  using StreamError::StreamError;
};

class TCacheStream : public Stream {
 public:
  static constexpr int64_t kWindowSize = 65536;

  // A stream over `fd` (not owned) whose content is the first `size` bytes of the file.
  TCacheStream(int fd, int64_t size);
  // Writes back a dirty window; a failure then is lost (use Flush to see it).
  ~TCacheStream() override;
  TCacheStream(const TCacheStream&) = delete;
  TCacheStream& operator=(const TCacheStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  // Stores the computed position as it is and returns min(position, size).
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  // Sets the file's length; a window at or beyond the new size is dropped unwritten.
  void SetSize(int64_t size) override;
  int64_t Size() override { return size_; }
  const char* ClassName() const override { return "TCacheStream"; }

  // Writes back the window if it is dirty. Throws csError.
  void Flush();
  int fd() const { return fd_; }

 protected:
  int fd_ = -1;

 private:
  static constexpr int64_t kNoWindow = -65536;
  void LoadWindow(int64_t position);

  int64_t window_start_ = kNoWindow;
  bool dirty_ = false;
  std::unique_ptr<uint8_t[]> window_;
  int64_t size_ = 0;
  int64_t position_ = 0;
};

// A cache stream over a named file. `mode` kCreate creates or truncates the file (failure:
// StreamError "Cannot create file <name>"); any other mode opens an existing file for
// reading and writing (failure: "Cannot open file <name>"). The file is closed on
// destruction after the window is written back.
class TOwnFileCacheStream : public TCacheStream {
 public:
  static constexpr int kCreate = 0xFFFF;
  TOwnFileCacheStream(const std::filesystem::path& file, int mode);
  ~TOwnFileCacheStream() override;
  const char* ClassName() const override { return "TOwnFileCacheStream"; }
};

// A cache stream over a new, unnamed file in the system's temporary folder (TMPDIR or
// /tmp), opened with O_TMPFILE where the file system supports it, otherwise created from
// `prefix` and a random number and unlinked at once. Either way no name is left behind,
// whatever ends the process. Failure throws StreamError with the system's text.
class tTempFileCacheStream : public TCacheStream {
 public:
  explicit tTempFileCacheStream(std::string_view prefix);
  ~tTempFileCacheStream() override;
  const char* ClassName() const override { return "tTempFileCacheStream"; }
};

}  // namespace dinerva

#endif  // DINERVA_VELK7_CACHE_STREAM_H_

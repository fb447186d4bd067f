/*
 * Opens a file by its descriptor only after checking that descriptor with fstat, and reads it
 * whole. OpenRegularFile turns each failed step into a FileRefusal (plus the errno for kFailed).
 * ReadRegularFile builds on it and reports a failed read as kFailed. RefusalText turns a refusal
 * into log wording. UniqueFd owns the descriptor, so every early return closes what was opened.
 */
#include "common/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dinerva {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this guard a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

UniqueFd OpenRegularFile(const std::filesystem::path& file, struct stat* st, FileRefusal* refusal,
                         int* err) {
  *err = 0;
  // O_NONBLOCK: opening a named pipe for reading returns at once instead of waiting for a
  // writer; for a regular file it changes nothing.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  // With O_NOFOLLOW a symbolic link in the last component fails the open with ELOOP, which becomes
  // kLink; ENOENT and ENOTDIR become kMissing.
  if (!fd.valid()) {
    *err = errno;
    *refusal = *err == ENOENT || *err == ENOTDIR ? FileRefusal::kMissing
               : *err == ELOOP                   ? FileRefusal::kLink
                                                 : FileRefusal::kFailed;
    return UniqueFd();
  }
  // fstat on the open descriptor rather than stat on the path, so a path swapped after the open
  // cannot change what was checked.
  if (::fstat(fd.get(), st) != 0) {
    *err = errno;
    *refusal = FileRefusal::kFailed;
    return UniqueFd();
  }
  // A folder, pipe or device is refused here and *err stays 0.
  if (!S_ISREG(st->st_mode)) {
    *refusal = FileRefusal::kNotRegular;
    return UniqueFd();
  }
  *refusal = FileRefusal::kNone;
  return fd;
}

std::optional<std::string> ReadRegularFile(const std::filesystem::path& file,
                                           FileRefusal* refusal) {
  struct stat st {};
  int err = 0;
  UniqueFd fd = OpenRegularFile(file, &st, refusal, &err);
  if (!fd.valid()) return std::nullopt;
  std::string content;
  // The size is only a hint for the buffer; the loop reads until read returns 0, so the content is
  // whatever the file holds while it is read.
  content.reserve(static_cast<size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *refusal = FileRefusal::kFailed;
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

std::string RefusalText(FileRefusal refusal, int err) {
  switch (refusal) {
    case FileRefusal::kNone:
      return "is a regular file";
    case FileRefusal::kMissing:
      return "does not exist";
    case FileRefusal::kLink:
      return "is a symbolic link";
    case FileRefusal::kNotRegular:
      return "is not a regular file";
    case FileRefusal::kFailed:
      break;
  }
  // kFailed has no fixed wording and takes the system's text for `err`.
  return std::strerror(err);
}

}  // namespace dinerva

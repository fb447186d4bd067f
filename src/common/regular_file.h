// Opening files that are handed out to tablets or read from folders anyone with access to
// the program folder may fill: only a regular file is opened, a symbolic link in the last
// component is never followed, and a named pipe or device never makes the open wait.
//
// Thread-safe: free functions and one-owner descriptors.
#ifndef DINERVA_COMMON_REGULAR_FILE_H_
#define DINERVA_COMMON_REGULAR_FILE_H_

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace dinerva {

// Owns one file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Why OpenRegularFile gave no descriptor.
enum class FileRefusal {
  kNone,        // opened
  kMissing,     // no such file (ENOENT, ENOTDIR)
  kLink,        // the last component is a symbolic link
  kNotRegular,  // a folder, named pipe, socket or device
  kFailed,      // any other error; see `err`
};

// Opens `file` read-only if it is a regular file reached without following a link in its
// last component. On success the descriptor is valid, *st describes the open file (so what
// was checked is what is read) and *refusal is kNone. Otherwise the descriptor is invalid,
// *refusal says why and *err holds the errno of a kFailed. Never waits on a pipe or device.
UniqueFd OpenRegularFile(const std::filesystem::path& file, struct stat* st, FileRefusal* refusal,
                         int* err);

// The whole content of `file` when OpenRegularFile opens it and it reads to the end;
// otherwise nullopt, with *refusal set (kFailed also for a read error).
std::optional<std::string> ReadRegularFile(const std::filesystem::path& file, FileRefusal* refusal);

// What a refusal means in a log line: "is a symbolic link", "is not a regular file",
// "does not exist", or the error text of `err`.
std::string RefusalText(FileRefusal refusal, int err);

}  // namespace dinerva

#endif  // DINERVA_COMMON_REGULAR_FILE_H_

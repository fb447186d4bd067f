// The single-instance rule: a lock that one server process holds for its whole life and the
// system releases when the process ends, however it ends (also after kill -9).
//
// Linux stands in for a named mutex with an advisory lock (flock) on a file that only this
// user can create: "dinerva-<name>.lock" in the runtime folder ($XDG_RUNTIME_DIR when it is
// a folder of this user that no one else may write; /run for root), so one server per name
// runs on the machine; where there is no such folder, ".dinerva-<name>.lock" in the program
// folder. A name of other characters than letters, digits, ".", "_" and "-", or longer than
// kMaxPlainName, is replaced by a hash of it, so every name fits and two names never share
// a file by being cut. The file is removed when the lock is released normally.
//
// Not thread-safe; one owner.
#ifndef DINERVA_APP_INSTANCE_LOCK_H_
#define DINERVA_APP_INSTANCE_LOCK_H_

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace dinerva {

class InstanceLock {
 public:
  // The name the server uses unless told otherwise (--instance-name).
  static constexpr const char* kDefaultName = "576011-migxdl-460114";
  // Longest name used as it stands in the file name.
  static constexpr size_t kMaxPlainName = 100;

  InstanceLock() = default;
  // Releases the lock and removes its file.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock for `name`; false when another process holds it or its file cannot be
  // made (error() tells which). `program_folder` is used only when there is no runtime
  // folder.
  bool Acquire(const std::string& name, const std::filesystem::path& program_folder);
  bool held() const { return fd_ >= 0; }
  // After a failed Acquire: EWOULDBLOCK when another process holds the lock, else the errno
  // of making or opening the lock file (EACCES, EROFS, EISDIR ...). 0 otherwise.
  int error() const { return error_; }
  // The lock file (empty before Acquire).
  const std::filesystem::path& path() const { return path_; }

  // The runtime folder the lock goes to, or empty when there is none.
  static std::filesystem::path RuntimeFolder();
  // "dinerva-" + the name, or + "h" and 32 hex digits of its hash when it does not fit.
  static std::string FileStem(std::string_view name);

 private:
  int fd_ = -1;
  int error_ = 0;
  std::filesystem::path path_;
};

}  // namespace dinerva

#endif  // DINERVA_APP_INSTANCE_LOCK_H_

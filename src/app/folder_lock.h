// The program-folder rule: one server per program folder, whatever its instance name. Two
// servers on one folder would share the log, the message journal and TMP.
//
// The lock is an advisory lock (flock) on ".dinerva.lock" in the program folder, which holds
// the holder's process id as text so that a second server can name it. The system releases
// the lock when the process ends, however it ends; the file is removed when the lock is
// released normally, and a file left behind by a killed server is simply taken over. The
// name cannot be one of InstanceLock's: those begin with ".dinerva-".
//
// Not thread-safe; one owner.
#ifndef DINERVA_APP_FOLDER_LOCK_H_
#define DINERVA_APP_FOLDER_LOCK_H_

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace dinerva {

class FolderLock {
 public:
  static constexpr const char* kFileName = ".dinerva.lock";

  FolderLock() = default;
  // Releases the lock and removes its file.
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  enum class Result {
    kHeld,    // this object holds the folder
    kInUse,   // another process holds it; holder() names it when it could be read
    kFailed,  // the lock file cannot be made or opened; error() says why
  };
  // Takes the lock on `folder`.
  Result Acquire(const std::filesystem::path& folder);
  bool held() const { return fd_ >= 0; }
  // After kInUse: the holder's process id, or 0 when its file did not say.
  pid_t holder() const { return holder_; }
  // After kFailed: "<path>: <reason>".
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_ = -1;
  pid_t holder_ = 0;
  std::string error_;
  std::filesystem::path path_;
};

}  // namespace dinerva

#endif  // DINERVA_APP_FOLDER_LOCK_H_

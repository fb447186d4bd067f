// The single-instance rule: a named lock that the system releases when the process ends,
// however it ends (also after kill -9). Linux stands in for a named mutex with an
// abstract-namespace Unix socket: binding the name succeeds for one process at a time and
// touches no file.
#ifndef DINERVA_APP_INSTANCE_LOCK_H_
#define DINERVA_APP_INSTANCE_LOCK_H_

#include <string>

namespace dinerva {

class InstanceLock {
 public:
  // The name the server uses unless told otherwise (--instance-name).
  static constexpr const char* kDefaultName = "576011-migxdl-460114";

  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock; false when another process holds it (or it cannot be made).
  bool Acquire(const std::string& name);
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace dinerva

#endif  // DINERVA_APP_INSTANCE_LOCK_H_

/*
 * Reads the process's open-file limits, lifts the soft limit toward the hard one, and fills an
 * OpenFileLimit that Describe turns into one log line. RaiseOpenFileLimit sets soft_before, soft
 * and hard from getrlimit. It changes soft only after setrlimit succeeds, so a limit that was not
 * raised shows as "n -> n".
 */
#include "app/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace dinerva {
namespace {

std::string Number(rlim_t v) { return v == RLIM_INFINITY ? "unlimited" : std::to_string(v); }

}  // namespace

std::string OpenFileLimit::Describe() const {
  std::string line = "Open files limit: soft " + Number(soft_before) + " -> " + Number(soft) +
                     ", hard " + Number(hard);
  if (!error.empty()) line += "; cannot raise it: " + error;
  return line;
}

OpenFileLimit RaiseOpenFileLimit() {
  OpenFileLimit r;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    r.error = std::strerror(errno);
    return r;
  }
  r.soft_before = r.soft = rl.rlim_cur;
  r.hard = rl.rlim_max;
  rlim_t target = rl.rlim_max;
  if (target == RLIM_INFINITY) {
    // The kernel refuses a soft limit above fs.nr_open.
    std::ifstream nr_open("/proc/sys/fs/nr_open");
    unsigned long long ceiling = 0;
    // An unreadable or zero fs.nr_open makes the current soft limit the target, so a finite soft
    // limit is then left as it is.
    target = (nr_open >> ceiling) && ceiling > 0 ? static_cast<rlim_t>(ceiling) : rl.rlim_cur;
  }
  // A soft limit already at or above the target is kept, and the result carries no error.
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur >= target) return r;
  rl.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    r.error = std::strerror(errno);
    return r;
  }
  r.soft = target;
  return r;
}

}  // namespace dinerva

// The process's limit on open files. Every tablet costs descriptors (its command
// connection, its reply connection, the files being pushed to it), so the server raises the
// soft limit to the hard limit at start instead of serving a few hundred tablets at most.
#ifndef DINERVA_APP_OPEN_FILE_LIMIT_H_
#define DINERVA_APP_OPEN_FILE_LIMIT_H_

#include <cstdint>
#include <string>

namespace dinerva {

struct OpenFileLimit {
  uint64_t soft_before = 0;
  uint64_t soft = 0;  // in force now
  uint64_t hard = 0;
  std::string error;  // why the soft limit could not be raised; empty when it was (or was already)

  // The log line: "Open files limit: soft <before> -> <soft>, hard <hard>" (+ the error).
  std::string Describe() const;
};

// Raises the soft limit of open files to the hard limit (an unlimited hard limit counts as
// the system's per-process ceiling, fs.nr_open). Never throws; a failure is reported in
// the result and the old limit stays.
OpenFileLimit RaiseOpenFileLimit();

}  // namespace dinerva

#endif  // DINERVA_APP_OPEN_FILE_LIMIT_H_

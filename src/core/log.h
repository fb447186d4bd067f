// The server's one log, "Serv.log" in the program folder: numbered, time-stamped lines
// in windows-1251 ending in CR LF, a banner before the first line of each run, and
// rotation into "Serv<N>.log" (or "Serv<N>_<k>.log" when that is taken) when the file grows
// past its size limit.
//
// Thread-safe: any thread may call WriteLog; one lock serialises the size check, the
// rotation, the banner and the line, so lines never interleave and their numbers rise
// strictly in file order. The lock is innermost: WriteLog calls nothing that locks.
#ifndef DINERVA_CORE_LOG_H_
#define DINERVA_CORE_LOG_H_

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace dinerva {

class Log {
 public:
  // Opens `file` (creating it unless `may_create` is false), positioned at its end. When
  // it cannot be opened, or another process holds it, logging is off for the life of this
  // object and every WriteLog does nothing. Backups go to the same folder.
  Log(std::filesystem::path file, int64_t max_size, const Clock& clock, bool may_create = true);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // A log that writes nothing (for tests and tools that do not care).
  static Log& Null();

  bool enabled() const { return fd_ >= 0; }

  // Appends one line: "<n>  dd.mm.yyyy hh:mm:ss.zzz <message>\r\n". Control bytes of the
  // message are written as text ("\r", "\n", "\t", "\x1B"...), so every message, tablet
  // input included, stays on its own numbered line. Never fails to the caller; a failed
  // write is lost.
  void WriteLog(std::string_view message);
  // "Poster: " + message.
  void WritePosterLog(std::string_view message);

  // "Serv" + N + ".log" with N = OLE date of `now` * 1000, truncated; with a suffix k > 0,
  // "Serv" + N + "_" + k + ".log". A rotation takes the first of these names not yet taken,
  // so two rotations within one 86.4-second window keep both backups.
  static std::string BackupName(const DateTime& now, int suffix = 0);

 private:
  Log();
  void RotateLocked(const DateTime& now);
  void WriteLocked(std::string_view bytes);

  // Constant after construction.
  std::filesystem::path file_;
  int64_t max_size_ = 0;
  const Clock* clock_ = nullptr;
  int fd_ = -1;

  std::mutex mu_;
  int64_t line_ = 1;  // guarded by mu_
  // The file's size. The file is locked to this process, so only our writes change it.
  int64_t size_ = 0;  // guarded by mu_
};

}  // namespace dinerva

#endif  // DINERVA_CORE_LOG_H_

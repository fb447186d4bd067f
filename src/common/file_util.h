// File helpers: whole-file reads, writes that readers never see half done, and the one
// path resolver for the program's Windows-style relative paths.
#ifndef DINERVA_COMMON_FILE_UTIL_H_
#define DINERVA_COMMON_FILE_UTIL_H_

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dinerva {

// An OS file operation that failed; what() names the operation, the file and the reason.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole file, or nullopt when it cannot be opened or read.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& file);

// Writes `bytes` to `file`, replacing it. Throws FileError on failure.
void WriteWholeFile(const std::filesystem::path& file, std::string_view bytes);

// Writes `bytes` to a temporary name beside `file`, flushes it and renames it into place,
// so that a reader sees the old file or the new one, never a part. Throws FileError.
void WriteFileAtomic(const std::filesystem::path& file, std::string_view bytes);

// The temporary name beside `file` under which every writer of this program builds a file
// before renaming it into place: "." + its name + ".tmp" + process id + "-" + a counter.
// Unique within the machine's running processes; the leading dot keeps it out of folder
// listings that skip hidden names (the menu archive's and the file pushes' do).
std::filesystem::path TemporaryPathFor(const std::filesystem::path& file);

// True when `name` is a file name that TemporaryPathFor makes (by any run of the program,
// also the older form without the number): "." + at least one byte + ".tmp", then nothing
// or digits "-" digits. Start-up cleaning removes such leftovers of an interrupted run.
bool IsTemporaryName(std::string_view name);

// Resolves `relative` (separators "\" or "/") below `base`. Each component matches an
// existing entry without regard to ASCII case, the exact spelling first; a component with
// no match keeps the spelling given, so new files and folders get the caller's spelling.
// Empty components and "." are dropped. The result never leaves `base`: a ".." component
// or an absolute `relative` throws FileError.
std::filesystem::path ResolveBelow(const std::filesystem::path& base, std::string_view relative);

// True when `name` can name one file or folder inside a folder and nothing else: not
// empty, at most 128 bytes, no "/", "\", ":", ".." or control characters, not ".".
bool IsPlainFileName(std::string_view name);

// What identifies one state of a file without reading it: device, inode, size, and the
// modification and change times. An unchanged stamp means unchanged bytes only when the
// stamp had settled at the read (StampSettled): a write in the same clock tick as an
// earlier one can leave the times as they were.
struct FileState {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileState&) const = default;
};
FileState StampOf(const struct stat& st);
// The wall clock in nanoseconds, the clock of file times.
int64_t WallClockNs();
// Both times of `stamp` lie at least two seconds before `read_start_ns` (WallClockNs()
// taken before the read), so no write the read missed can share them.
bool StampSettled(const FileState& stamp, int64_t read_start_ns);

// The message of an errno value, for error texts.
std::string ErrnoText(int err);

}  // namespace dinerva

#endif  // DINERVA_COMMON_FILE_UTIL_H_

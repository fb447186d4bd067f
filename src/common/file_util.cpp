/*
 * Wraps POSIX calls for whole-file reads and writes, for making and recognising temporary names,
 * for case-insensitive path resolution and for the file stamps used to tell whether a file
 * changed. WriteFileAtomic builds the file under TemporaryPathFor's name, flushes it with fsync
 * and renames it over the target. IsTemporaryName recognises those names so that leftovers can be
 * found. Failures throw FileError carrying the operation, the path and the strerror text.
 */
#include "common/file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "common/strings.h"

namespace dinerva {
namespace fs = std::filesystem;

std::string ErrnoText(int err) { return std::strerror(err); }

namespace {
int64_t Nanoseconds(const timespec& ts) {
  // Seconds are scaled to nanoseconds in 64 bits, then tv_nsec adds the fraction.
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

FileState StampOf(const struct stat& st) {
  return FileState{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<uint64_t>(st.st_size), Nanoseconds(st.st_mtim),
                   Nanoseconds(st.st_ctim)};
}

int64_t WallClockNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Nanoseconds(ts);
}

bool StampSettled(const FileState& stamp, int64_t read_start_ns) {
  constexpr int64_t kSettleNs = 2'000'000'000;
  // Both times must lie strictly more than two seconds before the read began. Example: for a read
  // at 10.0 s, an mtime of 8.5 s is not settled; an mtime and ctime of 7.9 s are.
  return stamp.mtime_ns < read_start_ns - kSettleNs && stamp.ctime_ns < read_start_ns - kSettleNs;
}

std::optional<std::string> ReadWholeFile(const fs::path& file) {
  // Binary mode keeps every byte as stored. Failing to open gives nullopt; after the copy, only
  // badbit counts as a read error, so an empty file gives an empty string.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buf).str();
}

namespace {

void WriteAll(int fd, std::string_view bytes, const fs::path& file) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // write may store fewer bytes than asked, so the loop advances by n. EINTR retries; any other
    // error closes the descriptor before throwing, so it does not leak.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw FileError("write " + file.string() + ": " + ErrnoText(err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void WriteWholeFile(const fs::path& file, std::string_view bytes) {
  // O_TRUNC empties an existing file before writing, so a reader during the write, or after a
  // failure, can see part of the file.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw FileError("create " + file.string() + ": " + ErrnoText(errno));
  WriteAll(fd, bytes, file);
  if (::close(fd) != 0) throw FileError("close " + file.string() + ": " + ErrnoText(errno));
}

void WriteFileAtomic(const fs::path& file, std::string_view bytes) {
  const fs::path tmp = TemporaryPathFor(file);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw FileError("create " + tmp.string() + ": " + ErrnoText(errno));
  WriteAll(fd, bytes, tmp);
  // fsync makes the bytes durable before the rename, so the target name never points at unwritten
  // content. errno is saved first because unlink may change it, and the temporary file is removed
  // on failure.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw FileError("flush " + tmp.string() + ": " + ErrnoText(err));
  }
  // rename replaces the target in one step within a filesystem, which is why the temporary file is
  // made beside the target.
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw FileError("rename " + tmp.string() + " to " + file.string() + ": " + ErrnoText(err));
  }
}

fs::path TemporaryPathFor(const fs::path& file) {
  // The counter tells apart the names made within one process, including from several threads; the
  // pid tells processes apart. Example: menu.xml in process 412 first gets .menu.xml.tmp412-0.
  static std::atomic<unsigned> counter{0};
  std::string name = ".";
  name += file.filename().string();
  name += ".tmp";
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(counter++);
  return file.parent_path() / name;
}

bool IsTemporaryName(std::string_view name) {
  static constexpr std::string_view kTmp = ".tmp";
  // Needs a leading dot, at least one name byte and ".tmp". The last ".tmp" must start at index 2
  // or later, so at least one byte sits between the dot and it. After it comes nothing, or digits,
  // one dash and digits. Example: .a.tmp412-0 passes; .a.tmp412 fails for lack of the dash.
  if (name.size() < 1 + 1 + kTmp.size() || name[0] != '.') return false;
  const size_t at = name.rfind(kTmp);
  if (at == std::string_view::npos || at < 2) return false;
  const std::string_view tail = name.substr(at + kTmp.size());
  if (tail.empty()) return true;
  const size_t dash = tail.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    if (i != dash && (tail[i] < '0' || tail[i] > '9')) return false;
  }
  return true;
}

fs::path ResolveBelow(const fs::path& base, std::string_view relative) {
  // A leading slash or backslash, or a colon in the second position as after a drive letter, marks
  // an absolute path.
  if (!relative.empty() &&
      (relative[0] == '/' || relative[0] == '\\' || (relative.size() > 1 && relative[1] == ':'))) {
    throw FileError("path " + std::string(relative) + " is not relative");
  }
  fs::path out = base;
  bool exists = true;  // whether `out` is an existing folder we can list
  std::string part;
  // Once a component has no match, exists turns false, and every later component is appended as
  // given without listing a folder that is not there.
  auto add = [&](const std::string& name) {
    if (name.empty() || name == ".") return;
    if (name == "..") throw FileError("path " + std::string(relative) + " leaves its folder");
    if (exists) {
      std::error_code ec;
      // Errors from exists and from opening the listing go to ec, so a folder that cannot be
      // listed is treated like one with no match.
      if (fs::exists(out / name, ec)) {
        // An exact match wins; it is also the common case.
        out /= name;
        return;
      }
      for (const fs::directory_entry& e : fs::directory_iterator(out, ec)) {
        std::string entry = e.path().filename().string();
        // The first entry in listing order that matches without case wins, and it is appended in
        // its own spelling.
        if (EqualsIgnoreCase(entry, name)) {
          out /= entry;
          return;
        }
      }
      exists = false;
    }
    out /= name;
  };
  // Both separators split components. A doubled or trailing separator only yields an empty
  // component, which add drops.
  for (char c : relative) {
    if (c == '\\' || c == '/') {
      add(part);
      part.clear();
    } else {
      part += c;
    }
  }
  add(part);
  return out;
}

bool IsPlainFileName(std::string_view name) {
  // Any ".." is refused, even inside a name such as a..b.
  if (name.empty() || name.size() > 128 || name == "." ||
      name.find("..") != std::string_view::npos) {
    return false;
  }
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

}  // namespace dinerva

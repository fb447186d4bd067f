/*
 * Builds and writes the staff message files. FileStamp and FirstLine format a DateTime into the
 * name stamp and the first text line, and SafeNamePiece cleans the waiter and table parts.
 * WriteMessageFile joins these into a name and creates the file exclusively, trying numbered
 * variants while the name is taken. Its errors are logged under the operation name and end in
 * nullopt instead of throwing.
 */
#include "orders/message_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/codepage.h"
#include "common/file_util.h"

namespace dinerva {
namespace {

constexpr size_t kMaxPiece = 64;
// Up to 1000 names per base: n = 1 is the bare name and 2..1000 add "_n".
constexpr int kMaxSameName = 1000;

}  // namespace

std::string FileStamp(const DateTime& t) {
  return std::to_string(t.year) + "_" + std::to_string(t.month) + "_" + std::to_string(t.day) +
         "_" + std::to_string(t.hour) + "_" + std::to_string(t.minute) + "_" +
         std::to_string(t.second);
}

std::string FirstLine(const DateTime& t) {
  return std::to_string(t.year) + "/" + std::to_string(t.month) + "/" + std::to_string(t.day) +
         " " + std::to_string(t.hour) + ":" + std::to_string(t.minute) + "." +
         std::to_string(t.second) + "\r\n";
}

std::string SafeNamePiece(std::string_view piece) {
  std::string out;
  for (char c : piece) {
    const unsigned char u = static_cast<unsigned char>(c);
    const bool bad =
        u < 0x20 || u == 0x7F || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos;
    out += bad ? '_' : c;
  }
  // Dots are touched only when ".." occurs, so "a.b" stays as it is while "a..b" becomes "a__b".
  if (out.find("..") != std::string::npos) {
    for (char& c : out) {
      if (c == '.') c = '_';
    }
  }
  if (out.size() > kMaxPiece) {
    size_t end = kMaxPiece;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
    out.resize(end);
  }
  return out;
}

std::string Utf8ViaAnsi(std::string_view utf8) { return Cp1251ToUtf8(Utf8ToCp1251(utf8)); }

std::optional<std::filesystem::path> WriteMessageFile(
    const WorkingFolders& folders, Log& log, std::string_view operation, std::string_view folder,
    std::string_view prefix, std::string_view waiter, std::string_view table, const DateTime& t,
    std::string_view bytes) {
  const std::string op(operation);
  try {
    const std::filesystem::path dir = folders.Resolve(folder);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string base = std::string(prefix) + "_" + SafeNamePiece(waiter) + "_" +
                             SafeNamePiece(table) + "_" + FileStamp(t);
    for (int n = 1; n <= kMaxSameName; ++n) {
      std::string name = base;
      if (n > 1) {
        name += '_';
        name += std::to_string(n);
      }
      name += ".txt";
      const std::filesystem::path file = dir / name;
      // O_EXCL makes creation fail with EEXIST when the name exists; that moves on to the next
      // number instead of overwriting, and any other error ends the call.
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        log.WriteLog(op + ": Error: cannot create " + file.string() + ": " + ErrnoText(errno));
        return std::nullopt;
      }
      size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        // A zero or failed write stops the loop, and the shortfall is logged after close.
        if (w <= 0) break;
        done += static_cast<size_t>(w);
      }
      const int write_errno = errno;
      ::close(fd);
      if (done != bytes.size()) {
        log.WriteLog(op + ": Error: cannot write " + file.string() + ": " + ErrnoText(write_errno));
        return std::nullopt;
      }
      return file;
    }
    log.WriteLog(op + ": Error: too many files named " + base + ".txt");
  } catch (const std::exception& e) {
    log.WriteLog(op + ": Error: " + std::string(e.what()));
  }
  return std::nullopt;
}

}  // namespace dinerva

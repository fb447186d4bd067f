/*
 * Writes one escaped text line per request to a file opened for appending, and turns a line's
 * field back into the document. Open must succeed before Add writes anything; until then Add
 * returns at once, so a record can be left unopened to switch recording off.
 */
#include "possim/request_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dinerva {

RequestRecord::~RequestRecord() {
  if (fd_ >= 0) ::close(fd_);
}

bool RequestRecord::Open(const std::string& path, std::string* error) {
  // The file is created with mode 0644 if missing, and existing content is never truncated.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    *error = "cannot open the record " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string RequestRecord::Line(const std::string& command, bool ok, const std::string& request) {
  // The command and status fields are written as they are; only the request document is escaped.
  std::string line = command + "\t" + (ok ? "ok" : "error") + "\t";
  for (char c : request) {
    switch (c) {
      case '\\':
        line += "\\\\";
        break;
      case '\t':
        line += "\\t";
        break;
      case '\r':
        line += "\\r";
        break;
      case '\n':
        line += "\\n";
        break;
      default:
        line += c;
    }
  }
  return line;
}

std::string RequestRecord::Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // A backslash that ends the field is kept as it is.
    if (field[i] != '\\' || i + 1 == field.size()) {
      out += field[i];
      continue;
    }
    const char c = field[++i];
    // Any other escaped character stands for itself, which is how "\\\\" becomes one backslash.
    out += c == 't' ? '\t' : c == 'r' ? '\r' : c == 'n' ? '\n' : c;
  }
  return out;
}

void RequestRecord::Add(const std::string& command, const std::string& request,
                        const std::string& reply) {
  // Only requests whose command is in `commands` are recorded.
  if (fd_ < 0 || commands.count(command) == 0) return;
  // "ok" is decided by a plain text search for Status="Ok" anywhere in the reply.
  const bool ok = reply.find("Status=\"Ok\"") != std::string::npos;
  const std::string line = Line(command, ok, request) + "\n";
  // One write: O_APPEND places it whole after every earlier line, whatever thread or
  // earlier run of the simulator wrote those.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    // A write interrupted by a signal is retried; an error or a zero-byte write abandons the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace dinerva

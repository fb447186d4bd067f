#include "tablet/reply_channel.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/file_util.h"
#include "common/regular_file.h"
#include "tablet/reply_frames.h"
#include "velk7/socket_errors.h"

namespace dinerva {
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// The files of `mask` in name order; empty when the folder is missing or not allowed.
// nullopt with *error when the folder is there but cannot be listed (no descriptor left, a
// symbolic link loop...): that is no empty folder, and the tablet must not be told so.
// Only regular files are listed, as they are: a symbolic link is left out (logged once per
// path through `skipped`), so no push hands a tablet a file from elsewhere.
std::optional<std::vector<fs::path>> ListMask(const WorkingFolders& folders, std::string_view mask,
                                              ReportedOnce& skipped, Log& log, std::string* error) {
  const size_t cut = mask.find_last_of("\\/");
  const std::string_view dir = cut == std::string_view::npos ? "" : mask.substr(0, cut);
  const std::string pattern(cut == std::string_view::npos ? mask : mask.substr(cut + 1));
  std::vector<fs::path> files;
  fs::path folder;
  try {
    folder = dir.empty() ? folders.root() : folders.Resolve(dir);
  } catch (const FileError&) {
    return files;
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code entry_ec;
    if (name.empty() || name[0] == '.') continue;
    const fs::file_status status = it->symlink_status(entry_ec);
    if (status.type() != fs::file_type::regular) {
      if (fs::is_symlink(status) &&
          fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) == 0 &&
          skipped.First(it->path().string())) {
        log.WriteLog("Sent file: " + it->path().string() + " is a symbolic link; not sent");
      }
      continue;
    }
    if (fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) != 0) continue;
    files.push_back(it->path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    *error = folder.string() + ": " + ec.message();
    return std::nullopt;
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Reads exactly `count` bytes from the current position of `fd`; false on an error or when
// the file ends first.
bool ReadFull(int fd, char* out, size_t count) {
  while (count > 0) {
    const ssize_t n = ::read(fd, out, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ConnectErrorIsRetried(int errno_value) {
  return errno_value == ETIMEDOUT || errno_value == EHOSTUNREACH || errno_value == ENETUNREACH ||
         errno_value == EHOSTDOWN;
}

Socket ReplyChannel::ConnectBack(uint32_t ip, std::string_view op_name) const {
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0 && !Pause(options_.pacing.connect_retry)) return Socket();
    int err = 0;
    // Either way the socket comes back non-blocking.
    Socket s = options_.connect
                   ? options_.connect(ip, options_.port, options_.ack_timeout, &err)
                   : TcpConnect(ip, options_.port, options_.ack_timeout, &err, &stop_.flag());
    if (s.valid()) return s;
    // A connect cut short by shutdown is no failure of the tablet's.
    if (stop_.stopped()) return Socket();
    log_.WriteLog("Error: " + std::to_string(attempt + 1) + " connect IP " + DottedAddress(ip) +
                  " ErrNo = " + std::to_string(SocketErrorNumber(err)) +
                  " fenWhat = " + std::string(op_name));
    if (!ConnectErrorIsRetried(err) || attempt + 1 >= options_.connect_attempts ||
        stop_.stopped()) {
      // The line above numbers the error only: this one says where and what.
      log_.WriteLog("ConnectBack: " + DottedAddress(ip) + ":" + std::to_string(options_.port) +
                    " (TabletReplyPort) for " + std::string(op_name) + ": " + ErrnoText(err) +
                    "; reply given up after " + std::to_string(attempt + 1) + " attempts");
      return Socket();
    }
  }
}

bool ReplyChannel::Send(const Socket& s, std::string_view bytes, bool more_follows) const {
  SendOptions o;
  o.stop = &stop_.flag();
  o.timeout_without_progress = true;
  o.more_follows = more_follows;
  IoStatus st = SendAll(s, bytes, options_.ack_timeout, nullptr, o);
  if (st == IoStatus::kOk) CountPushed(bytes.size());
  if (st == IoStatus::kTimeout) LogSendTimeout(s);
  return st == IoStatus::kOk;
}

void ReplyChannel::LogSendTimeout(const Socket& s) const {
  log_.WriteLog("Reply to " + DottedAddress(PeerAddress(s)) + ": the tablet took nothing for " +
                std::to_string(options_.ack_timeout.count() / 1000) + " s; reply given up");
}

void ReplyChannel::LogReadyTimeout(const Socket& s, bool taken) const {
  log_.WriteLog(
      "WaitReady: " + std::string(taken ? "no acknowledgement from " : "nothing taken by ") +
      DottedAddress(PeerAddress(s)) + " within " +
      std::to_string(options_.ack_timeout.count() / 1000) + " s; reply given up");
}

bool ReplyChannel::WaitReady(const Socket& s) const {
  std::string held;
  auto deadline = steady_clock::now() + options_.ack_timeout;
  // Until the tablet has taken every byte sent, the time limit runs from its last progress;
  // the wait for "ready" itself starts once it has.
  int64_t queued = UnacknowledgedBytes(s);
  bool taken = queued <= 0;
  char buf[kAckSize];
  while (held.size() < kAckSize) {
    if (stop_.stopped()) return false;
    if (!taken) {
      const int64_t now_queued = UnacknowledgedBytes(s);
      if (now_queued <= 0) taken = true;
      if (taken || now_queued < queued) deadline = steady_clock::now() + options_.ack_timeout;
      queued = now_queued;
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      LogReadyTimeout(s, taken);
      return false;
    }
    size_t got = 0;
    // Never read past the 6 bytes of this acknowledgement.
    IoStatus st = RecvSome(s, buf, kAckSize - held.size(), std::min(left, milliseconds(50)), &got);
    if (st == IoStatus::kOk) {
      held.append(buf, got);
      taken = true;  // the tablet answers only after reading the frame
    } else if (st == IoStatus::kClosed || st == IoStatus::kError) {
      break;
    }
  }
  return IsAck(held);
}

bool ReplyChannel::SendTextReply(const Socket& s, std::string_view header,
                                 std::string_view text) const {
  bool complete = false;
  RunCourse(s, TextCourse(std::string(header), std::string(text), &complete));
  return complete;
}

bool ReplyChannel::SendLongTextReply(const Socket& s, std::string_view header,
                                     std::string_view utf8) const {
  bool complete = false;
  RunCourse(s, LongTextCourse(std::string(header), std::string(utf8), &complete));
  return complete;
}

ReplyChannel::FilesResult ReplyChannel::SendFiles(const Socket& s, std::string_view header,
                                                  std::string_view mask,
                                                  std::string_view app_version,
                                                  std::string_view prefix) const {
  FilesResult result;
  RunCourse(s, FilesCourse(std::string(header), std::string(mask), std::string(app_version),
                           std::string(prefix), &result));
  return result;
}

void ReplyChannel::RunCourse(const Socket& s, ReplyCourse course) const {
  bool outcome = true;
  while (course.Next(outcome)) {
    const ReplyStep& step = course.step();
    switch (step.kind) {
      case ReplyStep::Kind::kSend:
        outcome = Send(s, step.bytes, step.more_follows);
        break;
      case ReplyStep::Kind::kPause:
        outcome = Pause(step.pause);
        break;
      case ReplyStep::Kind::kWaitReady:
        outcome = WaitReady(s);
        break;
    }
  }
}

ReplyCourse ReplyChannel::TextCourse(std::string header, std::string text, bool* complete) const {
  const std::string header_frame = EncodeShortText(header);
  if (!(co_yield ReplyStep::Send(header_frame))) co_return;
  co_yield ReplyStep::Pause(options_.pacing.after_short_text);
  if (!(co_yield ReplyStep::WaitReady())) co_return;
  const std::string text_frame = EncodeShortText(text);
  if (!(co_yield ReplyStep::Send(text_frame))) co_return;
  co_yield ReplyStep::Pause(options_.pacing.after_short_text);
  if (!(co_yield ReplyStep::WaitReady())) co_return;
  const std::string end_frame = EndFrame();
  if (!(co_yield ReplyStep::Send(end_frame))) co_return;
  *complete = true;
  co_yield ReplyStep::Pause(options_.pacing.after_end);
}

ReplyCourse ReplyChannel::LongTextCourse(std::string header, std::string utf8,
                                         bool* complete) const {
  const std::string header_frame = EncodeShortText(header);
  if (!(co_yield ReplyStep::Send(header_frame)) || !(co_yield ReplyStep::WaitReady())) co_return;
  const std::string text_frame = EncodeLongText(utf8);
  if (!(co_yield ReplyStep::Send(text_frame)) || !(co_yield ReplyStep::WaitReady())) co_return;
  const std::string end_frame = EndFrame();
  if (!(co_yield ReplyStep::Send(end_frame))) co_return;
  *complete = true;
  co_yield ReplyStep::Pause(options_.pacing.after_end);
}

ReplyCourse ReplyChannel::FilesCourse(std::string header, std::string mask, std::string app_version,
                                      std::string prefix, FilesResult* result) const {
  while (!state_.server_started()) {
    if (!(co_yield ReplyStep::Pause(milliseconds(100)))) co_return;
  }
  const std::string header_frame = EncodeShortText(header);
  if (!(co_yield ReplyStep::Send(header_frame)) || !(co_yield ReplyStep::WaitReady())) co_return;
  std::string list_error;
  const std::optional<std::vector<fs::path>> listed =
      ListMask(folders_, mask, skipped_links_, log_, &list_error);
  if (!listed) {
    // No end frame: the tablet sees an incomplete reply, as for a file that cannot be read.
    log_.WriteLog("Sent file: cannot list " + list_error + "; reply given up");
    co_return;
  }
  const std::vector<fs::path>& files = *listed;
  const size_t n = files.size();
  // Grows to the largest piece this reply needs: a small file costs no kFileChunk bytes
  // of fresh memory to fill.
  std::vector<char> chunk;
  for (size_t i = 0; i < n; ++i) {
    const std::string path = files[i].string();
    log_.WriteLog("Sent file: #" + std::to_string(i + 1) + ": " + path);
    std::string file_header(prefix);
    if (app_version != "2") file_header += std::to_string(n) + ";" + std::to_string(i + 1) + ";";
    file_header += files[i].filename().string();
    const std::string file_header_frame = EncodeShortText(file_header);
    if (!(co_yield ReplyStep::Send(file_header_frame))) co_return;
    co_yield ReplyStep::Pause(options_.pacing.before_file_ack);
    if (!(co_yield ReplyStep::WaitReady())) co_return;

    // The file data frame, read and sent kFileChunk bytes at a time. The size and the
    // bytes come from the one open file, so a file replaced by a rename meanwhile is sent
    // whole as it was when opened. Opened as a regular file only, never through a link nor
    // waiting on a pipe that took its place since the listing.
    struct stat st {};
    FileRefusal refusal = FileRefusal::kNone;
    int open_error = 0;
    const UniqueFd in = OpenRegularFile(files[i], &st, &refusal, &open_error);
    const int64_t size = in.valid() ? static_cast<int64_t>(st.st_size) : -1;
    bool readable = in.valid() && size >= 0 && size <= 0x7FFFFFFF;
    if (readable) {
      const size_t need = static_cast<size_t>(std::min<int64_t>(size, kFileChunk));
      if (chunk.size() < need) chunk.resize(need);
      const std::string size_header = EncodeFileHeader(static_cast<uint32_t>(size));
      // Held back until the data follows, so that the size and the first bytes leave
      // together rather than the data waiting for the tablet's delayed acknowledgement of
      // the size.
      if (!(co_yield ReplyStep::Send(size_header, size > 0))) co_return;
      for (int64_t left = size; left > 0 && readable;) {
        const auto piece =
            static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
        // A file that shrank since it was opened cannot fill the announced frame: the
        // reply is given up, as for an unreadable file.
        if (!ReadFull(in.get(), chunk.data(), piece)) {
          readable = false;
          break;
        }
        if (!(co_yield ReplyStep::Send(
                std::string_view(chunk.data(), static_cast<size_t>(piece))))) {
          co_return;
        }
        left -= static_cast<int64_t>(piece);
      }
      if (readable) {
        result->bytes += static_cast<int64_t>(size_header.size()) + size;
        result->data_bytes += size;
      }
    }
    if (!readable) {
      log_.WriteLog("Sent file: #" + std::to_string(i + 1) + ": " + path +
                    " | Error: the file cannot be read; reply given up");
      co_return;
    }
    co_yield ReplyStep::Pause(options_.pacing.after_file);
    if (!(co_yield ReplyStep::WaitReady())) co_return;
    ++result->files;
  }
  const std::string end_frame = EndFrame();
  if (co_yield ReplyStep::Send(end_frame)) {
    result->complete = true;
    co_yield ReplyStep::Pause(options_.pacing.after_end);
  }
}

}  // namespace dinerva

// The reply channel: the TCP connection the server opens back to a tablet to answer one
// operation, and the three ways of answering over it (a short text, a long text, a set of
// files), each frame acknowledged by the tablet with "ready" (frames in reply_frames.h).
//
// A complete text reply is: header, ack, text, ack, end. A complete file reply is: header,
// ack, then per file a file header, ack, the file data, ack; then end.
//
// Every wait is bounded: a connect attempt waits at most `ack_timeout`; a send, and the
// wait for the peer to take what was sent, give up after `ack_timeout` without progress
// (the peer took no byte: the socket's count of unacknowledged bytes did not fall); the
// wait for "ready" starts when the peer has taken the last byte and lasts at most
// `ack_timeout`. When a wait runs out the reply is given up (logged) and the caller closes
// the connection. So a slow tablet that keeps reading receives a large file whole, and a
// tablet that stops reading is dropped after `ack_timeout`. A stop request ends every wait
// and pause at once. Files are sent from disk in pieces of kFileChunk bytes, so a push
// holds one piece in memory whatever the file's size.
//
// Each answer is a course of steps (reply_course.h), run either on the calling thread,
// which waits at each step, or in the reply loop, where a reply's pauses and waits hold no
// thread; both go the same way on the wire.
//
// Thread-safe: one ReplyChannel serves every reply thread; each call works only on the
// socket it is given.
#ifndef DINERVA_TABLET_REPLY_CHANNEL_H_
#define DINERVA_TABLET_REPLY_CHANNEL_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/reported_once.h"
#include "common/socket.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/server_state.h"
#include "core/working_folders.h"
#include "tablet/reply_course.h"
#include "tablet/reply_loop.h"
#include "tablet/stop_signal.h"

namespace dinerva {

// The fixed pauses that pace a tablet. Tests and the load driver may shorten them.
struct ReplyPacing {
  std::chrono::milliseconds after_short_text{200};  // text reply: after header and text
  std::chrono::milliseconds before_file_ack{100};   // after a file header
  std::chrono::milliseconds after_file{500};        // after a file's data
  std::chrono::milliseconds after_end{200};         // after the end frame
  std::chrono::milliseconds connect_retry{500};     // between connect attempts
  // Whether the pauses operations prescribe before their answers (an order creation's
  // 200 + 100 ms, a saving's 100 ms) are kept; the load driver turns them off to measure
  // the server's own time. None() keeps them.
  bool operation_pauses = true;

  static ReplyPacing None() {
    const std::chrono::milliseconds zero{0};
    ReplyPacing p;
    p.after_short_text = p.before_file_ack = p.after_file = p.after_end = p.connect_retry = zero;
    return p;
  }
};

// Opens a TCP connection to ip:port within `timeout`: a connected, non-blocking socket,
// or an invalid one with *err the errno (TcpConnect; tests put a fake in its place).
using ConnectFn =
    std::function<Socket(uint32_t ip, uint16_t port, std::chrono::milliseconds timeout, int* err)>;

struct ReplyOptions {
  uint16_t port = 4242;  // the tablets' reply port
  std::chrono::milliseconds ack_timeout{30000};
  int connect_attempts = 10;  // attempts while the tablet cannot be reached
  ReplyPacing pacing;
  ConnectFn connect;  // empty: TcpConnect
};

// Bytes of a pushed file read and sent at a time.
constexpr size_t kFileChunk = 64 * 1024;

// Whether a failed connect-back is tried again: the tablet may be asleep or roaming (the
// connect timed out, or the host or its network cannot be reached now). A refusal and any
// other error give up at once.
bool ConnectErrorIsRetried(int errno_value);

class ReplyChannel {
 public:
  // `metrics` (may be null) counts every byte sent to a tablet.
  ReplyChannel(ReplyOptions options, Log& log, const ServerState& state,
               const WorkingFolders& folders, const StopSignal& stop, Metrics* metrics = nullptr)
      : options_(options),
        log_(log),
        state_(state),
        folders_(folders),
        stop_(stop),
        metrics_(metrics) {}

  const ReplyOptions& options() const { return options_; }

  // Connects to the tablet's reply port. An attempt that fails as ConnectErrorIsRetried
  // says is retried (500 ms apart) up to `connect_attempts` attempts in all; any other
  // error gives up at once. Each failure is logged with `op_name` and the error's number
  // as the central-server side numbers socket errors (10060 timed out, 10061 refused,
  // 10065 host unreachable). Returns a non-blocking socket, or an invalid one.
  Socket ConnectBack(uint32_t ip, std::string_view op_name) const;

  // Waits until the tablet has taken every byte sent so far (bounded as a send is), then
  // collects exactly 6 bytes (or until the tablet closes) within `ack_timeout` and accepts
  // them when the text before the first zero byte is "ready". False on anything else, on
  // timeout (logged) or on stop.
  bool WaitReady(const Socket& s) const;

  // The short text answer; true when every frame went out and was acknowledged.
  bool SendTextReply(const Socket& s, std::string_view header, std::string_view text) const;
  // The long text answer; `utf8` is cut at a whole character to 3999 bytes.
  bool SendLongTextReply(const Socket& s, std::string_view header, std::string_view utf8) const;

  struct FilesResult {
    int files = 0;           // files sent and acknowledged completely
    int64_t bytes = 0;       // every byte of every file data frame, size header included
    int64_t data_bytes = 0;  // the files' own bytes alone
    bool complete = false;   // the end frame went out: the tablet has the whole reply
  };
  // Waits for the server-started flag, then sends every file matching `mask` (relative to
  // the program folder, "XMLs\*.bin"; the last part may hold "*" and "?" and matches
  // without regard to case; names beginning with "." and anything but a regular file are
  // skipped, a symbolic link logged once; files go in name order). File headers are
  // `prefix` + name when `app_version` is exactly "2", otherwise `prefix` + count + ";" +
  // position + ";" + name. Stops at the first missing acknowledgement, and at a file that
  // can no longer be read or a folder that cannot be listed (logged; no end frame, so the
  // tablet sees an incomplete reply, never an empty one). A mask naming a missing folder or
  // a place outside the program folder sends the header and the end frame only.
  FilesResult SendFiles(const Socket& s, std::string_view header, std::string_view mask,
                        std::string_view app_version, std::string_view prefix) const;

  // The courses of the three answers above, to run here (RunCourse) or in the reply loop
  // (Hand). `complete` is set once the end frame went out; `result` counts as SendFiles'
  // result does. Both must outlive the course.
  ReplyCourse TextCourse(std::string header, std::string text, bool* complete) const;
  ReplyCourse LongTextCourse(std::string header, std::string utf8, bool* complete) const;
  ReplyCourse FilesCourse(std::string header, std::string mask, std::string app_version,
                          std::string prefix, FilesResult* result) const;
  // Runs a course over `s` on this thread, waiting at each step.
  void RunCourse(const Socket& s, ReplyCourse course) const;
  // Runs a course in the reply loop (reply_loop.h): its pauses and waits hold no thread.
  void Hand(ReplyLoop::Reply reply) const { loop_.Hand(std::move(reply)); }
  // After a stop request: waits until every reply in the loop has been released.
  void JoinLoop() const { loop_.Join(); }
  // Replies handed to the loop and not yet released.
  size_t loop_size() const { return loop_.size(); }

 private:
  // What the reply loop's steps share with this channel's.
  friend class ReplyLoop;
  const StopSignal& stop() const { return stop_; }
  Log& log() const { return log_; }
  void LogSendTimeout(const Socket& s) const;
  void LogReadyTimeout(const Socket& s, bool taken) const;
  void CountPushed(size_t bytes) const {
    if (metrics_) metrics_->AddBytesPushed(bytes);
  }

  // `more_follows`: the next Send continues the same frame (see SendOptions).
  bool Send(const Socket& s, std::string_view bytes, bool more_follows = false) const;
  bool Pause(std::chrono::milliseconds d) const { return stop_.SleepFor(d); }

  const ReplyOptions options_;
  Log& log_;
  const ServerState& state_;
  const WorkingFolders& folders_;
  const StopSignal& stop_;
  Metrics* const metrics_;
  mutable ReplyLoop loop_{*this};
  // Links met among the files to push, each logged once; thread-safe itself.
  mutable ReportedOnce skipped_links_;
};

}  // namespace dinerva

#endif  // DINERVA_TABLET_REPLY_CHANNEL_H_

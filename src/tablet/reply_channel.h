// The reply channel: the TCP connection the server opens back to a tablet to answer one
// operation, and the three ways of answering over it (a short text, a long text, a set of
// files), each frame acknowledged by the tablet with "ready" (frames in reply_frames.h).
//
// A complete text reply is: header, ack, text, ack, end. A complete file reply is: header,
// ack, then per file a file header, ack, the file data, ack; then end.
//
// Every wait is bounded: a connect attempt and each acknowledgement or send wait at most
// `ack_timeout`; when it runs out the reply is given up (logged) and the caller closes the
// connection. A stop request ends every wait and pause at once.
//
// Thread-safe: one ReplyChannel serves every reply thread; each call works only on the
// socket it is given.
#ifndef DINERVA_TABLET_REPLY_CHANNEL_H_
#define DINERVA_TABLET_REPLY_CHANNEL_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/socket.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/server_state.h"
#include "core/working_folders.h"
#include "tablet/stop_signal.h"

namespace dinerva {

// The fixed pauses that pace a tablet. Tests and the load driver may shorten them.
struct ReplyPacing {
  std::chrono::milliseconds after_short_text{200};  // text reply: after header and text
  std::chrono::milliseconds before_file_ack{100};   // after a file header
  std::chrono::milliseconds after_file{500};        // after a file's data
  std::chrono::milliseconds after_end{200};         // after the end frame
  std::chrono::milliseconds connect_retry{500};     // between connect attempts

  static ReplyPacing None() {
    const std::chrono::milliseconds zero{0};
    ReplyPacing p;
    p.after_short_text = p.before_file_ack = p.after_file = p.after_end = p.connect_retry = zero;
    return p;
  }
};

struct ReplyOptions {
  uint16_t port = 4242;  // the tablets' reply port
  std::chrono::milliseconds ack_timeout{30000};
  int connect_attempts = 10;  // attempts when connecting times out
  ReplyPacing pacing;
};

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

  // Connects to the tablet's reply port. A timed-out attempt is retried (500 ms apart) up
  // to `connect_attempts` times; any other error gives up at once. Each failure is logged
  // with `op_name`. Returns a non-blocking socket, or an invalid one.
  Socket ConnectBack(uint32_t ip, std::string_view op_name) const;

  // Collects exactly 6 bytes (or until the tablet closes) and accepts them when the text
  // before the first zero byte is "ready". False on anything else, on timeout (logged) or
  // on stop.
  bool WaitReady(const Socket& s) const;

  // The short text answer; true when every frame went out and was acknowledged.
  bool SendTextReply(const Socket& s, std::string_view header, std::string_view text) const;
  // The long text answer; `utf8` is cut at a whole character to 3999 bytes.
  bool SendLongTextReply(const Socket& s, std::string_view header, std::string_view utf8) const;

  struct FilesResult {
    int files = 0;      // files sent and acknowledged completely
    int64_t bytes = 0;  // every byte of every file data frame, size header included
  };
  // Waits for the server-started flag, then sends every file matching `mask` (relative to
  // the program folder, "XMLs\*.bin"; the last part may hold "*" and "?" and matches
  // without regard to case; names beginning with "." and folders are skipped; files go in
  // name order). File headers are `prefix` + name when `app_version` is exactly "2",
  // otherwise `prefix` + count + ";" + position + ";" + name. Stops at the first missing
  // acknowledgement, and at a file that can no longer be read (logged; no end frame, so
  // the tablet sees an incomplete reply). A mask naming a place outside the program folder
  // sends the header and the end frame only.
  FilesResult SendFiles(const Socket& s, std::string_view header, std::string_view mask,
                        std::string_view app_version, std::string_view prefix) const;

 private:
  bool Send(const Socket& s, std::string_view bytes) const;
  bool Pause(std::chrono::milliseconds d) const { return stop_.SleepFor(d); }

  const ReplyOptions options_;
  Log& log_;
  const ServerState& state_;
  const WorkingFolders& folders_;
  const StopSignal& stop_;
  Metrics* const metrics_;
};

}  // namespace dinerva

#endif  // DINERVA_TABLET_REPLY_CHANNEL_H_

/*
 * Serves one request per loopback connection as the older message server would. A greeting goes
 * out first: at accept, or after the configured delay on the connection's own thread. A
 * length-prefixed request is then read, checked and recorded. An answer payload is built from the
 * configured replies, the demo waiters or the table counter, framed by BuildDornAnswer, altered by
 * the mode and sent. A malformed request gets no message and lands in errors_. mu_ guards the
 * request list, the error list and next_visit_, which all connection threads share.
 */
#include "dornsim/dorn_sim.h"

#include <cstdio>
#include <thread>

#include "common/codepage.h"
#include "common/strings.h"
#include "velk6/dorn_message.h"

namespace dinerva::dornsim {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::vector<DornWaiter> DemoWaiters() {
  return {
      {"1111", "9001", "Анна Смирнова", "Зал 1", "Images\\anna.jpg"},
      {"2222", "9002", "Игорь Петров", "Веранда", ""},
  };
}

// Each line ends with a line feed and the payload with a carriage return: {"1", "x"} gives
// "1\nx\n\r".
std::string Lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s + "\r";
}

// Sleeps in slices of at most 5 ms so a Stop() during the wait is seen quickly, returning false if
// it is. The extra millisecond keeps the last slice from truncating to zero: with 0.7 ms left,
// duration_cast gives 0 and the slice becomes 1 ms.
bool SleepUnless(const LoopbackServer& server, milliseconds d) {
  const auto until = steady_clock::now() + d;
  while (steady_clock::now() < until) {
    if (server.stopping()) return false;
    std::this_thread::sleep_for(std::min<milliseconds>(
        milliseconds(5),
        std::chrono::duration_cast<milliseconds>(until - steady_clock::now()) + milliseconds(1)));
  }
  return true;
}

}  // namespace

// With a nonzero greeting_delay the accept hook sends nothing, and Serve greets after sleeping.
// The sleep then holds up only that connection's thread, not the accepting thread.
DornSim::DornSim(DornSimOptions options)
    : options_(std::move(options)),
      waiters_(DemoWaiters()),
      server_(
          options_.address, options_.port, [this](Socket& s) { Serve(s); },
          [this](Socket& s) {
            // An immediate greeting goes out on accept: the client allows it only 50 ms.
            if (options_.greeting_delay.count() == 0) {
              (void)SendAll(s, options_.greeting, milliseconds(1000));
            }
          }) {}

std::vector<DornSimRequest> DornSim::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> DornSim::errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

void DornSim::Fail(const std::string& what) {
  std::fprintf(stderr, "dinerva-dornsim: unexpected request: %s\n", what.c_str());
  std::lock_guard lock(mu_);
  errors_.push_back(what);
}

// Reads the 4-byte length field first, then grows want to that length, so the length counts the
// whole message including the field itself. Each receive asks only for the bytes still missing, so
// nothing beyond the message is consumed.
bool DornSim::ReadRequest(const Socket& s, DornSimRequest* r, std::string* error) {
  std::string& b = r->bytes;
  char chunk[65536];
  size_t want = 4;
  while (b.size() < want) {
    size_t got = 0;
    const IoStatus st =
        RecvSome(s, chunk, std::min(sizeof chunk, want - b.size()), options_.read_timeout, &got);
    if (st != IoStatus::kOk || server_.stopping()) {
      *error = b.empty() ? "" : "request incomplete";
      return false;
    }
    b.append(chunk, got);
    if (want == 4 && b.size() >= 4) {
      const uint32_t length = DornLength(b);
      // The lower bound keeps the header fields read below within the received bytes. The upper
      // bound is the client's request buffer.
      if (length < kDornHeaderSize || length > kDornRequestBufferSize) {
        *error = "length field " + std::to_string(length) + " outside 26 to 349026";
        return false;
      }
      want = length;
    }
  }
  if (static_cast<unsigned char>(b[8]) != kDornRequestMark || b[9] != 0 ||
      b.substr(4, 4) != std::string(4, '\0')) {
    *error = "header bytes 4 to 9 are not 0, 0, 0, 0, 104, 0";
    return false;
  }
  r->command = DornCommand(b);
  r->param = DornParam(b);
  r->payload = b.substr(kDornHeaderSize);
  static const char* const kCommands[] = {"BINLD", "REGIOS", "CRORD", "SVORD", "SNDMSG"};
  for (const char* c : kCommands) {
    if (r->command == c) return true;
  }
  *error = "unknown command " + r->command;
  return false;
}

std::string DornSim::Answer(const DornSimRequest& r) {
  // The text runs up to the first zero byte, or is the whole payload if there is none.
  const std::string text = r.payload.substr(0, r.payload.find('\0'));
  // A configured reply overrides the restaurant for its command, whatever that command is.
  if (auto it = options_.replies.find(r.command); it != options_.replies.end()) return it->second;
  if (r.command == "BINLD") return Lines({"OK"});
  if (r.command == "REGIOS") {
    // "6" + code + zero + 2.
    const std::string code = text.empty() ? "" : text.substr(1);
    for (const DornWaiter& w : waiters_) {
      if (w.code == code) {
        return Lines({"1", w.id, Utf8ToCp866(w.name), Utf8ToCp866(w.info), Utf8ToCp866(w.image)});
      }
    }
    return Lines({"0"});
  }
  if (r.command == "CRORD") {
    // Only the part before the first ';' is the table. "12;..." gives "0", 6001, 7001, "Table 12"
    // on the first order, and 6002, 7002 on the next. "31" or "abc" gives "1", "no such table".
    const std::string table = text.substr(0, text.find(';'));
    const auto number = ParseInt(table);
    if (!number || *number < 1 || *number > 30) return Lines({"1", "no such table"});
    std::lock_guard lock(mu_);
    const int visit = next_visit_++;
    return Lines({"0", std::to_string(visit), std::to_string(visit + 1000), "Table " + table});
  }
  if (r.command == "SVORD") {
    return Lines({options_.save_error.empty() ? "0" : options_.save_error});
  }
  return Lines({"0"});  // SNDMSG
}

void DornSim::Serve(Socket& s) {
  if (options_.greeting_delay.count() > 0) {
    if (!SleepUnless(server_, options_.greeting_delay)) return;
    if (SendAll(s, options_.greeting, milliseconds(5000)) != IoStatus::kOk) return;
  }
  DornSimRequest r;
  std::string error;
  if (!ReadRequest(s, &r, &error)) {
    if (!error.empty()) Fail(error);
    return;
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
  }
  if (options_.print) {
    std::printf("dinerva-dornsim: %s %s %s\n", r.command.c_str(), r.param.c_str(),
                r.payload.substr(0, r.payload.find('\0')).c_str());
    std::fflush(stdout);
  }
  // Answer runs in every mode, so CRORD advances the visit counter even when overlong mode
  // replaces the reply.
  std::string answer = BuildDornAnswer(r.command, Answer(r));
  switch (options_.mode) {
    case DornSimMode::kNormal:
      break;
    case DornSimMode::kOverlong:
      answer = BuildDornAnswer(r.command, Lines({"0", std::string(40000, 'x')}));
      break;
    case DornSimMode::kHugeLength:
      // Only the 4-byte length field is overwritten; the short body stays, so the field claims far
      // more than is sent.
      answer[0] = '\x40';
      answer[1] = '\x42';
      answer[2] = '\x0F';
      answer[3] = '\0';
      break;
    case DornSimMode::kSilent: {
      char c;
      size_t got = 0;
      // Timeouts only loop. The loop ends on the peer closing, a receive error or a server stop,
      // and returning closes the socket without an answer.
      while (!server_.stopping()) {
        const IoStatus st = RecvSome(s, &c, 1, milliseconds(100), &got);
        if (st == IoStatus::kClosed || st == IoStatus::kError) break;
      }
      return;
    }
  }
  // Serve returns after this single answer, which closes the connection.
  SendAll(s, answer, milliseconds(5000));
}

}  // namespace dinerva::dornsim

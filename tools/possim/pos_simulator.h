// A scripted stand-in for the central POS server on loopback: the server side of the XML
// interface's wire protocol (both handshakes, both cipher arrangements, compression on
// and off, the request header and number), answering each decoded request document
// through a handler, recording every request, and misbehaving on request.
//
// Threads: Start() runs one accept thread; each accepted connection gets a thread of its
// own. All of them wait in slices of at most 100 ms and check the stop flag, so Stop()
// (also run by the destructor) ends and joins every one of them within a bounded time.
// The public members may be called from any thread; the script and the record are
// guarded by mu_.
#ifndef DINERVA_TOOLS_POSSIM_POS_SIMULATOR_H_
#define DINERVA_TOOLS_POSSIM_POS_SIMULATOR_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/socket.h"

namespace dinerva {

// How the simulator answers the client's handshake.
enum class SimHandshake {
  kExtended,        // answers each client magic in kind
  kLegacyOnly,      // answers the legacy magic to both client magics
  kRefuseExtended,  // closes the connection on the extended magic
};

// One-shot misbehaviours, used in the order injected.
enum class SimFault {
  kWrongMagic,          // handshake: an unknown server magic
  kShortHandshakeInfo,  // handshake: extended magic, then 2 bytes and the end
  kSilentHandshake,     // handshake: no answer at all
  kSilentReply,         // reply: nothing is sent
  kCloseMidReply,       // reply: half of the payload, then the end
  kNegativeLength,      // reply: length -5
  kHugeLength,          // reply: announces 2 GB, sends 1000 bytes, then the end
  kCorruptBody,         // reply: the compressed body cut short by two bytes
};

struct SimRequest {
  uint32_t flags = 0;  // the connection's flags
  uint32_t seed = 0;
  std::string header_name;  // level > 0 only
  uint8_t header_type = 0;
  uint32_t request_number = 0;  // as the client sent it
  std::string text;             // the decoded request document
};

struct SimOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;          // 0: any free port
  std::string password;       // the transport key
  int io_timeout_ms = 30000;  // bound of every wait for the client
  size_t max_request = 64u << 20;
};

class PosSimulator {
 public:
  // Answers one decoded request document with a reply document.
  using Handler = std::function<std::string(const std::string& request)>;

  PosSimulator(SimOptions options, Handler handler);
  ~PosSimulator();
  PosSimulator(const PosSimulator&) = delete;
  PosSimulator& operator=(const PosSimulator&) = delete;

  // Binds and starts serving. False with the error text when the address cannot be bound.
  bool Start(std::string* error);
  void Stop();
  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;

  void SetHandshake(SimHandshake h);
  // Flags to answer in the extended handshake instead of the proposed ones.
  void SetAnsweredFlags(std::optional<uint32_t> flags);
  void InjectFault(SimFault fault);
  // From now on every reply goes out one byte every `pause` (a POS that trickles: each
  // byte comes well within any wait for the next one, the whole reply takes ages); zero
  // sends replies whole again, also the rest of one in the middle. Stop() still ends a
  // trickling reply within one slice.
  void SetTrickle(std::chrono::milliseconds pause);
  // Replaces the answer to every request whose Velk7CMD has CMD = `command`.
  void SetCommandReply(const std::string& command, const std::string& reply);
  // The same with a Velk7QueryResult carrying Status, ErrorText and Velk7ErrorN (each
  // attribute only when given).
  void SetCommandError(const std::string& command, const std::string& status,
                       std::optional<std::string> error_text, std::optional<int> error_number);
  void ClearCommandReplies();

  std::vector<SimRequest> Requests() const;
  void ClearRequests();
  int connections() const { return connections_.load(); }
  int handshakes() const { return handshakes_.load(); }

  // The CMD attribute of the request's Velk7CMD element, or "" (a plain text search).
  static std::string CommandOf(const std::string& request);

 private:
  struct Conn {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void AcceptLoop();
  void Serve(Socket socket);
  bool Handshake(Socket& s, uint32_t* flags, uint32_t* seed);
  // Receives exactly n bytes in slices, watching the stop flag; false on end, error,
  // time-out or stop.
  bool Recv(Socket& s, void* p, size_t n);
  // Sends a reply's bytes: whole, or trickled as SetTrickle asks. False on error, time-out
  // or stop.
  bool SendReply(const Socket& s, std::string_view bytes);
  std::optional<SimFault> TakeFault(bool handshake);
  std::string Answer(const std::string& request);
  void ReapFinished();

  // Constant after construction.
  const SimOptions options_;
  const Handler handler_;

  std::atomic<bool> stop_{false};  // set once by Stop; read by every thread
  std::atomic<uint16_t> port_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> handshakes_{0};
  std::atomic<uint32_t> next_seed_{0x1234567};
  std::atomic<uint32_t> next_number_{1};
  std::atomic<int64_t> trickle_ms_{0};  // a plain setting; nothing else is published with it
  Socket listener_;                     // owned by the accept thread once started
  std::thread accept_thread_;

  mutable std::mutex mu_;
  SimHandshake handshake_ = SimHandshake::kExtended;    // guarded by mu_
  std::optional<uint32_t> answered_flags_;              // guarded by mu_
  std::deque<SimFault> faults_;                         // guarded by mu_
  std::map<std::string, std::string> command_replies_;  // guarded by mu_
  std::vector<SimRequest> requests_;                    // guarded by mu_
  std::list<Conn> conns_;                               // guarded by mu_
};

}  // namespace dinerva

#endif  // DINERVA_TOOLS_POSSIM_POS_SIMULATOR_H_

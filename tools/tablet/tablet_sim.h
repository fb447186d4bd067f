// A scripted stand-in for a waiter's tablet, for tests, the demo and the load driver.
//
// It opens the command connection and checks the greeting, sends command texts, and runs
// a reply listener on its own loopback address and reply port that accepts the server's
// connect-backs, decodes the frames of each reply, acknowledges them (or withholds or
// corrupts the acknowledgements on request) and queues what it received.
//
// Every wait has a timeout. Threads: the reply listener thread and one thread per reply
// connection, all joined by Stop() (also run by the destructor). Public methods may be
// called from any one thread.
#ifndef TABLET_TABLET_SIM_H_
#define TABLET_TABLET_SIM_H_

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/socket.h"
#include "services/image_bundle.h"
#include "tablet/thread_set.h"

namespace dinerva::tabletsim {

enum class AckMode {
  kNormal,    // "ready" and a zero byte after every frame
  kWithhold,  // never acknowledge
  kCorrupt,   // "reaxy" and a zero byte instead
};

struct ReceivedFile {
  std::string header;  // the file header as sent ("xml:settings.xml")
  std::string name;    // the file name taken from it
  std::string bytes;
};

struct Reply {
  std::string header;
  std::string text;  // the text of a text reply
  std::vector<ReceivedFile> files;
  bool complete = false;                              // the end frame arrived
  std::string error;                                  // why it is incomplete
  std::chrono::steady_clock::time_point connected;    // the server's connect-back
  std::chrono::steady_clock::time_point first_frame;  // the header frame, as read
  // When the header frame's first byte reached this tablet's socket (the kernel's receive
  // time stamp), before any scheduling of the simulator's own threads; the epoch when the
  // system gave none.
  std::chrono::system_clock::time_point first_frame_arrived;
};

struct TabletOptions {
  uint32_t address = LoopbackAddress(2);  // where the reply listener listens
  uint16_t reply_port = 4242;
  AckMode ack = AckMode::kNormal;
  std::chrono::milliseconds timeout{15000};  // each wait for a frame
  // A slow tablet: reads at most this many bytes a second (0: as fast as they come), with
  // a receive buffer of `receive_buffer` bytes (0: the system's), so that the server sees
  // the pace in its own unsent count.
  int64_t read_rate = 0;
  int receive_buffer = 0;
  // A tablet that stops reading after this many bytes of file data on a connection (-1:
  // never) and keeps the connection open until the server closes it.
  int64_t stall_after = -1;
  // Headers followed by a long text, and by a short text; any other header is a file reply.
  std::set<std::string> long_text_headers = {"Login"};
  std::set<std::string> text_headers = {"Message", "OrderCreated", "SaveOrder", "CardInfo"};
  // Reply-connection threads started with the listener and kept while the simulator runs,
  // so that a load driver's burst does not pay for creating them on the cores it measures.
  size_t warm_reply_threads = 0;
};

class TabletSim {
 public:
  explicit TabletSim(TabletOptions options)
      : options_(std::move(options)),
        servers_(std::chrono::seconds(10), options_.warm_reply_threads) {}
  ~TabletSim();
  TabletSim(const TabletSim&) = delete;
  TabletSim& operator=(const TabletSim&) = delete;

  // Binds the reply listener. False with *error when the address or port is taken.
  bool StartReplyListener(std::string* error);
  // Opens the command connection from the tablet's own address and reads the greeting;
  // false with *error unless it is exactly "Connected" and a zero byte.
  bool Connect(uint32_t server, uint16_t port, std::string* error);
  // Sends one command text in one piece; false when the connection failed.
  bool Send(std::string_view command);
  // Sends raw bytes on the command connection.
  bool SendRaw(std::string_view bytes);
  void CloseCommandConnection();

  // The next finished reply (complete or not), or nullopt after `timeout`.
  std::optional<Reply> WaitReply(std::chrono::milliseconds timeout);
  // The bound reply port (the chosen one when the options asked for port 0).
  uint16_t reply_port() const { return reply_port_; }
  // CPU time the reply connections' threads have spent so far, for load figures.
  std::chrono::nanoseconds reply_cpu() const {
    return std::chrono::nanoseconds(reply_cpu_ns_.load());
  }
  // Connect-backs accepted so far (also those still running).
  int connections() const { return connections_.load(); }

  void Stop();
  // Asks the threads to end without waiting (Stop() then joins them): many simulators
  // stop in parallel.
  void RequestStop();

  // The file name in a file header: "bin:menuitems.bin" and "bin:7;1;menuitems.bin" both
  // give "menuitems.bin".
  static std::string FileNameOfHeader(std::string_view header);
  // The kernel's receive time stamp (SO_TIMESTAMPNS) carried by a message received with
  // room for control data; the epoch when it carries none.
  static std::chrono::system_clock::time_point ReceiveTimeOf(msghdr& m);
  // The pictures of a picture reply: every entry of its ".img" files, in arrival order.
  // nullopt when one of them is not a whole bundle.
  static std::optional<std::vector<BundleEntry>> UnpackPictures(const Reply& reply);

 private:
  void AcceptLoop();
  void Serve(Socket s);
  // The kernel's receive time of the next unread byte (waits for it; the epoch when none).
  std::chrono::system_clock::time_point ArrivalOfNextByte(const Socket& s) const;
  // Reads until `buf` holds `n` bytes, at the configured pace. *file_bytes (optional) counts
  // the bytes of file data read on the connection, for `stall_after`.
  bool ReadExactly(const Socket& s, std::string& buf, size_t n, std::string* error,
                   int64_t* file_bytes = nullptr);
  std::optional<std::string> ReadShort(const Socket& s, std::string& buf, std::string* error);
  std::optional<std::string> ReadLong(const Socket& s, std::string& buf, std::string* error);
  bool Acknowledge(const Socket& s);

  const TabletOptions options_;
  Socket command_;   // owned by the caller's thread
  Socket listener_;  // owned by the accept thread once started
  // Wakes the accept thread's wait at once on a stop request, so that the wait itself can be
  // long: a thousand idle simulators then cost no thousand wake-ups every tenth of a second.
  // An eventfd, constant from StartReplyListener on (-1 before).
  int wake_fd_ = -1;
  std::thread accept_thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int64_t> reply_cpu_ns_{0};
  uint16_t reply_port_ = 0;  // constant after StartReplyListener

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Reply> replies_;  // guarded by mu_
  ThreadSet servers_;          // one task per reply connection
};

}  // namespace dinerva::tabletsim

#endif  // TABLET_TABLET_SIM_H_

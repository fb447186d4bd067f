// Many simulated tablets driven by one thread, for load drivers: each tablet has its own
// loopback address, reply listener and command connection, as a TabletSim has, but every
// socket of the crowd is watched by one epoll loop. A thousand tablets then cost the
// machine one thread instead of thousands, so that a load figure measures the server and
// not the scheduling of its simulated clients on the same cores.
//
// The reply connections speak what TabletSim speaks with AckMode::kNormal: the header
// frame, a text (long after the headers of `long_text_headers`, short after those of
// `text_headers`) or files, each frame acknowledged, and the end frame. Replies are
// attributed to a tablet's commands in the order they end, as TabletSim::WaitReply hands
// them out.
//
// Not thread-safe: one thread uses a crowd. Every wait is bounded by the timeout given.
#ifndef TABLET_TABLET_CROWD_H_
#define TABLET_TABLET_CROWD_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/socket.h"
#include "tablet/tablet_sim.h"

namespace dinerva::tabletsim {

// A command of a tablet's script and the number of replies that answer it; the next
// command is sent once they have all ended.
struct CrowdCommand {
  std::string text;
  int replies = 1;
};

// What one command of one tablet got.
struct CrowdOutcome {
  std::chrono::steady_clock::time_point sent;
  std::chrono::system_clock::time_point sent_wall;
  bool was_sent = false;
  std::vector<Reply> replies;  // every reply that ended, whole or not, in that order
  int lost = 0;                // replies not whole, or not ended within the time limit
};

class TabletCrowd {
 public:
  // `addresses`: each tablet's own loopback address. `reply_port` 0 lets the system choose
  // the first listener's port; the others then share it.
  TabletCrowd(std::vector<uint32_t> addresses, uint16_t reply_port);
  ~TabletCrowd();
  TabletCrowd(const TabletCrowd&) = delete;
  TabletCrowd& operator=(const TabletCrowd&) = delete;

  // Binds every tablet's reply listener. False with *error when one cannot be bound.
  bool Listen(std::string* error);
  uint16_t reply_port() const { return reply_port_; }
  // Opens every tablet's command connection from its own address and checks the greeting
  // ("Connected" and a zero byte), each within `timeout`. False with *error at the first
  // that fails.
  bool Connect(uint32_t server, uint16_t port, std::chrono::milliseconds timeout,
               std::string* error);

  // Runs every tablet's script at once: each tablet sends its first command, then each
  // next one when the replies of the one before have ended. Returns, per tablet and
  // command, what arrived when every script has ended or `limit` after the start; replies
  // still missing then are lost.
  std::vector<std::vector<CrowdOutcome>> Run(const std::vector<std::vector<CrowdCommand>>& scripts,
                                             std::chrono::milliseconds limit);

  std::set<std::string> long_text_headers = {"Login"};
  std::set<std::string> text_headers = {"Message", "OrderCreated", "SaveOrder", "CardInfo"};

 private:
  struct Connection;
  struct Progress;
  // Reads what a reply connection has; true when the connection has ended.
  bool ReadReply(Connection& c);
  // Takes whole frames off the connection's input, acknowledging each; true when the reply
  // has ended (whole or not).
  bool ParseFrames(Connection& c);
  // A reply that ended: it goes to its tablet's current command; a command whose replies
  // have all ended lets the next one go.
  void Ended(Connection& c, std::vector<Progress>& progress,
             const std::vector<std::vector<CrowdCommand>>& scripts);
  // Sends the tablet's next command, and the ones after it while a command fails to go out
  // or awaits no reply.
  void SendNext(size_t tablet, std::vector<Progress>& progress,
                const std::vector<std::vector<CrowdCommand>>& scripts);

  std::vector<uint32_t> addresses_;
  uint16_t reply_port_;
  std::vector<Socket> listeners_;
  std::vector<Socket> commands_;
  int epoll_fd_ = -1;
};

}  // namespace dinerva::tabletsim

#endif  // TABLET_TABLET_CROWD_H_

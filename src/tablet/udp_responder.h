// The discovery responder: a UDP socket on the discovery port that answers any datagram
// of at least one byte with the two bytes 06 00, sent back to the sender, so that a tablet
// finds the server by the answer's source address. An empty datagram gets no answer, nor
// does one from an address outside `allowed` (TabletNetworks).
//
// Design: Start() binds on the calling thread and starts one thread that waits for
// datagrams in 500 ms slices and pauses 100 ms after each wait; Stop() sets its flag and
// joins it.
#ifndef DINERVA_TABLET_UDP_RESPONDER_H_
#define DINERVA_TABLET_UDP_RESPONDER_H_

#include <atomic>
#include <cstdint>
#include <thread>

#include "common/network_list.h"
#include "common/socket.h"
#include "core/log.h"

namespace dinerva {

class UdpResponder {
 public:
  explicit UdpResponder(Log& log) : log_(log) {}
  ~UdpResponder() { Stop(); }
  UdpResponder(const UdpResponder&) = delete;
  UdpResponder& operator=(const UdpResponder&) = delete;

  // Binds `address`:`port` (port 0: any free one) and starts answering. On a bind failure
  // logs "TConnectionUDPInfoThread.Execute: ERR: Error bind." and returns false.
  bool Start(uint32_t address, int port, NetworkList allowed = {});
  void Stop();
  uint16_t port() const { return port_; }

 private:
  void Run();

  Log& log_;
  Socket socket_;                  // owned by the responder thread once started
  uint16_t port_ = 0;              // constant after Start
  NetworkList allowed_;            // constant after Start
  std::atomic<bool> stop_{false};  // the only thing the threads share
  std::thread thread_;
};

}  // namespace dinerva

#endif  // DINERVA_TABLET_UDP_RESPONDER_H_

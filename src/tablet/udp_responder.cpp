/*
 * Binds the discovery socket on the caller's thread and answers from one background thread, which
 * owns the socket from then on. Run waits in 500 ms poll slices and replies 06 00 to each
 * non-empty datagram from an allowed sender. It then pauses twice for 50 ms, checking stop_ each
 * time. Stop sets stop_ and joins, and the thread closes the socket itself.
 */
#include "tablet/udp_responder.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <exception>

namespace dinerva {

bool UdpResponder::Start(uint32_t address, int port, NetworkList allowed) {
  allowed_ = std::move(allowed);
  if (port == -1) log_.WriteLog("CONNECTION_UDP_PORT is null");
  // Reset so that the responder can be started again after Stop.
  stop_.store(false);
  int err = 0;
  socket_ = UdpBind(address, static_cast<uint16_t>(port), &err);
  if (!socket_.valid()) {
    // In-use, denied or unavailable addresses log the bind text; any other failure logs the
    // invalid-socket text.
    log_.WriteLog(err == EADDRINUSE || err == EACCES || err == EADDRNOTAVAIL
                      ? "TConnectionUDPInfoThread.Execute: ERR: Error bind."
                      : "TConnectionUDPInfoThread.Execute: ERR: Invalid socket.");
    return false;
  }
  // Read back from the socket, so a request for port 0 reports the port actually chosen.
  port_ = LocalPort(socket_);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::exception& e) {
    log_.WriteLog(std::string("StartThreads Error: ") + e.what());
    // Closed so that a failed start does not keep the port bound.
    socket_.Close();
    return false;
  }
  return true;
}

void UdpResponder::Stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void UdpResponder::Run() {
  static const char kAnswer[2] = {0x06, 0x00};
  char buf[251];
  while (!stop_.load()) {
    pollfd p{socket_.fd(), POLLIN, 0};
    // The 500 ms timeout bounds how long a stop request goes unseen.
    if (::poll(&p, 1, 500) > 0) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      // MSG_DONTWAIT keeps the thread from blocking if the datagram is gone by now; a longer
      // datagram is cut to the buffer, and only n > 0 matters.
      ssize_t n = ::recvfrom(socket_.fd(), buf, sizeof buf, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0 && allowed_.Allows(from.sin_addr.s_addr)) {
        ::sendto(socket_.fd(), kAnswer, sizeof kAnswer, MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&from), len);
      }
    }
    // The 100 ms pause is split into 50 ms steps so that a stop request ends it early.
    for (int i = 0; i < 2 && !stop_.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  socket_.Close();
}

}  // namespace dinerva

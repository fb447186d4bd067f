// The listening half shared by the scripted peers (card server, message server): a TCP
// listener on a loopback address that hands every accepted connection to a handler on a
// thread of its own.
//
// Threads: Start() runs one accept thread; each connection runs on a thread of a
// ThreadSet. The accept thread waits in slices of 100 ms and checks the stop flag; the
// handlers must bound their own waits and look at stopping(). Stop() (also run by the
// destructor) ends and joins them all.
#ifndef DINERVA_TOOLS_LOOPBACK_LOOPBACK_SERVER_H_
#define DINERVA_TOOLS_LOOPBACK_LOOPBACK_SERVER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "common/socket.h"
#include "tablet/thread_set.h"

namespace dinerva {

class LoopbackServer {
 public:
  using Handler = std::function<void(Socket&)>;
  // `address` must lie in 127.0.0.0/8; `port` 0 picks a free one.
  // `on_accept`, when given, runs on the accepting thread before the connection's own
  // thread starts: for what a peer must see at once, however many connect together.
  LoopbackServer(uint32_t address, uint16_t port, Handler handler, Handler on_accept = nullptr)
      : address_(address),
        port_(port),
        handler_(std::move(handler)),
        on_accept_(std::move(on_accept)) {}
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // False with *error when the address is not loopback or cannot be bound.
  bool Start(std::string* error);
  void Stop();
  bool stopping() const { return stop_.load(); }
  uint16_t port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void AcceptLoop();

  const uint32_t address_;
  uint16_t port_;  // the bound port once started
  const Handler handler_;
  const Handler on_accept_;
  Socket listener_;  // owned by the accept thread once started
  std::thread accept_thread_;
  // Set once by Stop(); every thread only reads it.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  ThreadSet connection_threads_{std::chrono::seconds(1)};
};

// "127.0.0.1:2233" into address and port; false unless a loopback address and a port.
bool ParseLoopbackEndpoint(const std::string& text, uint32_t* address, uint16_t* port);

}  // namespace dinerva

#endif  // DINERVA_TOOLS_LOOPBACK_LOOPBACK_SERVER_H_

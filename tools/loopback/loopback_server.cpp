/*
 * Start refuses non-loopback addresses, binds, records the real port and launches the accept loop.
 * The accept loop gives each connection its own thread in the ThreadSet until Stop sets the flag.
 */
#include "loopback/loopback_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "common/strings.h"

namespace dinerva {
namespace {
bool IsLoopback(uint32_t address) { return (ntohl(address) >> 24) == 127; }
}  // namespace

bool LoopbackServer::Start(std::string* error) {
  if (!IsLoopback(address_)) {
    *error = "not a loopback address: " + DottedAddress(address_);
    return false;
  }
  int err = 0;
  const char* step = "";
  listener_ = TcpListen(address_, port_, SOMAXCONN, &err, &step);
  if (!listener_.valid()) {
    *error = std::string(step) + " " + DottedAddress(address_) + ":" + std::to_string(port_) +
             " failed: errno " + std::to_string(err);
    return false;
  }
  // Written before the accept thread starts, so port() reports the free port chosen for 0.
  port_ = LocalPort(listener_);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void LoopbackServer::Stop() {
  stop_.store(true);
  if (accept_thread_.joinable()) accept_thread_.join();
  // The accept thread is joined first, so no connection thread can be spawned while JoinAll runs.
  connection_threads_.JoinAll();
}

void LoopbackServer::AcceptLoop() {
  while (!stop_.load()) {
    Socket s;
    int err = 0;
    // Any result other than kOk, including the 100 ms timeout, loops back to check the stop flag.
    if (TcpAccept(listener_, std::chrono::milliseconds(100), &s, nullptr, &err) != IoStatus::kOk) {
      continue;
    }
    ++connections_;
    if (on_accept_) on_accept_(s);
    auto owned = std::make_shared<Socket>(std::move(s));
    connection_threads_.Spawn([this, owned] { handler_(*owned); });
  }
  listener_.Close();
}

bool ParseLoopbackEndpoint(const std::string& text, uint32_t* address, uint16_t* port) {
  // The last colon separates the port.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  const auto a = ParseAddress(text.substr(0, colon));
  const auto p = ParseInt(text.substr(colon + 1));
  if (!a || !IsLoopback(*a) || !p || *p < 0 || *p > 65535) return false;
  *address = *a;
  *port = static_cast<uint16_t>(*p);
  return true;
}

}  // namespace dinerva

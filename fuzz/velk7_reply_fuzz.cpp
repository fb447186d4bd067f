// A hostile central server: the input's first byte chooses the proposed flags and the
// key, the rest is everything the server sends after reading the client's handshake
// (its magic, flags, seed, request number, length and payload). The exchange must fail
// or succeed with an error text, never crash, and never keep the connection on failure.
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "common/socket.h"
#include "velk7/stream.h"
#include "velk7/transport.h"

namespace {

using namespace dinerva;

// Serves one connection per input on a loopback port, for the life of the process.
class FakeServer {
 public:
  FakeServer() {
    int err = 0;
    const char* step = nullptr;
    listener_ = TcpListen(LoopbackAddress(1), 0, 64, &err, &step);
    if (!listener_.valid()) std::abort();
    address_ = "127.0.0.1:" + std::to_string(LocalPort(listener_));
    std::thread([this] { Loop(); }).detach();  // lives as long as the fuzzing process
  }
  const std::string& address() const { return address_; }
  void SetData(std::string data) {
    std::lock_guard<std::mutex> lock(mu_);
    data_ = std::move(data);
  }

 private:
  void Loop() {
    const std::chrono::milliseconds wait(1000);
    for (;;) {
      Socket s;
      int err = 0;
      if (TcpAccept(listener_, wait, &s, nullptr, &err) != IoStatus::kOk) continue;
      SetNoDelay(s);
      std::string data;
      {
        std::lock_guard<std::mutex> lock(mu_);
        data = data_;
      }
      uint8_t hello[4];
      if (RecvExact(s, hello, 4, wait, &err) != IoStatus::kOk) continue;
      if (hello[1] == 0xB8) RecvExact(s, hello, 4, wait, &err);
      SendOptions options;
      options.timeout_per_wait = true;
      options.piece = 65536;
      SendAll(s, data, wait, &err, options);
      ::shutdown(s.fd(), SHUT_WR);
      char sink[4096];
      size_t got = 0;
      while (RecvExact(s, sink, sizeof sink, wait, &err, &got) == IoStatus::kOk) {
      }
    }
  }

  Socket listener_;
  std::string address_;
  std::mutex mu_;
  std::string data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FakeServer* server = new FakeServer();
  static Velk7Transport* transport = new Velk7Transport(TransportOptions{
      .reply_timeout_ms = 1000, .handshake_timeout_ms = 1000, .close_timeout_ms = 100});
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const uint32_t flags = (mode & 1) ? 0x00 : (mode & 2) ? 0x42 : 0xC2;
  const bool chain = flags == 0x42;
  transport->SetTransportKey((mode & 4) ? "key" : "");
  server->SetData(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  tHeapMemStream out;
  uint32_t number = 0;
  std::string error;
  try {
    const bool ok = transport->ExchangeRequest(
        flags, 1, server->address(), "", "<Velk7Query/>", number, out, &error, 256,
        chain ? ChainEncode : XorCipher, chain ? ChainDecode : XorCipher);
    if (!ok && (error.empty() || transport->CachedConnectionCount() != 0)) std::abort();
  } catch (const TransportError&) {
  }
  transport->CloseAllConnections();
  return 0;
}

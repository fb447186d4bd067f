// A port for a server a test starts: free a moment ago for TCP on loopback (where every
// test server listens; a port held on every address is not free there either), with its
// UDP neighbour below it free too (the server binds both). It is chosen at random below
// the kernel's range of ephemeral ports, so that no outgoing connection of a test running
// alongside can take it between the choice and the server's bind (a port picked by the
// kernel, bind to port 0, comes from that very range). 0 when none was found.
#ifndef DINERVA_TESTS_FREE_PORT_H_
#define DINERVA_TESTS_FREE_PORT_H_

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace dinerva::testing_util {

inline bool CanBind(int type, int port) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline int FreePort() {
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  const int low = 10000;
  const int high = ephemeral_low - 1;
  if (high - low < 1000) return 0;
  std::random_device seed;
  std::mt19937 gen(seed() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> pick(low + 1, high);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(gen);
    if (CanBind(SOCK_STREAM, port) && CanBind(SOCK_DGRAM, port - 1)) return port;
  }
  return 0;
}

}  // namespace dinerva::testing_util

#endif  // DINERVA_TESTS_FREE_PORT_H_

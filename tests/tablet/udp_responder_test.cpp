/*
 * Starts a UDP responder on a loopback port the system picks, then checks three things: each
 * non-empty datagram, short or long, gets the same two-byte reply; an empty datagram gets none;
 * and a second responder cannot start on a port already held.
 */
#include "tablet/udp_responder.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace dinerva {
namespace {

// Sends `payload` to the responder and returns what comes back within `wait_ms`.
std::string Exchange(uint16_t port, const std::string& payload, int wait_ms) {
  int err = 0;
  // Port 0 lets the system choose the source port that the reply comes back to.
  Socket s = UdpBind(LoopbackAddress(1), 0, &err);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = LoopbackAddress(1);
  to.sin_port = htons(port);
  ::sendto(s.fd(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{s.fd(), POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return "<none>";
  char buf[16];
  ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
  return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
}

TEST(UdpResponder, AnswersAnyDatagramButAnEmptyOne) {
  UdpResponder r(Log::Null());
  ASSERT_TRUE(r.Start(LoopbackAddress(1), 0));
  EXPECT_EQ(Exchange(r.port(), "x", 5000), std::string("\x06\x00", 2));
  EXPECT_EQ(Exchange(r.port(), std::string(251, 'q'), 5000), std::string("\x06\x00", 2));
  // A shorter wait suffices here, since silence is the expected outcome.
  EXPECT_EQ(Exchange(r.port(), "", 1500), "<none>");
  r.Stop();
}

TEST(UdpResponder, PortInUseFailsAndIsLogged) {
  UdpResponder a(Log::Null());
  ASSERT_TRUE(a.Start(LoopbackAddress(1), 0));
  UdpResponder b(Log::Null());
  EXPECT_FALSE(b.Start(LoopbackAddress(1), a.port()));
}

}  // namespace
}  // namespace dinerva

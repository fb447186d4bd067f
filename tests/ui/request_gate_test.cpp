/*
 * Checks two request-head helpers. RequestHeadEnd gives the offset just past the blank line that
 * ends a head, or npos while the head is incomplete. RequestHeaderValue finds a field by
 * case-insensitive name, trims its value and never matches the request line.
 */
#include "ui/request_gate.h"

#include <gtest/gtest.h>

namespace dinerva {
namespace {

TEST(RequestGate, FindsTheEndOfAHeadAndItsFields) {
  struct Case {
    std::string bytes;
    size_t end;
  } ends[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},
      {"GET / HTTP/1.1\nHost: a\n\nbody", 24},
      {"GET / HTTP/1.1\r\nHost: a\r\n", std::string::npos},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", std::string::npos},
      {"", std::string::npos},
  };
  // 27 is 16 bytes of request line with CRLF, plus 9 for the Host line, plus 2 for the blank line;
  // the bare-LF head ends at 24.
  for (const Case& c : ends) EXPECT_EQ(RequestHeadEnd(c.bytes), c.end) << c.bytes;

  const std::string head =
      "POST /x HTTP/1.1\r\ncontent-LENGTH:  12 \r\nAuthorization: Bearer t\r\nX-Empty:\r\n\r\n";
  // The name matches whatever its case, and the value loses its surrounding spaces.
  EXPECT_EQ(RequestHeaderValue(head, "Content-Length"), "12");
  EXPECT_EQ(RequestHeaderValue(head, "authorization"), "Bearer t");
  EXPECT_EQ(RequestHeaderValue(head, "x-empty"), "");
  EXPECT_EQ(RequestHeaderValue(head, "Transfer-Encoding"), std::nullopt);
  // The request line is not a field.
  EXPECT_EQ(RequestHeaderValue("POST /x: HTTP/1.1\r\n\r\n", "POST /x"), std::nullopt);
}

}  // namespace
}  // namespace dinerva

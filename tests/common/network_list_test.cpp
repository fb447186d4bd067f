#include "common/network_list.h"

#include <gtest/gtest.h>

#include "common/socket.h"

namespace dinerva {
namespace {

// Dereferences the parse result unchecked, so every address in the cases must be valid dotted
// text.
uint32_t Ip(const char* dotted) { return *ParseAddress(dotted); }

TEST(NetworkList, AllowsTheListedNetworksOnly) {
  struct Case {
    const char* text;
    std::vector<const char*> allowed, refused;
    size_t errors;
    const char* described;
  } cases[] = {
      {"", {"10.1.2.3", "192.168.0.1"}, {}, 0, "any"},
      {" , ", {"10.1.2.3"}, {}, 0, "any"},
      {"10.1.0.0/24, 10.1.5.17/32",
       {"10.1.0.0", "10.1.0.255", "10.1.5.17"},
       {"10.1.1.0", "10.1.5.16", "10.1.5.18", "127.0.0.1"},
       0,
       "10.1.0.0/24, 10.1.5.17/32"},
      {"127.0.0.2", {"127.0.0.2"}, {"127.0.0.3"}, 0, "127.0.0.2/32"},
      {"10.1.0.9/16", {"10.1.200.1"}, {"10.2.0.1"}, 0, "10.1.0.0/16"},
      {"0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {}, 0, "0.0.0.0/0"},
      // A wrong entry is left out and named; the others stay.
      {"10.1.0.0/33, 10.2.0.0/16", {"10.2.3.4"}, {"10.1.0.1"}, 1, "10.2.0.0/16"},
      // Nothing usable: nobody, never everybody.
      {"10.1.0.0/24x", {}, {"10.1.0.1", "127.0.0.1"}, 1, "none"},
      {"tablets, 10.1/8, 1.2.3.4/-1, 1.2.3.4/", {}, {"10.1.0.1"}, 4, "none"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> errors;
    const NetworkList list = NetworkList::Parse(c.text, &errors);
    EXPECT_EQ(errors.size(), c.errors) << c.text;
    EXPECT_EQ(list.Describe(), c.described) << c.text;
    for (const char* a : c.allowed) EXPECT_TRUE(list.Allows(Ip(a))) << c.text << " " << a;
    for (const char* a : c.refused) EXPECT_FALSE(list.Allows(Ip(a))) << c.text << " " << a;
  }
}

}  // namespace
}  // namespace dinerva

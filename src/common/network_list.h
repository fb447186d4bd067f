// A list of IPv4 networks in CIDR notation ("10.1.0.0/24, 10.1.5.17/32"; an address
// without a prefix length is the one address), for deciding which peers may talk to the
// server. An empty list allows every address.
//
// Threads: constant after Parse; any thread may ask.
#ifndef DINERVA_COMMON_NETWORK_LIST_H_
#define DINERVA_COMMON_NETWORK_LIST_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dinerva {

class NetworkList {
 public:
  // Every address allowed.
  NetworkList() = default;

  // Parses a comma-separated list (blanks around entries are ignored, empty entries
  // skipped). An entry that is not "a.b.c.d" or "a.b.c.d/n" with n from 0 to 32 is left
  // out and named in *errors (one line each). A list whose every entry was wrong allows
  // no address at all: a mistyped list never opens the server to everyone.
  static NetworkList Parse(std::string_view text, std::vector<std::string>* errors);

  // Whether `ip` (network byte order) is in one of the networks, or the list is empty.
  bool Allows(uint32_t ip) const;
  bool allows_all() const { return !closed_ && networks_.empty(); }
  // The list as given, normalised: "10.1.0.0/24, 10.1.5.17/32" ("any" when empty).
  std::string Describe() const;

 private:
  struct Network {
    uint32_t base = 0;  // host byte order, masked
    uint32_t mask = 0;  // host byte order
    int prefix = 32;
  };
  std::vector<Network> networks_;
  bool closed_ = false;  // entries were given but none was valid
};

}  // namespace dinerva

#endif  // DINERVA_COMMON_NETWORK_LIST_H_

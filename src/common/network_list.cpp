/*
 * Parses a comma-separated list of IPv4 networks and tests addresses against it. Each network is
 * kept as a host-order base and mask; Allows and Describe convert between that and network byte
 * order. An empty list allows every address, while a list whose entries all failed to parse is
 * closed and allows none.
 */
#include "common/network_list.h"

#include <arpa/inet.h>

#include <optional>

#include "common/socket.h"

namespace dinerva {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Accepts one or two decimal digits with a value up to 32, 0 included.
std::optional<int> PrefixLength(std::string_view s) {
  if (s.empty() || s.size() > 2) return std::nullopt;
  int n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > 32) return std::nullopt;
  return n;
}

}  // namespace

NetworkList NetworkList::Parse(std::string_view text, std::vector<std::string>* errors) {
  NetworkList list;
  bool any_entry = false;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view entry = Trim(text.substr(0, comma));
    // Without a comma the rest is the last entry. Empty entries, as between doubled commas, are
    // skipped and do not count as entries.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (entry.empty()) continue;
    any_entry = true;
    const size_t slash = entry.find('/');
    const std::optional<uint32_t> ip = ParseAddress(entry.substr(0, slash));
    // An address without a slash is a single host, /32.
    const std::optional<int> prefix = slash == std::string_view::npos
                                          ? std::optional<int>(32)
                                          : PrefixLength(entry.substr(slash + 1));
    if (!ip || !prefix) {
      if (errors) errors->push_back("\"" + std::string(entry) + "\" is not a network (a.b.c.d/n)");
      continue;
    }
    Network n;
    n.prefix = *prefix;
    n.mask = n.prefix == 0 ? 0 : ~uint32_t{0} << (32 - n.prefix);
    n.base = ntohl(*ip) & n.mask;
    list.networks_.push_back(n);
  }
  // Closed only when the text had entries and none of them parsed; blank text leaves the list
  // open.
  list.closed_ = any_entry && list.networks_.empty();
  return list;
}

bool NetworkList::Allows(uint32_t ip) const {
  if (closed_) return false;
  if (networks_.empty()) return true;
  const uint32_t host = ntohl(ip);
  for (const Network& n : networks_) {
    // The address's host bits are masked off and the rest is compared with the base.
    if ((host & n.mask) == n.base) return true;
  }
  return false;
}

std::string NetworkList::Describe() const {
  if (closed_) return "none";
  if (networks_.empty()) return "any";
  std::string out;
  for (const Network& n : networks_) {
    if (!out.empty()) out += ", ";
    out += DottedAddress(htonl(n.base)) + "/" + std::to_string(n.prefix);
  }
  return out;
}

}  // namespace dinerva

// The POS simulator serving a restaurant data folder in the test process, behind the few
// calls the end-to-end tests need (start, make requests fail or wait, count requests).
#ifndef DINERVA_TESTS_E2E_POS_PEER_H_
#define DINERVA_TESTS_E2E_POS_PEER_H_

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace dinerva::e2e {

class PosPeer {
 public:
  PosPeer();
  ~PosPeer();
  PosPeer(const PosPeer&) = delete;
  PosPeer& operator=(const PosPeer&) = delete;

  // Serves `data` on a free loopback port with the transport key `password`. False with
  // *error when the data cannot be loaded or the port not bound.
  bool Start(const std::filesystem::path& data, const std::string& password, std::string* error);
  // "127.0.0.1:<port>"
  std::string address() const;
  // From now on every request whose text contains `marker` fails mid-reply (the client
  // sees a broken connection); an empty marker fails nothing.
  void FailRequestsWith(const std::string& marker);
  // From now on every reply goes out one byte every `pause` (zero: whole again).
  void Trickle(std::chrono::milliseconds pause);
  // The next request whose text contains `marker` waits for its answer until Release()
  // (at most 60 s, so that a failed test cannot hang the peer).
  void HoldRequestWith(const std::string& marker);
  // True when a request is held within `timeout`.
  bool WaitHeld(std::chrono::milliseconds timeout);
  void Release();
  size_t RequestCount() const;
  // The request documents received so far whose command (CMD) is `command`, in order.
  std::vector<std::string> Requests(const std::string& command) const;
  void ClearRequests();
  // From now on every request whose CMD is `command` is answered with `reply` as it stands.
  void SetCommandReply(const std::string& command, const std::string& reply);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dinerva::e2e

#endif  // DINERVA_TESTS_E2E_POS_PEER_H_

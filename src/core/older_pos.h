// The older POS generation, reached through its message server instead of the XML
// interface. The order operations, the login and the menu export call it when the server
// was started against that generation (the caller checks the generation). The
// older-generation client implements it; until one is built in, the server uses
// UnavailableOlderPos, whose every call fails.
//
// Texts in and out are UTF-8 unless a field says otherwise. Implementations are called
// from any reply thread concurrently; every call is bounded in time and never throws.
#ifndef DINERVA_CORE_OLDER_POS_H_
#define DINERVA_CORE_OLDER_POS_H_

#include <cstdint>
#include <string>

namespace dinerva {

struct OlderPosLogin {
  bool ok = false;
  int64_t waiter_id = 0;
  std::string name;  // UTF-8
  std::string info;  // UTF-8
  std::string image_path;
};

struct OlderPosOrder {
  std::string reply;  // "OK:visit;order;third" or an "ERR:" text
  std::string visit;
  std::string order;
};

class OlderPos {
 public:
  virtual ~OlderPos() = default;
  // False when this client cannot serve at all (the calls below then only fail).
  virtual bool available() const = 0;
  // Asks the POS to write the menu files into the stored-reference folder. `status` is the
  // text to log or show on failure (may be empty).
  virtual bool LoadBins(std::string& status) = 0;
  virtual OlderPosLogin Login(const std::string& code) = 0;
  // The order-creation command's first field, second field and the rest.
  virtual OlderPosOrder CreateOrder(const std::string& first, const std::string& second,
                                    const std::string& rest) = 0;
  // The whole save-order command text; the reply is "OK:…" or "ERR:…" (at most 255 bytes).
  virtual std::string SaveOrder(const std::string& command) = 0;
  virtual bool SendMessage(const std::string& addressee, const std::string& text) = 0;
  // For shutdown: calls running now or made later end promptly as failures. Irreversible.
  virtual void Stop() {}
};

// Every call fails; the callers answer as an operation that is not available.
class UnavailableOlderPos final : public OlderPos {
 public:
  bool available() const override { return false; }
  bool LoadBins(std::string& status) override {
    status.clear();
    return false;
  }
  OlderPosLogin Login(const std::string&) override { return {}; }
  OlderPosOrder CreateOrder(const std::string&, const std::string&, const std::string&) override {
    return {"ERR:Operation not available", {}, {}};
  }
  std::string SaveOrder(const std::string&) override { return "ERR:Operation not available"; }
  bool SendMessage(const std::string&, const std::string&) override { return false; }
};

}  // namespace dinerva

#endif  // DINERVA_CORE_OLDER_POS_H_

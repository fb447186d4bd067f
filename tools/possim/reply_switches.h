// Switches that make the POS simulator misbehave for one command: answer it with an
// error, leave an attribute out of its answer, or drop the connection in the middle of
// its answer. The tests and the command line (dinerva-possim --error/--omit/--drop) set
// them; Apply runs between the restaurant and the wire.
//
// Thread-safe: the switches may change while connection threads apply them.
#ifndef DINERVA_TOOLS_POSSIM_REPLY_SWITCHES_H_
#define DINERVA_TOOLS_POSSIM_REPLY_SWITCHES_H_

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "possim/pos_simulator.h"

namespace dinerva {

class ReplySwitches {
 public:
  // `command` is answered with Status "Error" and `error_text` (no ErrorText attribute
  // when nullopt) and the error number `number` (none when 0).
  void SetError(const std::string& command, std::optional<std::string> error_text, int number = 0);
  // The attribute `attribute` is taken out of every answer to `command`, wherever it is.
  void Omit(const std::string& command, const std::string& attribute);
  // Every answer to `command` is cut off: the connection closes mid-reply.
  void Drop(const std::string& command);
  void Clear();

  // Parses "CMD", "CMD:Attr" or "CMD=text" switches of the command line; false when the
  // text has no command.
  bool AddError(const std::string& spec);
  bool AddOmit(const std::string& spec);

  // The answer to `request` after the switches: `answer()` is asked only when no error
  // switch replaces it. A drop switch injects its fault into `sim`.
  template <typename Answer>
  std::string Apply(const std::string& request, PosSimulator& sim, Answer&& answer) {
    const std::string command = PosSimulator::CommandOf(request);
    Switch s = Get(command);
    if (s.drop) sim.InjectFault(SimFault::kCloseMidReply);
    if (s.error) return s.error_reply;
    std::string reply = answer();
    for (const std::string& a : s.omit) reply = RemoveAttribute(reply, a);
    return reply;
  }

  // `xml` without any attribute named `name` (the blank before it is removed too).
  static std::string RemoveAttribute(const std::string& xml, const std::string& name);

 private:
  struct Switch {
    bool error = false;
    std::string error_reply;
    std::set<std::string> omit;
    bool drop = false;
  };
  Switch Get(const std::string& command);

  std::mutex mu_;
  std::map<std::string, Switch> switches_;  // guarded by mu_
};

}  // namespace dinerva

#endif  // DINERVA_TOOLS_POSSIM_REPLY_SWITCHES_H_

/*
 * Holds, per command name, an error reply to substitute, attributes to strip and a drop flag, all
 * in one map behind mu_. Setters and the command-line parsers add to an entry, creating it on
 * first use. Apply takes a copy of the entry through Get, so the lock is not held while the answer
 * is computed or edited.
 */
#include "possim/reply_switches.h"

#include "velk7/xml_request.h"

namespace dinerva {

void ReplySwitches::SetError(const std::string& command, std::optional<std::string> error_text,
                             int number) {
  // The reply is built before taking the lock; the status is always "Error".
  std::string reply =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7QueryResult Status=\"Error\"";
  if (error_text) reply += " ErrorText=\"" + XmlEscape(*error_text) + "\"";
  if (number != 0) reply += " Velk7ErrorN=\"" + std::to_string(number) + "\"";
  reply += "/>";
  std::lock_guard lock(mu_);
  // operator[] creates the entry if needed, so an error can be added to a command that already has
  // omit or drop switches without losing them.
  Switch& s = switches_[command];
  s.error = true;
  s.error_reply = std::move(reply);
}

void ReplySwitches::Omit(const std::string& command, const std::string& attribute) {
  std::lock_guard lock(mu_);
  switches_[command].omit.insert(attribute);
}

void ReplySwitches::Drop(const std::string& command) {
  std::lock_guard lock(mu_);
  switches_[command].drop = true;
}

void ReplySwitches::Clear() {
  std::lock_guard lock(mu_);
  switches_.clear();
}

bool ReplySwitches::AddError(const std::string& spec) {
  // "Bill" gives an error without ErrorText, "Bill=text" one with it, and "Bill=" one with an
  // empty ErrorText; a spec beginning with '=' has no command and is refused.
  const size_t eq = spec.find('=');
  const std::string command = spec.substr(0, eq);
  if (command.empty()) return false;
  SetError(command, eq == std::string::npos ? std::optional<std::string>() : spec.substr(eq + 1),
           0);
  return true;
}

bool ReplySwitches::AddOmit(const std::string& spec) {
  const size_t colon = spec.find(':');
  // Refuses a spec with no colon, with nothing before it, or with nothing after it.
  if (colon == std::string::npos || colon == 0 || colon + 1 == spec.size()) return false;
  Omit(spec.substr(0, colon), spec.substr(colon + 1));
  return true;
}

ReplySwitches::Switch ReplySwitches::Get(const std::string& command) {
  std::lock_guard lock(mu_);
  auto it = switches_.find(command);
  // An unknown command gets a default Switch with every switch off.
  return it == switches_.end() ? Switch{} : it->second;
}

std::string ReplySwitches::RemoveAttribute(const std::string& xml, const std::string& name) {
  const std::string needle = " " + name + "=\"";
  std::string out = xml;
  // The search resumes where the removed attribute began, so neighbouring copies are caught too;
  // an attribute with no closing quote stops the loop and stays. Example: `<A X="1" Y="2"/>`
  // without X becomes `<A Y="2"/>`.
  for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at)) {
    const size_t end = out.find('"', at + needle.size());
    if (end == std::string::npos) break;
    out.erase(at, end + 1 - at);
  }
  return out;
}

}  // namespace dinerva

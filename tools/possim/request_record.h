// A record of what the POS simulator received, kept in a file that survives the
// simulator's restarts: one line per recorded request, appended with one write each, so
// that a simulator stopped (or killed) between two requests leaves every earlier line
// whole. A load driver reads it afterwards to count, by the markers its requests carry,
// which of them reached the POS and how often.
//
// A line: <command> TAB <ok|error> TAB <the request document>, where the document's
// backslashes, tabs, carriage returns and line feeds are written as \\, \t, \r and \n.
// "ok" means the simulator's answer carried Status "Ok": the POS committed the request.
//
// Thread-safe: connection threads append at once; each line goes out in one write(2) on
// a descriptor opened with O_APPEND.
#ifndef DINERVA_TOOLS_POSSIM_REQUEST_RECORD_H_
#define DINERVA_TOOLS_POSSIM_REQUEST_RECORD_H_

#include <set>
#include <string>

namespace dinerva {

class RequestRecord {
 public:
  RequestRecord() = default;
  ~RequestRecord();
  RequestRecord(const RequestRecord&) = delete;
  RequestRecord& operator=(const RequestRecord&) = delete;

  // Opens (creates, or appends to) `path`; false with *error when it cannot.
  bool Open(const std::string& path, std::string* error);
  // Appends the line of `request` and its `reply` when the request's command is one of
  // `commands`; does nothing when no file is open.
  void Add(const std::string& command, const std::string& request, const std::string& reply);

  // The line for a request (without its line feed), and the document back from a line's
  // third field.
  static std::string Line(const std::string& command, bool ok, const std::string& request);
  static std::string Unescape(const std::string& field);

  std::set<std::string> commands = {"SaveOrder", "CreateOrder", "WaiterMessage", "UpdateOrder"};

 private:
  int fd_ = -1;  // constant after Open
};

}  // namespace dinerva

#endif  // DINERVA_TOOLS_POSSIM_REQUEST_RECORD_H_

// The tablet command language: how one received text is split into its fields, which
// operation(s) it starts, and the announcement "<version>Start:<device>".
//
// Pure functions of their input; safe from any thread.
#ifndef DINERVA_TABLET_COMMANDS_H_
#define DINERVA_TABLET_COMMANDS_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dinerva {

// Operation codes; each recognised command becomes one or two of these.
enum OperationCode : int {
  kOpUnknow = 0,
  kOpStart = 1,
  kOpLogin = 2,
  kOpGetMenu = 3,
  kOpGetBinImages = 6,
  kOpGetSyncImagesDone = 7,
  kOpGetPrices = 8,
  kOpGetBillPreview = 9,
  kOpMakeOrder = 10,
  kOpSaveOrder = 11,
  kOpSaveOrderAWC = 12,
  kOpSaveOrderAWCS = 13,
  kOpOrderComment = 14,
  kOpCallWaiter = 15,
  kOpWaiterComment = 16,
  kOpDishComment = 17,
  kOpCardInfo = 18,
  kOpGetLocRes = 19,
  kOpSetStatus = 21,
  kOpCloseApplication = 22,
  kOpGetZipMenuAndLocRes = 24,
  kOpGetZipDemoMenuAndLocRes = 25,
};

// The log name of an operation code ("CmdStart", ...); "Unknow" for a code without one.
std::string OperationName(int code);

// The operation's snake_case name in the metrics and on the status page ("login",
// "order_save", "menu_push", ...); the three order savings share "order_save" and the three
// menu pushes "menu_push". "unknown_command" for code 0 and any code without a name.
std::string_view OperationMetricName(int code);

// The largest receive taken as one command.
constexpr size_t kMaxCommandSize = 10001;

// The command text of one receive: its bytes up to the first zero byte.
std::string_view CommandText(std::string_view received);

struct CommandFields {
  std::string command;    // before the first ":"; empty without ":"
  std::string device_id;  // between that ":" and the first ";" after it (or to the end)
  std::string data;       // after that ";"; empty when none
};
CommandFields SplitCommand(std::string_view text);

// "<version>Start:<device>": the text before the first "Start:" and the text after it.
struct Announcement {
  std::string app_version;
  std::string device_id;
};
bool IsAnnouncement(std::string_view text);
Announcement ParseAnnouncement(std::string_view text);  // text must contain "Start:"

struct StartedOperation {
  int code;
  std::string device_id;
  std::string data;
};
struct Recognised {
  std::vector<StartedOperation> operations;  // empty for an announcement
  bool unknown = false;                      // no keyword found: operation 0
};
// The operations a (non-announcement) command starts: keywords are searched for anywhere
// in the text in their fixed order and the first one found wins. `archive_menu` is asked
// only for "ZipMenu:".
Recognised RecogniseCommand(std::string_view text, const std::function<bool()>& archive_menu);

// The command text as it may be logged: the secret of a text that starts a login (its data,
// the waiter's code) or a card lookup (its data after the first "?", the card password) is
// replaced by as many "*"; any other text is returned as is.
std::string MaskSecrets(std::string_view text);

}  // namespace dinerva

#endif  // DINERVA_TABLET_COMMANDS_H_

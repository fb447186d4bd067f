/*
 * Turns one received tablet text into fields and operation codes. CommandText cuts it at the first
 * zero byte, SplitCommand divides it at the first ':' and the next ';', and RecogniseCommand
 * searches a fixed keyword table, leaving announcements ("Start:") to ParseAnnouncement.
 * MaskSecrets reuses RecogniseCommand to find the login or card data to hide before logging. The
 * two name functions map operation codes to log and metric labels. Nothing here keeps state; the
 * only outside input is the archive_menu callback.
 */
#include "tablet/commands.h"

#include <algorithm>
#include <cstddef>

namespace dinerva {

// Several codes share one label (the three order saves, the three menu pushes); kOpUnknow and any
// code not listed fall to "unknown_command".
std::string_view OperationMetricName(int code) {
  switch (code) {
    case kOpStart:
      return "settings_push";
    case kOpLogin:
      return "login";
    case kOpGetMenu:
    case kOpGetZipMenuAndLocRes:
    case kOpGetZipDemoMenuAndLocRes:
      return "menu_push";
    case kOpGetBinImages:
      return "picture_bundle";
    case kOpGetSyncImagesDone:
      return "picture_confirm";
    case kOpGetPrices:
      return "prices_push";
    case kOpGetBillPreview:
      return "bill_preview";
    case kOpMakeOrder:
      return "order_create";
    case kOpSaveOrder:
    case kOpSaveOrderAWC:
    case kOpSaveOrderAWCS:
      return "order_save";
    case kOpOrderComment:
      return "order_comment";
    case kOpCallWaiter:
      return "call_waiter";
    case kOpWaiterComment:
      return "waiter_comment";
    case kOpDishComment:
      return "dish_comment";
    case kOpCardInfo:
      return "card_lookup";
    case kOpGetLocRes:
      return "locres_push";
    case kOpSetStatus:
      return "set_status";
    case kOpCloseApplication:
      return "close_app";
    default:
      return "unknown_command";
  }
}

std::string OperationName(int code) {
  switch (code) {
    case kOpUnknow:
      return "Unknow";
    case kOpStart:
      return "CmdStart";
    case kOpLogin:
      return "CmdLogin";
    case kOpGetMenu:
      return "CmdGetMenu";
    case kOpGetBinImages:
      return "CmdGetBinImages";
    case kOpGetSyncImagesDone:
      return "CmdGetSyncImagesDone";
    case kOpGetPrices:
      return "CmdGetPrices";
    case kOpGetBillPreview:
      return "CmdGetBillPreview";
    case kOpMakeOrder:
      return "CmdMakeOrder";
    case kOpSaveOrder:
      return "CmdSaveOrder";
    case kOpSaveOrderAWC:
      return "CmdSaveOrderAWC";
    case kOpSaveOrderAWCS:
      return "CmdSaveOrderAWCS";
    case kOpOrderComment:
      return "CmdOrderComment";
    case kOpCallWaiter:
      return "CmdCallWaiter";
    case kOpWaiterComment:
      return "CmdWaiterComment";
    case kOpDishComment:
      return "CmdDishComment";
    case kOpCardInfo:
      return "CmdCardInfo";
    case kOpGetLocRes:
      return "CmdGetLocRes";
    case kOpSetStatus:
      return "CmdSetStatus";
    case kOpCloseApplication:
      return "CmdCloseApplication";
    case kOpGetZipMenuAndLocRes:
      return "CmdGetZipMenuAndLocRes";
    case kOpGetZipDemoMenuAndLocRes:
      return "CmdGetZipDemoMenuAndLocRes";
    default:
      return "Unknow";
  }
}

// find returns npos when there is no zero byte, and substr with npos keeps the whole text. So
// "Login:a;1" comes back unchanged, while "Login:a;1\0junk" becomes "Login:a;1".
std::string_view CommandText(std::string_view received) {
  return received.substr(0, received.find('\0'));
}

// Example: "Login:dev1;12;34" gives command "Login", device "dev1" and data "12;34", since only
// the first ';' splits. "Login:dev1" gives empty data, and a text with no ':' leaves all three
// fields empty.
CommandFields SplitCommand(std::string_view text) {
  CommandFields f;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return f;
  f.command = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  const size_t semi = rest.find(';');
  if (semi == std::string_view::npos) {
    f.device_id = std::string(rest);
  } else {
    f.device_id = std::string(rest.substr(0, semi));
    f.data = std::string(rest.substr(semi + 1));
  }
  return f;
}

namespace {
constexpr std::string_view kStartKeyword = "Start:";
}  // namespace

bool IsAnnouncement(std::string_view text) {
  return text.find(kStartKeyword) != std::string_view::npos;
}

// Example: "2.1Start:tab7" gives version "2.1" and device "tab7"; without "Start:" both fields are
// empty.
Announcement ParseAnnouncement(std::string_view text) {
  const size_t at = text.find(kStartKeyword);
  if (at == std::string_view::npos) return {};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + kStartKeyword.size()))};
}

Recognised RecogniseCommand(std::string_view text, const std::function<bool()>& archive_menu) {
  struct Row {
    std::string_view keyword;
    int code;
    bool with_data;
  };
  // Recognition order; the first keyword found anywhere in the text wins.
  static constexpr Row kRows[] = {
      {"Login:", kOpLogin, true},
      {"ZipMenu:", kOpGetMenu, false},
      {"DemoMenu:", kOpGetZipDemoMenuAndLocRes, true},
      {"MakeOrder:", kOpMakeOrder, true},
      {"SyncImgs:", kOpGetBinImages, false},
      {"DoneSync:", kOpGetSyncImagesDone, true},
      {"SaveOrder:", kOpSaveOrder, true},
      {"SaveOrderAWC:", kOpSaveOrderAWC, true},
      {"SaveOrderAWCS:", kOpSaveOrderAWCS, true},
      {"OrderComment:", kOpOrderComment, true},
      {"CallWaiter:", kOpCallWaiter, true},
      {"WaiterComment:", kOpWaiterComment, true},
      {"DishComment:", kOpDishComment, true},
      {"CardInfo:", kOpCardInfo, true},
      {"Status:", kOpSetStatus, true},
      {"CloseApp:", kOpCloseApplication, false},
      {"BillPreview:", kOpGetBillPreview, true},
  };
  Recognised r;
  // An announcement yields no operations and is not marked unknown, so it is neither a recognised
  // operation nor an unknown one.
  if (IsAnnouncement(text)) return r;
  // Fields are split from the start of the text whichever keyword matches. A keyword found
  // mid-text still takes its device and data from the first ':' and ';'.
  const CommandFields f = SplitCommand(text);
  for (const Row& row : kRows) {
    if (text.find(row.keyword) == std::string_view::npos) continue;
    const std::string data = row.with_data ? f.data : std::string();
    // "ZipMenu:" becomes one combined menu operation when archive_menu is set and returns true.
    // Otherwise it becomes the two separate menu and localised-resource operations for the same
    // device.
    if (row.code == kOpGetMenu) {
      if (archive_menu && archive_menu()) {
        r.operations.push_back({kOpGetZipMenuAndLocRes, f.device_id, data});
      } else {
        r.operations.push_back({kOpGetMenu, f.device_id, data});
        r.operations.push_back({kOpGetLocRes, f.device_id, data});
      }
    } else {
      r.operations.push_back({row.code, f.device_id, data});
    }
    return r;
  }
  r.unknown = true;
  // No keyword matched: one kOpUnknow operation carrying the device and empty data.
  r.operations.push_back({kOpUnknow, f.device_id, ""});
  return r;
}

std::string MaskSecrets(std::string_view text) {
  std::string out(text);
  if (IsAnnouncement(text)) return out;
  // Called with a null callback, so a "ZipMenu:" text yields the two separate menu operations;
  // only the first operation's code matters here.
  const Recognised r = RecogniseCommand(text, nullptr);
  if (r.operations.empty()) return out;
  const int code = r.operations[0].code;
  if (code != kOpLogin && code != kOpCardInfo) return out;
  // The data field is the tail of the text.
  const std::string& data = r.operations[0].data;
  size_t secret = 0;
  if (code == kOpCardInfo) {
    const size_t q = data.find('?');
    if (q == std::string::npos) return out;
    secret = q + 1;
  }
  // Example: "CardInfo:d;123?pw" has data "123?pw" (6 bytes) with '?' at 3, so secret is 4; from =
  // 17 - 6 + 4 = 15 and the result is "CardInfo:d;123?**". For "Login:dev1;1234", from = 15 - 4 +
  // 0 = 11, which masks "1234".
  const size_t from = out.size() - data.size() + secret;
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), '*');
  return out;
}

}  // namespace dinerva

/*
 * Builds a GetDocByLayout request for one order's bill, sends it to the central server with
 * CallCommand, cuts the plain-text bill out of the answer's LayoutResult element and stores it
 * with CR LF line ends as the tablet's bill.dat. GetBillPreviewData runs the steps in a fixed
 * order. It reads visit and order from the command data and removes the old bill file before
 * anything is sent. Only then does it call the server and write the new file, and only when the
 * answer carries a LayoutResult. The other three functions are pure helpers that it uses.
 */
#include "services/bill_preview.h"

#include <exception>
#include <filesystem>

#include "common/file_util.h"
#include "velk7/request_helpers.h"
#include "velk7/xml_request.h"

namespace dinerva {
namespace {

// The error and answer buffer sizes given to CallCommand, 64 KiB each.
constexpr size_t kAnswerSize = 65536;
constexpr size_t kErrorSize = 65536;

}  // namespace

std::string BillPreviewRequest(std::string_view layout_code, std::string_view visit,
                               std::string_view order_ident) {
  // The three %s are filled in order with the layout code, the visit and the order ident.
  return FormatRequest(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetDocByLayout\" "
      "LayoutCode=\"%s\" visit=\"%s\" orderIdent=\"%s\" TextReport=\"1\"/></Velk7Query>",
      {layout_code, visit, order_ident});
}

std::optional<std::string> CutLayoutResult(std::string_view answer) {
  // "<LayoutResult[^>]*>(.*?)</LayoutResult>": the start tag is "<LayoutResult" followed by
  // anything but ">" up to the first ">"; the content ends at the first end tag after it.
  constexpr std::string_view kOpen = "<LayoutResult";
  constexpr std::string_view kClose = "</LayoutResult>";
  // The search moves one byte past each start tag that has no end tag after it. In
  // "<LayoutResult>a<LayoutResult>b</LayoutResult>" the first start tag already finds the end tag,
  // so the result is "a<LayoutResult>b".
  for (size_t at = answer.find(kOpen); at != std::string_view::npos;
       at = answer.find(kOpen, at + 1)) {
    const size_t gt = answer.find('>', at + kOpen.size());
    // A start tag that is never closed by ">" ends the search with nothing found.
    if (gt == std::string_view::npos) return std::nullopt;
    const size_t end = answer.find(kClose, gt + 1);
    // The content between the ">" and the end tag may be empty, which is still a found result.
    if (end != std::string_view::npos) return std::string(answer.substr(gt + 1, end - gt - 1));
  }
  return std::nullopt;
}

std::string BillFileText(std::string_view bill) {
  std::string out;
  // The extra room is one byte in sixteen for the CRs added to LF-only lines, plus two for the
  // final CR LF.
  out.reserve(bill.size() + bill.size() / 16 + 2);
  size_t i = 0;
  // Traced: "a\nb" gives "a\r\nb\r\n", and "a\r\n" gives "a\r\n" with no empty line added. An
  // empty bill gives an empty file text because the loop never runs.
  while (i < bill.size()) {
    const size_t eol = bill.find_first_of("\r\n", i);
    if (eol == std::string_view::npos) {
      out.append(bill.substr(i));
      out += "\r\n";
      break;
    }
    out.append(bill.substr(i, eol - i));
    out += "\r\n";
    i = eol + 1;
    // CR followed by LF is one line end, so it is skipped as a pair and does not yield an empty
    // line.
    if (bill[eol] == '\r' && i < bill.size() && bill[i] == '\n') ++i;
  }
  return out;
}

std::string BillPreview::GetBillPreviewData(std::string_view device_id, std::string_view data) {
  std::string result;
  const std::string layout = deps_.settings.BillPreviewCode();
  if (layout.empty()) return result;
  // The visit is the text before the first ';' and the order ident the text between the first and
  // second ';'. For example, "V1;O2;x" gives V1 and O2. Data without any ';' has no visit and
  // returns empty.
  const size_t first = data.find(';');
  const std::string_view visit = first == std::string_view::npos ? "" : data.substr(0, first);
  if (visit.empty()) return result;
  const size_t second = data.find(';', first + 1);
  const std::string_view order = second == std::string_view::npos
                                     ? std::string_view()
                                     : data.substr(first + 1, second - first - 1);

  // The tablet's folder, and no earlier bill left in it whatever happens next. A device
  // identifier that is not a plain name, or carries wildcards, names no folder of ours.
  std::filesystem::path bill_file;
  // std::filesystem::remove reports no error when the file does not exist, so a tablet with no
  // earlier bill passes this step. A failure here is logged and returns empty before any request
  // is sent.
  try {
    if (device_id.find_first_of("*?[") != std::string_view::npos) {
      throw FileError("not a device folder name: " + std::string(device_id));
    }
    const std::filesystem::path folder = deps_.folders.DeviceFolder(device_id);
    bill_file = ResolveBelow(folder, "bill.dat");
    std::error_code ec;
    std::filesystem::remove(bill_file, ec);
    if (ec) throw FileError("cannot remove " + bill_file.string() + ": " + ec.message());
  } catch (const std::exception& e) {
    deps_.log.WriteLog(std::string("GetBillPreviewData: Error: ") + e.what());
    return result;
  }

  std::string request = BillPreviewRequest(layout, visit, order);
  MakeRequestWellFormed(request, "GetBillPreviewData", deps_.log);
  deps_.log.WriteLog("GetBillPreviewData: Request: " + request);
  try {
    CommandCall call = CallCommand(deps_.transport, deps_.service.ServAddr, deps_.service.ServPWD,
                                   request, kErrorSize, kAnswerSize);
    // A failed call returns "ERR: " and the error text, and the tablet's bill file stays removed.
    if (!call.connected) {
      result = "ERR: " + call.error;
      deps_.log.WriteLog(result);
      return result;
    }
    // The whole raw answer goes to the shared diagnostic copy before anything is cut from it.
    deps_.folders.DumpToTmp("CallGetBillPreviewDataRes", call.reply_text, 0);
    deps_.log.WriteLog("GetBillPreviewData: CallGetBillPreviewDataRes: " + call.reply_text);
    const std::optional<std::string> bill = CutLayoutResult(call.reply_text);
    // An answer without a LayoutResult returns empty and leaves no bill file.
    if (!bill) return result;
    // The tablet's folder is created before the write, because removing the old file does not make
    // sure the folder exists.
    deps_.folders.CreateTMPDir(bill_file.parent_path());
    WriteFileAtomic(bill_file, BillFileText(*bill));
    // The result is set only after WriteFileAtomic returns. If the write throws, the catch below
    // is reached with the result still empty.
    result = *bill;
  } catch (const std::exception& e) {
    deps_.log.WriteLog("Error on call CallVelk7XMLRPCToStream for GetBillPreviewData.");
    deps_.log.WriteLog(std::string("Exception: ") + e.what());
  }
  return result;
}

}  // namespace dinerva

// The bill preview: asks the central server for an open order's bill rendered as plain
// text with the configured print layout (GetDocByLayout), cuts the text out of the answer
// and stores it as "TMP\<device>\bill.dat", from where the tablet's bill-preview command
// sends it.
//
// A failed preview never leaves an earlier bill behind: the tablet's old "bill.dat" is
// removed before the request, and the result is the bill text only once the new file is
// in place (written under a temporary name and renamed).
//
// Threads: GetBillPreviewData may run on any number of reply threads at once; previews for
// one device at once write the same file, the last one wins. The diagnostic copy
// "TMP\CallGetBillPreviewDataRes0.xml" is shared likewise.
#ifndef DINERVA_SERVICES_BILL_PREVIEW_H_
#define DINERVA_SERVICES_BILL_PREVIEW_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/settings.h"
#include "core/working_folders.h"
#include "velk7/transport.h"

namespace dinerva {

// The GetDocByLayout request for a layout, a visit and an order ident (values escaped).
std::string BillPreviewRequest(std::string_view layout_code, std::string_view visit,
                               std::string_view order_ident);

// The content of the answer's first LayoutResult element (its start tag may carry
// attributes; the shortest match up to the first "</LayoutResult>"), byte for byte;
// nullopt when there is none.
std::optional<std::string> CutLayoutResult(std::string_view answer);

// The bill file: the text split into lines at CR, LF or CR LF, each written back with CR
// LF, the last one included.
std::string BillFileText(std::string_view bill);

// What the preview uses; every reference must outlive the object.
struct BillPreviewDeps {
  Velk7Transport& transport;
  const Settings& settings;        // BillPreviewCode, read on each call
  const ServiceSettings& service;  // ServAddr, ServPWD
  const WorkingFolders& folders;
  Log& log;
};

class BillPreview {
 public:
  explicit BillPreview(BillPreviewDeps deps) : deps_(deps) {}

  // The command data is "<visit>;<order ident>[;...]". Returns the bill text when the bill
  // file was written; "ERR: " + the request's error text when the request failed; empty
  // when there is nothing to send (no layout configured, no visit, an answer without a
  // LayoutResult, a device identifier that cannot name a folder, a file that could not
  // be written). Never throws.
  std::string GetBillPreviewData(std::string_view device_id, std::string_view data);

 private:
  const BillPreviewDeps deps_;
};

}  // namespace dinerva

#endif  // DINERVA_SERVICES_BILL_PREVIEW_H_

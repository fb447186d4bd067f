#include "tablet/operations.h"

#include <memory>

#include "common/file_util.h"
#include "tablet/commands.h"
#include "tablet/operation_dispatch.h"

namespace dinerva {
namespace {

using std::chrono::milliseconds;

struct FilePush {
  const char* header;
  const char* prefix;
  const char* start_log;    // + address
  const char* finish_what;  // "Finish sen... <b> bytes in <n> " + this + " to " + address
  const char* finish_verb;  // "sent" or "send"
  uint8_t state;
  bool wait_preparation;
  // The files are made from the POS's data (menu, prices): a push that finds none, or only
  // empty ones, has delivered nothing the tablet asked for, and does not count as done.
  bool needs_files;
};

// The push's pauses and acknowledgements run in the reply loop, so a burst of pushes holds
// no thread per tablet.
void PushFiles(OperationRun& run, const FilePush& p, const std::string& mask) {
  Socket s = run.ConnectBack();
  if (!s.valid()) return;
  if (p.wait_preparation && !run.WaitFilePreparation()) return;
  run.log().WriteLog(std::string(p.start_log) + run.address());
  auto result = std::make_shared<ReplyChannel::FilesResult>();
  ReplyCourse course =
      run.channel().FilesCourse(p.header, mask, run.AppVersion(), p.prefix, result.get());
  run.ContinueInLoop(
      std::move(s), std::move(course),
      [&registry = run.registry(), &log = run.log(), device_id = run.op().device_id,
       address = run.address(), p, result, outcome = run.result(), mask](Socket& s) {
        registry.SetConnectionOperation(device_id, p.state, "");
        if (!result->complete) {
          outcome->Undelivered("the tablet " + address + " did not take the whole reply (" +
                               std::to_string(result->files) + " files sent)");
        } else if (p.needs_files && result->data_bytes == 0) {
          outcome->Undelivered(
              "nothing was delivered: " +
              std::string(result->files == 0 ? "no file matches " : "every file is empty: ") +
              mask);
        }
        log.WriteLog("Finish " + std::string(p.finish_verb) + " " + std::to_string(result->bytes) +
                     " bytes in " + std::to_string(result->files) + " " + p.finish_what + " to " +
                     address);
        s.Close();
      },
      milliseconds(100));
}

void Unknown(OperationRun& run) {
  run.Fail(OperationOutcome::kRefused, "unknown command");
  Socket s = run.ConnectBack();
  if (!s.valid()) return;
  run.Delivered(run.channel().SendTextReply(s, "Message", "Unknow command."));
}

void Settings(OperationRun& run) {
  PushFiles(run,
            {"xmls", "xml:", "Start sent settings.xml to ", "settings.xml", "sent",
             kOperationStarted, false, false},
            "XMLs\\settings.xml");
}

void Menu(OperationRun& run) {
  PushFiles(run,
            {"bins", "bin:", "Start send bin files to ", "bin files", "send", kOperationMenuLoaded,
             true, true},
            "XMLs\\*.bin");
}

void LocRes(OperationRun& run) {
  PushFiles(run,
            {"xmls", "xml:", "Start sent locres.xml to ", "locres.xml", "sent",
             kOperationLocResLoaded, false, false},
            "XMLS\\locres.xml");
}

void ZipMenu(OperationRun& run) {
  PushFiles(run,
            {"zipmenu", "zip:", "Start send ziped menu file to ", "zip file", "send",
             kOperationMenuLoaded, true, true},
            "XMLS\\*.zip");
}

void DemoMenu(OperationRun& run) {
  PushFiles(run,
            {"zipmenu", "zip:", "Start send menu files to ", "zip file", "send",
             kOperationMenuLoaded, true, true},
            "XMLS\\*.zip");
}

// The prices of one order, "TMP\prices<visit><order>.bin" (or the restaurant's price file
// for the older POS generation). The data names a file, so it must make a plain name
// without wildcards.
void Prices(OperationRun& run) {
  std::string mask = "XMLS\\prices.bin";
  if (run.pos_generation() != 6) {
    const std::string name = "prices" + run.op().data + ".bin";
    if (!IsPlainFileName(name) || name.find_first_of("*?[") != std::string::npos) {
      run.log().WriteLog("CmdGetPrices: Error: not a valid price file name: " + name);
      run.Fail(OperationOutcome::kRefused, "not a valid price file name: " + name);
      return;
    }
    mask = "TMP\\" + name;
  }
  if (!run.Pause(milliseconds(200))) return;
  PushFiles(run,
            {"prices", "prices:", "Start send prices to ", "prices", "send", kOperationPricesLoaded,
             true, true},
            mask);
}

void SetStatus(OperationRun& run) {
  if (!run.registered()) {
    run.ConnectBack();  // an unregistered tablet gets a connection closed without a frame
    return;
  }
  run.log().WriteLog("Device IP: " + run.address() + " Status: " + run.op().data +
                     " AppVer: " + run.AppVersion());
  run.registry().SetConnectionOperation(run.op().device_id, kOperationSetStatus, run.op().data);
}

void CloseApplication(OperationRun& run) {
  if (!run.registered()) {
    run.ConnectBack();
    return;
  }
  run.log().WriteLog("Device IP: " + run.address() + " Close application");
  run.registry().SetConnectionOperation(run.op().device_id, kOperationCloseApplication,
                                        run.op().data);
}

void LogNotAvailable(OperationRun& run) {
  run.log().WriteLog(OperationName(run.op().code) + ": not available");
  run.Fail(OperationOutcome::kRefused, "the operation is not available");
}

// Stand-in for a row answered with a short text under `header`.
OperationHandler TextStandIn(const char* header) {
  return [header](OperationRun& run) {
    if (run.registered()) {
      LogNotAvailable(run);
      run.answer = std::string(kNotAvailableAnswer);
    }
    Socket s = run.ConnectBack();
    if (!s.valid()) return;
    const std::string h = header;
    if (h == "SaveOrder") {
      run.log().WriteLog("Send SaveOrder responce to " + run.address() +
                         " | CommandData: " + run.answer);
    } else {
      run.log().WriteLog("Send " + h + " responce to " + run.address());
    }
    run.Delivered(run.channel().SendTextReply(s, h, run.answer));
  };
}

// Until the login lookup is installed no waiter is known: a registered tablet gets "NO",
// the one failure a tablet understands; an unregistered one the empty login answer.
void LoginStandIn(OperationRun& run) {
  std::string answer;
  if (run.registered()) {
    LogNotAvailable(run);
    answer = "NO";
  }
  Socket s = run.ConnectBack();
  if (!s.valid()) return;
  run.Delivered(run.channel().SendLongTextReply(s, "Login", answer));
}

// Stand-in for a row with no reply (comments and calls).
void SilentStandIn(OperationRun& run) {
  if (!run.registered()) {
    run.ConnectBack();
    return;
  }
  LogNotAvailable(run);
}

// Stand-ins for the picture bundle, its confirmation and the bill preview: the reply of
// an empty result, a connection closed without frames, so the tablet waits for nothing.
void EmptyResultStandIn(OperationRun& run) {
  if (run.registered()) LogNotAvailable(run);
  Socket s = run.ConnectBack();
  if (!s.valid()) return;
  if (run.op().code == kOpGetBinImages) {
    run.log().WriteLog("Start send file with images to " + run.address());
    if (!run.WaitFilePreparation()) return;
    run.log().WriteLog("Finish send. UDID is NULL.");
  }
}

}  // namespace

void RegisterBuiltinOperations(OperationDispatcher& d) {
  d.Register(kOpUnknow, Unknown);
  d.Register(kOpStart, Settings);
  d.Register(kOpGetMenu, Menu);
  d.Register(kOpGetPrices, Prices);
  d.Register(kOpGetLocRes, LocRes);
  d.Register(kOpSetStatus, SetStatus);
  d.Register(kOpCloseApplication, CloseApplication);
  d.Register(kOpGetZipMenuAndLocRes, ZipMenu);
  d.Register(kOpGetZipDemoMenuAndLocRes, DemoMenu);

  d.Register(kOpLogin, LoginStandIn);
  d.Register(kOpMakeOrder, TextStandIn("OrderCreated"));
  d.Register(kOpSaveOrder, TextStandIn("SaveOrder"));
  d.Register(kOpSaveOrderAWC, TextStandIn("SaveOrder"));
  d.Register(kOpSaveOrderAWCS, TextStandIn("SaveOrder"));
  d.Register(kOpCardInfo, TextStandIn("CardInfo"));
  for (int code : {kOpOrderComment, kOpCallWaiter, kOpWaiterComment, kOpDishComment}) {
    d.Register(code, SilentStandIn);
  }
  // Picture bundles and their confirmation (image_operations.h) and the bill preview push
  // files that other modules prepare; until they are installed they answer as an empty
  // result does.
  for (int code : {kOpGetBinImages, kOpGetSyncImagesDone, kOpGetBillPreview}) {
    d.Register(code, EmptyResultStandIn);
  }
}

}  // namespace dinerva

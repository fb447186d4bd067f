/*
 * Installs the two picture handlers in the tablet's operation table. SendImages connects back,
 * waits out file preparation, has the hooks build the tablet's bundle, then hands the file push to
 * the reply loop. That loop's final step sets the registry state, records an incomplete bundle as
 * a failed delivery and logs the byte and file counts. ConfirmImages only has the hooks advance
 * the tablet's check and sets the same registry state.
 */
#include "tablet/image_operations.h"

#include <memory>

#include "common/file_util.h"
#include "tablet/commands.h"

namespace dinerva {
namespace {

using std::chrono::milliseconds;

void SendImages(OperationRun& run, const ImageSyncHooks& hooks) {
  Socket s = run.ConnectBack();
  if (!s.valid()) return;
  run.log().WriteLog("Start send file with images to " + run.address());
  if (!run.WaitFilePreparation()) return;
  const std::string& udid = run.op().device_id;
  if (udid.empty()) {
    run.log().WriteLog("Finish send. UDID is NULL.");
    return;
  }
  try {
    hooks.create_upload_file(udid);
  } catch (const FileError& e) {
    // An identifier that cannot name a folder gets no bundle: the connection closes
    // without a frame, as for a missing identifier.
    run.log().WriteLog("CreateUploadFile: Error: " + std::string(e.what()));
    run.Fail(OperationOutcome::kRefused, e.what());
    return;
  }
  if (!run.Pause(milliseconds(100))) return;
  // The bundle's pauses and acknowledgements run in the reply loop and hold no thread.
  auto r = std::make_shared<ReplyChannel::FilesResult>();
  ReplyCourse course = run.channel().FilesCourse("binimages", "TMP\\" + udid + "\\*.img",
                                                 run.AppVersion(), "img:", r.get());
  run.ContinueInLoop(
      std::move(s), std::move(course),
      [&registry = run.registry(), &log = run.log(), udid, address = run.address(), r,
       outcome = run.result()](Socket& s) {
        registry.SetConnectionOperation(udid, kOperationImagesLoaded, "");
        if (!r->complete) {
          outcome->Undelivered("the tablet " + address + " did not take the whole bundle");
        }
        log.WriteLog("Finish send " + std::to_string(r->bytes) + " bytes in " +
                     std::to_string(r->files) + " bin file to " + address);
        s.Close();
      },
      milliseconds(100));
}

void ConfirmImages(OperationRun& run, const ImageSyncHooks& hooks) {
  Socket s = run.ConnectBack();
  if (!s.valid()) return;
  const std::string& udid = run.op().device_id;
  if (udid.empty()) return;
  // Unlike SendImages, this neither waits for file preparation nor sends anything; the socket is
  // only opened and closed.
  hooks.set_new_check_id(udid);
  run.SetState(kOperationImagesLoaded);
  s.Close();
  run.Pause(milliseconds(100));
}

}  // namespace

void RegisterImageOperations(TabletService& tablet, ImageSyncHooks hooks) {
  // Each handler keeps its own copy of hooks inside the lambda.
  tablet.Register(kOpGetBinImages, [hooks](OperationRun& run) { SendImages(run, hooks); });
  tablet.Register(kOpGetSyncImagesDone, [hooks](OperationRun& run) { ConfirmImages(run, hooks); });
}

}  // namespace dinerva

// The picture rows of the operation table: "SyncImgs:" (6) prepares the tablet's picture
// bundle and pushes its ".img" files; "DoneSync:" (7) records that the tablet has what it
// was offered. The picture module itself lives in a lower layer and is reached through
// ImageSyncHooks, so this layer needs nothing of its database.
//
// Threads: the handlers run on reply threads, several at once; the hooks must be
// thread-safe and outlive the tablet side's threads.
#ifndef DINERVA_TABLET_IMAGE_OPERATIONS_H_
#define DINERVA_TABLET_IMAGE_OPERATIONS_H_

#include <functional>
#include <string_view>

#include "tablet/tablet_service.h"

namespace dinerva {

struct ImageSyncHooks {
  // Prepares "TMP\<udid>\*.img"; throws FileError when the identifier cannot name a folder.
  std::function<void(std::string_view udid)> create_upload_file;
  // Serves the tablet up to the check its last bundle offered.
  std::function<void(std::string_view udid)> set_new_check_id;
};

// Installs the handlers of codes 6 and 7 in `tablet`'s operation table (before its listener
// starts).
void RegisterImageOperations(TabletService& tablet, ImageSyncHooks hooks);

}  // namespace dinerva

#endif  // DINERVA_TABLET_IMAGE_OPERATIONS_H_

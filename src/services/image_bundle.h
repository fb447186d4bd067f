// Picture bundles: the ".img" files a tablet fetches to update its pictures.
//
// A bundle has no header and no count; it is a sequence of entries, one per picture, until
// the end of the file:
//
//   name length  4 bytes, unsigned little-endian   byte count N of the name
//   name         N bytes                           file name without folder, extension
//                                                  lower-cased, UTF-8, at most 259 bytes
//   data length  4 bytes, unsigned little-endian   byte count S of the content
//   data         S bytes                           the picture file, unchanged
//
// An entry is written whole or not at all: a picture that vanishes, shrinks or cannot be
// read while it is copied leaves no trace in the bundle.
//
// Threads: a BundleFile belongs to one thread; the free functions are thread-safe.
#ifndef DINERVA_SERVICES_IMAGE_BUNDLE_H_
#define DINERVA_SERVICES_IMAGE_BUNDLE_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace dinerva {

inline constexpr size_t kBundleNameMax = 259;  // bytes of an entry's name

// The name an entry carries for the picture file `file_name`: its extension lower-cased,
// cut on a whole UTF-8 character to at most kBundleNameMax bytes.
std::string BundleEntryName(std::string_view file_name);

// One bundle file being written. It is created (truncated) under a temporary name beside
// `path` and renamed into place by Finish(), so a tablet never fetches half a bundle; an
// unfinished one is removed by the destructor. Throws FileError when the file cannot be
// created, written or renamed.
class BundleFile {
 public:
  explicit BundleFile(std::filesystem::path path);
  ~BundleFile();
  BundleFile(const BundleFile&) = delete;
  BundleFile& operator=(const BundleFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  int64_t size() const { return size_; }
  void Finish();

 private:
  friend bool AddImageFile2(const std::filesystem::path& picture, BundleFile& out, Log& log);
  void Truncate(int64_t size);

  const std::filesystem::path path_;
  const std::filesystem::path temp_path_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// Appends one entry for the picture at `picture` to `out`. Only a regular file is taken: a
// symbolic link is not followed and a named pipe is not waited on. A missing file is logged
// as "ImagesList.AddImageFile2: Cannot open file \"<path>\"", a link or other non-regular
// file as "ImagesList.AddImageFile2: Error: <path> is a symbolic link; skipped" (or "is not
// a regular file"), any other failure as "ImagesList.AddImageFile2: Error: <message>"; then
// nothing is appended and the result is false. True when the whole entry was written.
bool AddImageFile2(const std::filesystem::path& picture, BundleFile& out, Log& log);

struct BundleEntry {
  std::string name;
  std::string data;
};

// The entries of a whole bundle, or nullopt when it ends inside an entry.
std::optional<std::vector<BundleEntry>> DecodeBundle(std::string_view bytes);
// One entry as it is written (for tests and the tablet simulator).
std::string EncodeBundleEntry(std::string_view name, std::string_view data);

}  // namespace dinerva

#endif  // DINERVA_SERVICES_IMAGE_BUNDLE_H_

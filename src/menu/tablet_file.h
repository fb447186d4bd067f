// A file for the tablets, written under a temporary name beside its final name and renamed
// into place by Commit: a tablet (or the menu archive) sees the old file or the whole new
// one, never a part, even if the process dies while writing.
//
// The temporary name is the program's hidden dot-name beside it (TemporaryPathFor): folder
// listings that skip hidden files (the menu archive does) never pick up a leftover from a
// crash, and start-up cleaning removes such leftovers.
//
// One thread at a time.
#ifndef DINERVA_MENU_TABLET_FILE_H_
#define DINERVA_MENU_TABLET_FILE_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace dinerva {

class TabletFile {
 public:
  // Creates (truncates) the temporary file. Throws FileError.
  explicit TabletFile(std::filesystem::path file);
  // Removes the temporary file unless Commit succeeded; the final file is left untouched.
  ~TabletFile();
  TabletFile(const TabletFile&) = delete;
  TabletFile& operator=(const TabletFile&) = delete;

  // Appends bytes (buffered). Throws FileError; after a failed write the file is
  // failed() and Commit throws.
  void Append(std::string_view bytes);
  // Writes what is buffered, flushes it to disk and renames the file into place. Throws
  // FileError; then the temporary file is removed and the old file stays.
  void Commit();

  // True once a write has failed: what reached the disk is unknown, so it is never
  // committed.
  bool failed() const { return failed_; }

  // Bytes appended so far.
  int64_t size() const { return size_; }
  const std::filesystem::path& path() const { return file_; }

 private:
  void Flush();

  std::filesystem::path file_;
  std::filesystem::path tmp_;
  int fd_ = -1;
  std::string buffer_;
  int64_t size_ = 0;
  bool failed_ = false;
};

}  // namespace dinerva

#endif  // DINERVA_MENU_TABLET_FILE_H_

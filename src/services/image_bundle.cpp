/*
 * Builds and reads picture bundles. BundleFile writes a ".part" file through its descriptor at
 * explicit offsets, with size_ as the logical end. AddImageFile2 is a friend: it writes an entry's
 * header at size_ and copies the picture with CopyExactly. It moves size_ forward only when the
 * whole entry has landed, and otherwise truncates back to the old end. Finish cuts the file to
 * size_, closes it and renames it over the target, while the destructor unlinks a file that was
 * never finished. DecodeBundle and EncodeBundleEntry handle the same layout in memory.
 */
#include "services/image_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_util.h"
#include "common/regular_file.h"
#include "common/strings.h"

namespace dinerva {
namespace fs = std::filesystem;
namespace {

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t GetU32(std::string_view s, size_t at) {
  uint32_t v = 0;
  // The loop reads from byte at+3 down to byte at, so byte at ends up least significant; the
  // callers check first that four bytes remain.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

bool WriteAllAt(int fd, std::string_view bytes, int64_t offset) {
  while (!bytes.empty()) {
    // pwrite does not move the descriptor's position; a short write loops on the rest at the
    // advanced offset.
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, so the loop cannot spin without making progress.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

// Copies exactly `count` bytes of `in` (from its start) to `out` at `offset`. False with
// *error on a read or write failure, or when `in` ends early.
bool CopyExactly(int in, int out, int64_t offset, uint64_t count, std::string* error) {
  off_t in_off = 0;
  off_t out_off = offset;
  bool kernel_copy = true;
  std::string buffer;
  while (count > 0) {
    // Each step moves at most 1 MiB (1 << 20).
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(count, 1 << 20));
    ssize_t n;
    if (kernel_copy) {
      // copy_file_range advances in_off and out_off itself. Because in_off starts at 0, the copy
      // runs from the start of the file whatever its current position is.
      n = ::copy_file_range(in, &in_off, out, &out_off, chunk, 0);
      // These errors mean the kernel cannot copy between this pair of files. The rest of the copy
      // then goes through pread and pwrite, resuming at the offsets already reached.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel_copy = false;
        continue;
      }
    } else {
      // The buffer holds at most 128 KiB, whatever the chunk size.
      buffer.resize(std::min<size_t>(chunk, 128 * 1024));
      n = ::pread(in, buffer.data(), buffer.size(), in_off);
      if (n > 0) {
        if (!WriteAllAt(out, std::string_view(buffer.data(), static_cast<size_t>(n)), out_off)) {
          *error = "write: " + ErrnoText(errno);
          return false;
        }
        in_off += n;
        out_off += n;
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = ErrnoText(errno);
      return false;
    }
    // The file ended before the size given by its stat, for example because it shrank, so the
    // entry is refused.
    if (n == 0) {
      *error = "the file ended before its size";
      return false;
    }
    count -= static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

std::string BundleEntryName(std::string_view file_name) {
  std::string name(file_name);
  const size_t dot = name.rfind('.');
  // "Photo.JPG" becomes "Photo.jpg": only the part from the last dot is lower-cased, and a name
  // without a dot is kept as it is.
  if (dot != std::string::npos) name = name.substr(0, dot) + AsciiLower(name.substr(dot));
  return std::string(CutUtf8(name, kBundleNameMax));
}

std::string EncodeBundleEntry(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(8 + name.size() + data.size());
  PutU32(out, static_cast<uint32_t>(name.size()));
  out += name;
  PutU32(out, static_cast<uint32_t>(data.size()));
  out += data;
  return out;
}

std::optional<std::vector<BundleEntry>> DecodeBundle(std::string_view bytes) {
  std::vector<BundleEntry> entries;
  size_t at = 0;
  while (at < bytes.size()) {
    BundleEntry e;
    for (std::string* field : {&e.name, &e.data}) {
      // The loop keeps at <= bytes.size(), so this subtraction cannot wrap.
      if (bytes.size() - at < 4) return std::nullopt;
      const uint32_t n = GetU32(bytes, at);
      at += 4;
      // The remaining byte count is compared with n, instead of adding at + n, so a huge length
      // cannot wrap the sum.
      if (bytes.size() - at < n) return std::nullopt;
      field->assign(bytes.substr(at, n));
      at += n;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

BundleFile::BundleFile(fs::path path)
    : path_(std::move(path)), temp_path_(path_.string() + ".part") {
  // O_TRUNC empties a ".part" file left from an earlier run.
  fd_ = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    throw FileError("cannot create " + temp_path_.string() + ": " + ErrnoText(errno));
  }
}

BundleFile::~BundleFile() {
  // fd_ is still open only when Finish has not run, since Finish sets it to -1 whatever the
  // outcome.
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temp_path_.c_str());
  }
}

void BundleFile::Truncate(int64_t size) {
  // A failed truncation leaves a longer file; the size kept here still marks where the
  // next entry is written, and Finish() cuts the file to it.
  (void)::ftruncate(fd_, size);
  // size_ stays the logical end of the file even when ftruncate failed.
  size_ = size;
}

void BundleFile::Finish() {
  if (fd_ < 0) return;
  // Cutting to size_ before closing removes any tail left by a failed Truncate.
  const bool cut = ::ftruncate(fd_, size_) == 0;
  // errno is saved here because close or rename may overwrite it.
  const int err = cut ? 0 : errno;
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  // Short-circuit order: the rename is attempted only when both the cut and the close succeeded.
  if (!cut || !closed || std::rename(temp_path_.c_str(), path_.c_str()) != 0) {
    // When the cut failed, the saved errno is reported; otherwise errno comes from close or
    // rename.
    const std::string message = ErrnoText(cut ? errno : err);
    ::unlink(temp_path_.c_str());
    throw FileError("cannot write " + path_.string() + ": " + message);
  }
}

bool AddImageFile2(const fs::path& picture, BundleFile& out, Log& log) {
  const std::string path = picture.string();
  auto fail = [&](const std::string& message) {
    log.WriteLog("ImagesList.AddImageFile2: Error: " + message);
    return false;
  };
  // Only a regular file goes into a bundle: a link could hand the tablet any file of the
  // machine, and a named pipe would hold the bundle (and every push waiting on it) forever.
  struct stat st {};
  FileRefusal refusal = FileRefusal::kNone;
  int err = 0;
  const UniqueFd in = OpenRegularFile(picture, &st, &refusal, &err);
  switch (refusal) {
    case FileRefusal::kNone:
      break;
    case FileRefusal::kMissing:
      log.WriteLog("ImagesList.AddImageFile2: Cannot open file \"" + path + "\"");
      return false;
    case FileRefusal::kLink:
    case FileRefusal::kNotRegular:
      return fail(path + " " + RefusalText(refusal, err) + "; skipped");
    case FileRefusal::kFailed:
      return fail("cannot open " + path + ": " + ErrnoText(err));
  }
  // The data length field has 32 bits, so a file larger than 4 GiB - 1 is refused.
  if (static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFu) return fail(path + " is too large");
  const uint32_t size = static_cast<uint32_t>(st.st_size);

  std::string header;
  const std::string name = BundleEntryName(picture.filename().string());
  PutU32(header, static_cast<uint32_t>(name.size()));
  header += name;
  PutU32(header, size);
  // The entry starts at the logical end, not at the descriptor's position.
  const int64_t start = out.size_;
  std::string error;
  if (!WriteAllAt(out.fd_, header, start)) {
    error = "write: " + ErrnoText(errno);
  } else if (CopyExactly(in.get(), out.fd_, start + static_cast<int64_t>(header.size()), size,
                         &error)) {
    // size_ moves only after both the header and the whole content were written.
    out.size_ = start + static_cast<int64_t>(header.size()) + size;
    return true;
  }
  // Cuts away whatever part of the entry had been written.
  out.Truncate(start);
  return fail("cannot copy " + path + ": " + error);
}

}  // namespace dinerva

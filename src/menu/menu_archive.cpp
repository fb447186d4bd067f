// Threads: Rebuild lists the folder on the calling thread, then the caller and up to
// max_threads_ - 1 pool threads (no more than the files that look changed need) take files by index
// from one atomic counter (largest first) and each fills only its own Job: read, CRC-32, compress
// or reuse. The pool reads cache_ but nothing writes it until every pool thread has been joined
// (std::jthread joins when the pool vector goes out of scope, also when an exception passes). Each
// file's work catches its own exceptions into its Job, so none leaves a thread. The archive is then
// written on the calling thread in listing order, which fixes the output whatever the pool's
// timing.
#include "menu/menu_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>
#include <thread>
#include <vector>

#include "common/file_util.h"
#include "common/regular_file.h"

namespace dinerva {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kOperation = "BuildMenuArchive: Error: ";

constexpr std::array<std::string_view, 9> kLeftOut = {
    "hallplans.xml",          "kurses.xml",    "menuitems.xml",
    "menuselectorgroups.xml", "modifiers.xml", "modischemes.xml",
    "personal.xml",           "settings.xml",  "menu.zip"};

// Writes a file under a temporary name beginning with "." (so that a listing of the folder
// never takes it for content) and renames it into place on Commit; removes it otherwise.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(fs::path target) : target_(std::move(target)) {
    temp_ = TemporaryPathFor(target_);
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw FileError("create " + temp_.string() + ": " + ErrnoText(errno));
    buffer_.reserve(kBufferSize);
  }
  ~AtomicFileWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
  }
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void Write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kBufferSize) {
      Flush();
      if (bytes.size() >= kBufferSize) {
        WriteAll(bytes);
        return;
      }
    }
    buffer_ += bytes;
  }

  // Flushes the file to disk and renames it into place. Returns its status as it stands
  // there (the rename sets its change time).
  struct stat Commit() {
    Flush();
    if (::fsync(fd_) != 0) throw FileError("flush " + temp_.string() + ": " + ErrnoText(errno));
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      throw FileError("rename " + temp_.string() + " to " + target_.string() + ": " +
                      ErrnoText(errno));
    }
    committed_ = true;
    struct stat st {};
    const bool stat_ok = ::fstat(fd_, &st) == 0;
    const int stat_error = errno;
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw FileError("close " + target_.string() + ": " + ErrnoText(errno));
    if (!stat_ok) throw FileError("stat " + target_.string() + ": " + ErrnoText(stat_error));
    return st;
  }

 private:
  static constexpr size_t kBufferSize = 1 << 20;

  void Flush() {
    WriteAll(buffer_);
    buffer_.clear();
  }
  void WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileError("write " + temp_.string() + ": " + ErrnoText(errno));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  fs::path target_;
  fs::path temp_;
  int fd_ = -1;
  bool committed_ = false;
  std::string buffer_;
};

// The rest of an open file, up to EOF; `hint` is its expected size.
std::string ReadRest(int fd, size_t hint, const fs::path& path) {
  std::string out;
  out.resize(hint + 1);
  size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError("read " + path.string() + ": " + ErrnoText(errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    if (have > std::numeric_limits<uint32_t>::max()) {
      throw FileError(path.string() + ": 4 GiB or larger, too large for the archive");
    }
  }
  out.resize(have);
  return out;
}

}  // namespace

bool BelongsInMenuArchive(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && name.substr(dot) == ".bin") return true;
  return std::find(kLeftOut.begin(), kLeftOut.end(), name) == kLeftOut.end();
}

struct MenuArchive::Job {
  enum class Outcome { kVanished, kFailed, kCompressed, kReusedData, kNotRead };

  std::string name;
  fs::path path;
  uint64_t listed_size = 0;

  Outcome outcome = Outcome::kVanished;
  std::string error;
  ZipEntryInfo info;
  CachedEntry entry;
};

MenuArchive::MenuArchive(fs::path program_folder, const Settings& settings, Log& log,
                         unsigned max_threads)
    : program_folder_(std::move(program_folder)),
      settings_(settings),
      log_(log),
      max_threads_(max_threads != 0 ? max_threads
                                    : std::clamp(std::thread::hardware_concurrency(), 1u, 4u)) {}

MenuArchive::Stats MenuArchive::last_stats() const {
  std::lock_guard<std::mutex> lock(build_mu_);
  return stats_;
}

void MenuArchive::Rebuild() {
  std::lock_guard<std::mutex> lock(build_mu_);
  stats_ = Stats{};
  try {
    RebuildLocked();
  } catch (const std::exception& e) {
    log_.WriteLog(std::string(kOperation) + e.what());
  }
}

void MenuArchive::Process(Job& job) const {
  struct stat st {};
  FileRefusal refusal = FileRefusal::kNone;
  int err = 0;
  const UniqueFd file = OpenRegularFile(job.path, &st, &refusal, &err);
  // Vanished, or no longer a regular file, since the listing.
  if (refusal == FileRefusal::kMissing || refusal == FileRefusal::kLink ||
      refusal == FileRefusal::kNotRegular) {
    return;
  }
  if (refusal == FileRefusal::kFailed) {
    throw FileError("open " + job.path.string() + ": " + ErrnoText(err));
  }
  const int fd = file.get();
  if (static_cast<uint64_t>(st.st_size) > std::numeric_limits<uint32_t>::max()) {
    throw FileError(job.path.string() + ": 4 GiB or larger, too large for the archive");
  }
  const int64_t read_start = WallClockNs();
  const FileState stamp = StampOf(st);

  job.info.name = job.name;
  job.info.modified = ToDosDateTime(st.st_mtim.tv_sec);
  job.info.external_attributes =
      zip::kAttributeArchive | ((st.st_mode & S_IWUSR) ? 0 : zip::kAttributeReadOnly);

  const auto cached = cache_.find(job.path.string());
  if (cached != cache_.end() && cached->second.stamp_trusted && cached->second.stamp == stamp) {
    job.entry = cached->second;
    job.outcome = Job::Outcome::kNotRead;
  } else {
    const std::string content = ReadRest(fd, static_cast<size_t>(st.st_size), job.path);
    const uint32_t crc = Crc32(content);
    job.entry.stamp = stamp;
    job.entry.stamp_trusted = StampSettled(stamp, read_start);
    if (cached != cache_.end() && cached->second.data->uncompressed_size == content.size() &&
        cached->second.data->crc32 == (content.empty() ? 0 : crc)) {
      job.entry.data = cached->second.data;
      job.outcome = Job::Outcome::kReusedData;
    } else {
      job.entry.data = std::make_shared<const ZipData>(CompressForZip(content, crc));
      job.outcome = Job::Outcome::kCompressed;
    }
  }
  job.info.method = job.entry.data->method;
  job.info.crc32 = job.entry.data->crc32;
  job.info.uncompressed_size = job.entry.data->uncompressed_size;
}

void MenuArchive::RebuildLocked() {
  if (!settings_.ArchiveImages()) return;
  const fs::path folder = ResolveBelow(program_folder_, "XMLS");
  const fs::path archive = ResolveBelow(program_folder_, "XMLS\\menu.zip");

  std::vector<Job> jobs;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw FileError("list " + folder.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw FileError("list " + folder.string() + ": " + ec.message());
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    // The archive being replaced is never its own entry, whatever the case of its name.
    if (name == archive.filename().string() || !BelongsInMenuArchive(name)) continue;
    std::error_code ec2;
    // Regular files only, as they are: a link would put whatever it points to (the
    // settings with the POS password, say) into an archive any tablet may fetch.
    const fs::file_status status = it->symlink_status(ec2);
    if (status.type() != fs::file_type::regular) {
      if (fs::is_symlink(status) && skipped_links_.First(name)) {
        log_.WriteLog(std::string(kOperation) + it->path().string() +
                      " is a symbolic link; left out");
      }
      continue;
    }
    Job job;
    job.name = std::move(name);
    job.path = it->path();
    job.listed_size = it->file_size(ec2);
    if (ec2) job.listed_size = 0;
    jobs.push_back(std::move(job));
  }

  // Largest first, so that the pool ends together.
  std::vector<size_t> order(jobs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return jobs[a].listed_size > jobs[b].listed_size; });
  std::atomic<size_t> next{0};  // the only state the pool shares besides its own Jobs
  auto work = [&]() noexcept {
    for (size_t k = next.fetch_add(1); k < order.size(); k = next.fetch_add(1)) {
      Job& job = jobs[order[k]];
      try {
        Process(job);
      } catch (const std::exception& e) {
        job.outcome = Job::Outcome::kFailed;
        job.error = e.what();
      } catch (...) {
        job.outcome = Job::Outcome::kFailed;
        job.error = "unknown failure reading " + job.path.string();
      }
    }
  };
  {
    // Helpers only for files that look changed: a file whose trusted stamp still matches is
    // not read, and starting a thread costs more than checking it (Process looks again).
    size_t to_read = 0;
    for (const Job& job : jobs) {
      const auto cached = cache_.find(job.path.string());
      struct stat st {};
      if (cached == cache_.end() || !cached->second.stamp_trusted ||
          ::stat(job.path.c_str(), &st) != 0 || !(StampOf(st) == cached->second.stamp)) {
        ++to_read;
      }
    }
    std::vector<std::jthread> pool;
    const size_t extra = std::min<size_t>(max_threads_, to_read) > 0
                             ? std::min<size_t>(max_threads_, to_read) - 1
                             : 0;
    try {
      for (size_t i = 0; i < extra; ++i) pool.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads than planned; the caller's share grows.
    }
    work();
  }  // joins the pool

  // What the archive holds, in listing order; failures are logged on every rebuild.
  Stats stats;
  std::vector<WrittenEntry> entries;
  std::unordered_map<std::string, CachedEntry> cache;
  for (Job& job : jobs) {
    switch (job.outcome) {
      case Job::Outcome::kVanished:
        continue;
      case Job::Outcome::kFailed:
        ++stats.failed;
        log_.WriteLog(std::string(kOperation) + job.error);
        continue;
      case Job::Outcome::kCompressed:
        ++stats.compressed;
        break;
      case Job::Outcome::kNotRead:
        ++stats.not_read;
        ++stats.reused_data;
        break;
      case Job::Outcome::kReusedData:
        ++stats.reused_data;
        break;
    }
    if (!IsStorableZipName(job.info.name)) {  // this entry only; the archive goes on
      ++stats.failed;
      log_.WriteLog(std::string(kOperation) + job.path.string() +
                    ": zip entry name is empty, too long or not UTF-8: " + job.info.name);
      continue;
    }
    entries.push_back(WrittenEntry{job.info, job.entry.data});
    cache.emplace(job.path.string(), std::move(job.entry));
  }
  stats.entries = entries.size();

  if (SameAsWritten(entries, archive)) {
    stats.unchanged = true;
  } else {
    AtomicFileWriter file(archive);
    ZipWriter writer([&file](std::string_view bytes) { file.Write(bytes); });
    for (const WrittenEntry& e : entries) writer.Add(e.info, e.data->data);
    writer.Finish();
    const FileState stamp = StampOf(file.Commit());
    stats.written = true;
    written_ = std::move(entries);
    written_stamp_ = stamp;
  }
  stats_ = stats;
  cache_ = std::move(cache);
}

bool MenuArchive::SameAsWritten(const std::vector<WrittenEntry>& entries,
                                const fs::path& archive) const {
  if (!written_stamp_ || entries.size() != written_.size()) return false;
  for (size_t i = 0; i < entries.size(); ++i) {
    // The same data object: the bytes the archive holds for this entry.
    if (!(entries[i].info == written_[i].info) || entries[i].data != written_[i].data) {
      return false;
    }
  }
  struct stat st {};
  if (::stat(archive.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return StampOf(st) == *written_stamp_;
}

}  // namespace dinerva

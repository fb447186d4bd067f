#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace dinerva {
namespace {

bool IsPlainNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// 64-bit FNV-1a from `basis`; two bases give the 128 bits of the hashed name.
uint64_t Fnv1a(std::string_view text, uint64_t basis) {
  uint64_t h = basis;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001B3ULL;
  }
  return h;
}

void AppendHex(std::string& out, uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// A folder only this user can write to: ours (or root's, for root), no write for others.
bool IsPrivateFolder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::filesystem::path InstanceLock::RuntimeFolder() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    if (IsPrivateFolder(xdg)) return xdg;
  }
  if (::geteuid() == 0 && IsPrivateFolder("/run")) return "/run";
  return {};
}

std::string InstanceLock::FileStem(std::string_view name) {
  bool plain = !name.empty() && name.size() <= kMaxPlainName && name[0] != '.';
  for (char c : name) plain = plain && IsPlainNameChar(c);
  std::string stem = "dinerva-";
  if (plain) return stem.append(name);
  stem += 'h';
  AppendHex(stem, Fnv1a(name, 0xCBF29CE484222325ULL));
  AppendHex(stem, Fnv1a(name, 0x84222325CBF29CE4ULL));
  return stem;
}

InstanceLock::~InstanceLock() {
  if (fd_ < 0) return;
  // Removed while still locked: a process that opened it meanwhile finds, once it holds the
  // lock, that the name no longer leads to its file, and starts over (see Acquire).
  ::unlink(path_.c_str());
  ::close(fd_);
}

bool InstanceLock::Acquire(const std::string& name, const std::filesystem::path& program_folder) {
  if (fd_ >= 0) return true;
  const std::filesystem::path runtime = RuntimeFolder();
  std::string file = runtime.empty() ? "." : "";
  file += FileStem(name);
  file += ".lock";
  path_ = (runtime.empty() ? program_folder : runtime) / file;
  // A few rounds at most: each new round means the holder released and removed the file
  // between our open and our lock.
  for (int round = 0; round < 5; ++round) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      error_ = errno;
      return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      error_ = errno == EINTR ? EWOULDBLOCK : errno;
      ::close(fd);
      return false;
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino && S_ISREG(held.st_mode)) {
      fd_ = fd;
      error_ = 0;
      return true;
    }
    ::close(fd);
  }
  error_ = EWOULDBLOCK;
  return false;
}

}  // namespace dinerva

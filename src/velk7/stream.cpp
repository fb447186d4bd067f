/*
 * Implements the default Size and ReadRest of Stream and the growable memory stream
 * tHeapMemStream. tHeapMemStream keeps a heap block with a size, a position and a capacity. Write
 * and SetSize grow the block through Reserve, which asks NewCapacity for the capacity and
 * reallocates. A failed reallocation throws StreamError carrying the machine's memory figures. The
 * position may lie past the size, and a later write zero-fills the gap.
 */
#include "velk7/stream.h"

#include <sys/sysinfo.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dinerva {

int64_t Stream::Size() {
  // Measures the size by seeking to the end, then seeks back, so the caller's position is kept.
  const int64_t pos = Seek(0, SeekOrigin::kCurrent);
  const int64_t size = Seek(0, SeekOrigin::kEnd);
  Seek(pos, SeekOrigin::kBegin);
  return size;
}

std::string Stream::ReadRest() {
  std::string out;
  char buf[65536];
  for (;;) {
    const int64_t n = Read(buf, sizeof buf);
    // Stops at the first read that returns 0 (end) or less.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

tHeapMemStream::~tHeapMemStream() { std::free(data_); }

int64_t tHeapMemStream::NewCapacity(int64_t needed, int64_t current) {
  // A need that fits keeps the current capacity, so shrinking never frees memory; only a need of 0
  // returns 0, which Reserve turns into a free.
  if (needed <= current) return needed == 0 ? 0 : current;
  // Example: needed 100, current 0 gives (100 + 4 + 16383) / 16384 = 1 block, so 16384 - 4 =
  // 16380.
  int64_t cap = ((needed + 4 + 16383) / 16384) * 16384 - 4;
  if (current > 0) {
    // Example: current 16380 gives (16380 + 4095 + 4) / 16384 = 1, so 16380; a need of 16381 then
    // takes the larger figure, 32764.
    const int64_t grown = ((current + current / 4 + 4) / 16384) * 16384 - 4;
    if (grown > cap) cap = grown;
  }
  return cap;
}

namespace {

struct MemoryFigures {
  long long avail_phys = 0, avail_virtual = 0;
  int load = 0;
};

MemoryFigures CurrentMemory() {
  MemoryFigures m;
  struct sysinfo si {};
  // When sysinfo fails, every figure stays 0.
  if (::sysinfo(&si) == 0) {
    // sysinfo reports its figures in mem_unit bytes; a unit of 0 is taken as 1.
    const long long unit = si.mem_unit ? si.mem_unit : 1;
    m.avail_phys = static_cast<long long>(si.freeram) * unit;
    m.avail_virtual = static_cast<long long>(si.freeram + si.freeswap) * unit;
    // The load is the percentage of RAM in use.
    if (si.totalram > 0) m.load = static_cast<int>(100 - (si.freeram * 100 / si.totalram));
  }
  return m;
}

}  // namespace

void tHeapMemStream::Reserve(int64_t needed) {
  const int64_t cap = NewCapacity(needed, capacity_);
  if (cap == capacity_) return;
  if (cap == 0) {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
    return;
  }
  // A failed realloc leaves the old block and the stream's fields as they were.
  void* block = std::realloc(data_, static_cast<size_t>(cap));
  if (block == nullptr) {
    // errno is saved before CurrentMemory and snprintf can change it.
    const int err = errno;
    const MemoryFigures m = CurrentMemory();
    char text[256];
    if (data_ != nullptr) {
      std::snprintf(text, sizeof text,
                    "tHeapMemStream ReallocMem(from %lld to %lld) Error=%d dwAvailPhys=%lld "
                    "dwAvailVirtual=%lld dwMemoryLoad=%d",
                    static_cast<long long>(capacity_), static_cast<long long>(cap), err,
                    m.avail_phys, m.avail_virtual, m.load);
    } else {
      std::snprintf(text, sizeof text,
                    "tHeapMemStream alloc (%lld) Error=%d dwAvailPhys=%lld dwAvailVirtual=%lld "
                    "dwMemoryLoad=%d",
                    static_cast<long long>(cap), err, m.avail_phys, m.avail_virtual, m.load);
    }
    throw StreamError(text);
  }
  data_ = static_cast<uint8_t*>(block);
  capacity_ = cap;
}

int64_t tHeapMemStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || position_ >= size_) return 0;
  const int64_t n = std::min(count, size_ - position_);
  std::memcpy(buffer, data_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t tHeapMemStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t end = position_ + count;
  if (end > capacity_) Reserve(end);
  // The gap left by a seek past the end is zeroed before the new bytes land after it.
  if (position_ > size_) std::memset(data_ + size_, 0, static_cast<size_t>(position_ - size_));
  std::memcpy(data_ + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  if (end > size_) size_ = end;
  return count;
}

int64_t tHeapMemStream::Seek(int64_t offset, SeekOrigin origin) {
  int64_t base = origin == SeekOrigin::kBegin     ? 0
                 : origin == SeekOrigin::kCurrent ? position_
                                                  : size_;
  const int64_t pos = base + offset;
  // Seeking past the end is allowed; Read then returns 0 until a write fills the gap.
  if (pos < 0) throw StreamError("tHeapMemStream: seek before the beginning");
  position_ = pos;
  return position_;
}

void tHeapMemStream::SetSize(int64_t size) {
  if (size < 0) throw StreamError("tHeapMemStream: negative size");
  const int64_t old = size_;
  Reserve(size);
  // Only the bytes exposed by growth are zeroed; a shrink keeps the capacity unless the size is 0.
  if (size > old) std::memset(data_ + old, 0, static_cast<size_t>(size - old));
  size_ = size;
  if (position_ > size_) position_ = size_;
}

}  // namespace dinerva

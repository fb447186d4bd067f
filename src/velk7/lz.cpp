#include "velk7/lz.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace dinerva {

namespace {

constexpr int kEndCode = 256;
constexpr int kWidenCode = 257;
constexpr int kResetCode = 258;
constexpr int kFirstCode = 259;
constexpr int kLastCode = 4095;
constexpr int kStartWidth = 9;
constexpr int kMaxWidth = 12;
constexpr int kTableSize = 5021;
constexpr int kProbeStep = 2048;
constexpr int kMaxReadWidth = 16;
constexpr int64_t kBlock = 65536;

// Buffered byte input from a stream.
class ByteReader {
 public:
  explicit ByteReader(Stream& s) : s_(s) {}
  // The next byte, or -1 at the end.
  int Get() {
    if (pos_ == len_) {
      len_ = s_.Read(buf_, kBlock);
      pos_ = 0;
      if (len_ <= 0) {
        len_ = 0;
        return -1;
      }
      any_ = true;
    }
    return buf_[pos_++];
  }
  bool any() const { return any_; }

 private:
  Stream& s_;
  uint8_t buf_[kBlock];
  int64_t pos_ = 0, len_ = 0;
  bool any_ = false;
};

// Buffered byte output; remembers a refused write.
class ByteWriter {
 public:
  explicit ByteWriter(Stream& s) : s_(s) {}
  void Put(uint8_t b) {
    buf_[len_++] = b;
    if (len_ == kBlock) Flush();
  }
  bool Flush() {
    if (len_ > 0 && !failed_) {
      if (s_.Write(buf_, len_) != len_) failed_ = true;
    }
    len_ = 0;
    return !failed_;
  }
  bool failed() const { return failed_; }
  // Room for `n` bytes at once, flushing first when needed (n <= kBlock).
  uint8_t* Reserve(int64_t n) {
    if (len_ + n > kBlock) Flush();
    return buf_ + len_;
  }
  void Commit(int64_t n) {
    len_ += n;
    if (len_ == kBlock) Flush();
  }

 private:
  Stream& s_;
  uint8_t buf_[kBlock];
  int64_t len_ = 0;
  bool failed_ = false;
};

class CodeWriter {
 public:
  explicit CodeWriter(Stream& s) : out_(s) {}
  void Put(uint32_t code, int width) {
    bits_ |= static_cast<uint64_t>(code) << nbits_;
    nbits_ += width;
    while (nbits_ >= 8) {
      out_.Put(static_cast<uint8_t>(bits_));
      bits_ >>= 8;
      nbits_ -= 8;
    }
  }
  bool Finish() {
    if (nbits_ > 0) out_.Put(static_cast<uint8_t>(bits_));
    nbits_ = 0;
    return out_.Flush();
  }
  bool failed() const { return out_.failed(); }

 private:
  ByteWriter out_;
  uint64_t bits_ = 0;
  int nbits_ = 0;
};

struct Slot {
  int32_t code;
  int32_t prefix;
  uint8_t byte;
};

}  // namespace

int LZCompress(Stream& source, Stream& destination) {
  auto reader = std::make_unique<ByteReader>(source);
  int c = reader->Get();
  if (c < 0) return kLZOk;
  auto writer = std::make_unique<CodeWriter>(destination);
  auto table = std::make_unique<Slot[]>(kTableSize);

  int width = 0, next = 0;
  uint32_t threshold = 0;
  auto start = [&] {
    width = kStartWidth;
    next = kFirstCode;
    threshold = (1u << width) - 1;
    for (int i = 0; i < kTableSize; ++i) table[i].code = -1;
  };
  auto emit = [&](uint32_t code) {
    while (code >= threshold && width < kMaxWidth) {
      writer->Put(kWidenCode, width);
      ++width;
      threshold = (1u << width) - 1;
    }
    writer->Put(code, width);
  };

  start();
  uint32_t string = static_cast<uint32_t>(c);
  while ((c = reader->Get()) >= 0) {
    uint32_t index = string ^ (static_cast<uint32_t>(c) << 4);
    while (table[index].code != -1 &&
           !(table[index].prefix == static_cast<int32_t>(string) && table[index].byte == c)) {
      index += kProbeStep;
      if (index >= kTableSize) index -= kTableSize;
    }
    if (table[index].code != -1) {
      string = static_cast<uint32_t>(table[index].code);
      continue;
    }
    bool full = false;
    if (next > kLastCode) {
      full = true;
    } else {
      table[index] = {next, static_cast<int32_t>(string), static_cast<uint8_t>(c)};
      ++next;
    }
    emit(string);
    string = static_cast<uint32_t>(c);
    if (full) {
      writer->Put(kResetCode, width);
      start();
    }
    if (writer->failed()) return kLZWriteRefused;
  }
  emit(string);
  writer->Put(kEndCode, width);
  return writer->Finish() ? kLZOk : kLZWriteRefused;
}

namespace {

class Decompressor {
 public:
  Decompressor(Stream& source, Stream& destination) : in_(source), out_(destination) {}

  int Run() {
    const int r = RunInner();
    // What was decoded before a failure still reaches the destination.
    const bool flushed = out_.Flush();
    if (r == kLZCorrupt && !in_.any()) return kLZOk;
    if (r == kLZOk && !flushed) return kLZWriteRefused;
    return r;
  }

 private:
  enum { kEof = -1 };

  int ReadCode() {
    while (nbits_ < width_) {
      const int b = in_.Get();
      if (b < 0) return kEof;
      bits_ |= static_cast<uint64_t>(b) << nbits_;
      nbits_ += 8;
    }
    const int code = static_cast<int>(bits_ & ((1u << width_) - 1));
    bits_ >>= width_;
    nbits_ -= width_;
    return code;
  }

  // Start state and the first literal. Returns 0 to go on, or a result.
  int Start() {
    width_ = kStartWidth;
    next_ = kFirstCode;
    const int code = ReadCode();
    if (code == kEof) return kLZCorrupt;
    if (code == kEndCode) return 0;
    old_ = code;
    first_ = static_cast<uint8_t>(code);
    out_.Put(first_);
    return out_.failed() ? kLZWriteRefused : 0;
  }

  // Pushes the string of `code` onto the stack, last byte first. False when corrupt.
  bool Expand(int code) {
    while (code > 255) {
      if (code >= kTableSize || sp_ >= kTableSize) return false;
      stack_[sp_++] = suffix_[code];
      code = prefix_[code];
    }
    if (sp_ >= kTableSize) return false;
    stack_[sp_++] = static_cast<uint8_t>(code);
    return true;
  }

  int RunInner() {
    if (int r = Start(); r != 0) return r;
    for (;;) {
      const int code = ReadCode();
      if (code == kEof) return kLZCorrupt;
      if (code == kEndCode) return kLZOk;
      if (code == kWidenCode) {
        if (++width_ > kMaxReadWidth) return kLZCorrupt;
        continue;
      }
      if (code == kResetCode) {
        if (int r = Start(); r != 0) return r;
        continue;
      }
      sp_ = 0;
      if (code < next_) {
        if (!Expand(code)) return kLZCorrupt;
      } else {
        stack_[sp_++] = first_;
        if (!Expand(old_)) return kLZCorrupt;
      }
      first_ = stack_[sp_ - 1];
      uint8_t* dst = out_.Reserve(sp_);
      for (int i = 0; i < sp_; ++i) dst[i] = stack_[sp_ - 1 - i];
      out_.Commit(sp_);
      if (out_.failed()) return kLZWriteRefused;
      if (next_ <= kLastCode) {
        prefix_[next_] = static_cast<uint16_t>(old_);
        suffix_[next_] = first_;
        ++next_;
      }
      old_ = code;
    }
  }

  ByteReader in_;
  ByteWriter out_;
  uint64_t bits_ = 0;
  int nbits_ = 0;
  int width_ = kStartWidth;
  int next_ = kFirstCode;
  int old_ = 0;
  uint8_t first_ = 0;
  int sp_ = 0;
  uint16_t prefix_[kTableSize] = {};
  uint8_t suffix_[kTableSize] = {};
  uint8_t stack_[kTableSize] = {};
};

}  // namespace

int LZDecompress(Stream& source, Stream& destination) {
  auto d = std::make_unique<Decompressor>(source, destination);
  return d->Run();
}

}  // namespace dinerva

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
constexpr int kMaxReadWidth = 16;
constexpr uint32_t kDictSlots = 9973;  // a prime above 8191, for the secondary probe
constexpr int64_t kBlock = 65536;

// Input from a stream in 64 KiB blocks.
class BlockReader {
 public:
  explicit BlockReader(Stream& s) : s_(s), buf_(new uint8_t[kBlock]) {}
  // Refills when the block is used up; false at the end of the stream.
  bool Refill() {
    const int64_t n = s_.Read(buf_.get(), kBlock);
    pos_ = 0;
    len_ = n > 0 ? n : 0;
    if (len_ > 0) any_ = true;
    return len_ > 0;
  }
  bool any() const { return any_; }

  std::unique_ptr<uint8_t[]> const& buf() const { return buf_; }
  int64_t pos_ = 0, len_ = 0;

 private:
  Stream& s_;
  std::unique_ptr<uint8_t[]> buf_;
  bool any_ = false;
};

// Output to a stream in blocks; remembers a refused write.
class BlockWriter {
 public:
  static constexpr int64_t kRoom = kBlock + 8192;
  explicit BlockWriter(Stream& s) : s_(s), buf_(new uint8_t[kRoom]) {}
  // Makes room for `n` more bytes (n <= 8192).
  void Ensure(int64_t n) {
    if (len_ + n > kRoom) Flush();
  }
  bool Flush() {
    if (len_ > 0 && !failed_ && s_.Write(buf_.get(), len_) != len_) failed_ = true;
    len_ = 0;
    return !failed_;
  }
  bool failed() const { return failed_; }
  uint8_t* end() { return buf_.get() + len_; }
  void Advance(int64_t n) {
    len_ += n;
    if (len_ >= kBlock) Flush();
  }

 private:
  Stream& s_;
  std::unique_ptr<uint8_t[]> buf_;
  int64_t len_ = 0;
  bool failed_ = false;
};

}  // namespace

int LZCompress(Stream& source, Stream& destination) {
  BlockReader in(source);
  if (!in.Refill()) return kLZOk;
  BlockWriter out(destination);
  // The dictionary. Where a pair sits in the table never shows in the output, only whether
  // it is there and its code, so a roomier table replaces the 5021-slot table of the
  // format's reference coder: 9973 slots of (prefix << 8 | byte) << 12 | code, 0 when
  // empty (codes start at 259), hashed as (byte << 5) ^ prefix and probed backwards in
  // steps of (9973 - first index), which visits every slot since 9973 is prime.
  auto table = std::make_unique<uint32_t[]>(kDictSlots);
  int width = 0, next = 0;
  uint32_t threshold = 0;
  uint64_t bits = 0;
  int nbits = 0;
  auto put = [&](uint32_t code) {
    bits |= static_cast<uint64_t>(code) << nbits;
    nbits += width;
    if (nbits >= 32) {
      uint8_t* p = out.end();
      p[0] = static_cast<uint8_t>(bits);
      p[1] = static_cast<uint8_t>(bits >> 8);
      p[2] = static_cast<uint8_t>(bits >> 16);
      p[3] = static_cast<uint8_t>(bits >> 24);
      out.Advance(4);
      bits >>= 32;
      nbits -= 32;
    }
  };
  auto start = [&] {
    width = kStartWidth;
    next = kFirstCode;
    threshold = (1u << width) - 1;
    std::memset(table.get(), 0, sizeof(uint32_t) * kDictSlots);
  };
  auto emit = [&](uint32_t code) {
    while (code >= threshold && width < kMaxWidth) {
      put(kWidenCode);
      ++width;
      threshold = (1u << width) - 1;
    }
    put(code);
  };

  start();
  const uint8_t* buf = in.buf().get();
  uint32_t* const dict = table.get();
  uint32_t string = buf[in.pos_++];
  for (;;) {
    if (in.pos_ == in.len_ && !in.Refill()) break;
    const int64_t len = in.len_;
    int64_t pos = in.pos_;
    while (pos < len) {
      const uint32_t c = buf[pos++];
      const uint32_t key = string << 8 | c;
      // The byte's part of the hash is off the dependency chain through `string`.
      int32_t index = static_cast<int32_t>((c << 5) ^ string);
      uint32_t slot = dict[index];
      if (slot != 0 && (slot >> 12) != key) {
        const int32_t step = index == 0 ? 1 : static_cast<int32_t>(kDictSlots) - index;
        do {
          index -= step;
          if (index < 0) index += static_cast<int32_t>(kDictSlots);
          slot = dict[index];
        } while (slot != 0 && (slot >> 12) != key);
      }
      if (slot != 0) {
        string = slot & 0xFFF;
        continue;
      }
      bool full = false;
      if (next > kLastCode) {
        full = true;
      } else {
        dict[index] = key << 12 | static_cast<uint32_t>(next++);
      }
      emit(string);
      string = c;
      if (full) {
        put(kResetCode);
        start();
      }
      if (out.failed()) return kLZWriteRefused;
    }
    in.pos_ = pos;
  }
  emit(string);
  put(kEndCode);
  // The pending bits: whole bytes, then the partial one with its high bits zero.
  uint8_t* p = out.end();
  int n = 0;
  while (nbits > 0) {
    p[n++] = static_cast<uint8_t>(bits);
    bits >>= 8;
    nbits -= 8;
  }
  out.Advance(n);
  return out.Flush() ? kLZOk : kLZWriteRefused;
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
    if (nbits_ < width_) {
      const uint8_t* buf = in_.buf().get();
      while (nbits_ <= 56) {
        if (in_.pos_ == in_.len_ && !in_.Refill()) break;
        bits_ |= static_cast<uint64_t>(buf[in_.pos_++]) << nbits_;
        nbits_ += 8;
      }
      if (nbits_ < width_) return kEof;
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
    out_.Ensure(1);
    *out_.end() = first_;
    out_.Advance(1);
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
      if (code < next_ && (code < 256 || length_[code] != 0)) {
        // A known string: written straight into the output from its end.
        const int n = code < 256 ? 1 : length_[code];
        out_.Ensure(n);
        uint8_t* dst = out_.end();
        int c = code;
        for (int i = n - 1; i > 0; --i) {
          dst[i] = suffix_[c];
          c = prefix_[c];
        }
        dst[0] = static_cast<uint8_t>(c);
        first_ = dst[0];
        out_.Advance(n);
      } else {
        sp_ = 0;
        if (code < next_) {
          if (!Expand(code)) return kLZCorrupt;
        } else {
          stack_[sp_++] = first_;
          if (!Expand(old_)) return kLZCorrupt;
        }
        first_ = stack_[sp_ - 1];
        out_.Ensure(sp_);
        uint8_t* dst = out_.end();
        for (int i = 0; i < sp_; ++i) dst[i] = stack_[sp_ - 1 - i];
        out_.Advance(sp_);
      }
      if (out_.failed()) return kLZWriteRefused;
      if (next_ <= kLastCode) {
        prefix_[next_] = static_cast<uint16_t>(old_);
        suffix_[next_] = first_;
        // The length is known when the prefix is a byte or an entry of this dictionary
        // with a known length; otherwise (only in corrupt input) the checked expansion runs.
        length_[next_] = old_ < 256 ? 2
                         : (old_ > kResetCode && old_ < next_ && length_[old_] != 0)
                             ? static_cast<uint16_t>(length_[old_] + 1)
                             : 0;
        ++next_;
      }
      old_ = code;
    }
  }

  BlockReader in_;
  BlockWriter out_;
  uint64_t bits_ = 0;
  int nbits_ = 0;
  int width_ = kStartWidth;
  int next_ = kFirstCode;
  int old_ = 0;
  uint8_t first_ = 0;
  int sp_ = 0;
  uint16_t prefix_[kTableSize] = {};
  uint16_t length_[kTableSize] = {};  // string length of a dictionary code; 0 unknown
  uint8_t suffix_[kTableSize] = {};
  uint8_t stack_[kTableSize] = {};
};

}  // namespace

int LZDecompress(Stream& source, Stream& destination) {
  auto d = std::make_unique<Decompressor>(source, destination);
  return d->Run();
}

}  // namespace dinerva

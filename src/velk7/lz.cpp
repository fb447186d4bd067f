#include "velk7/lz.h"

#include <bit>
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

namespace {

// The compressor's dictionary: a power-of-two number of slots, each holding a pair's key
// and code side by side, so that one cache line serves a probe. A key is
// generation << 20 | prefix << 8 | byte; a slot whose key is below the current generation's
// is free, so starting a new dictionary clears nothing but moves to the next generation (the
// table is zeroed when the 4095 generations are used up). A pair's first slot is the top
// bits of byte times 0x9E3779B1, xor the prefix; when that slot holds another pair the probe
// steps by 2 * byte + 1. Following a known string thus costs an xor and the load of its code
// per byte, the key being loaded and compared beside that chain. The table has 32768 slots
// for at most 3837 pairs, which keeps collisions, and the mispredicted branches they bring,
// rare (8192 slots probe seven times as often on a menu reply); an input whose first block
// is short, most likely all of it, gets 8192 slots and so less memory to clear.
struct DictSlot {
  uint32_t key;
  uint32_t code;
};
constexpr uint32_t kLargeDictBits = 15;
constexpr uint32_t kSmallDictBits = 13;
constexpr uint32_t kGenerationShift = 20;
constexpr uint32_t kLastGeneration = 4095;

// The packed codes: a 64-bit accumulator of pending bits whose whole bytes are stored after
// every code, into a block buffer with a few bytes to spare past its end.
class CodeWriter {
 public:
  explicit CodeWriter(Stream& s) : s_(s), buf_(new uint8_t[kBlock + kSpare]), p_(buf_.get()) {}

  void Put(uint32_t code, uint32_t width) {
    bits_ |= static_cast<uint64_t>(code) << nbits_;
    nbits_ += width;
    Store(p_, bits_);
    p_ += nbits_ >> 3;
    bits_ >>= nbits_ & ~7u;
    nbits_ &= 7;
  }
  // Writes the block out once it is full. False once the destination refused a write.
  bool Drain() { return p_ - buf_.get() < kBlock || Flush(); }
  // Writes the partial last byte (high bits zero) and everything pending.
  bool Finish() {
    if (nbits_ > 0) *p_++ = static_cast<uint8_t>(bits_);
    nbits_ = 0;
    return Flush();
  }

 private:
  static constexpr int64_t kSpare = 64;
  static void Store(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p, &v, sizeof v);
    } else {
      for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
  }
  bool Flush() {
    const int64_t n = p_ - buf_.get();
    p_ = buf_.get();
    if (n > 0 && !failed_ && s_.Write(buf_.get(), n) != n) failed_ = true;
    return !failed_;
  }

  Stream& s_;
  std::unique_ptr<uint8_t[]> buf_;
  uint8_t* p_;
  uint64_t bits_ = 0;
  uint32_t nbits_ = 0;
  bool failed_ = false;
};

}  // namespace

namespace {

// The compressor over a table of 2^kDictBits slots, from the first block already in `in`.
template <uint32_t kDictBits>
int CompressWith(BlockReader& in, CodeWriter& out) {
  constexpr uint32_t slots = 1u << kDictBits;
  constexpr uint32_t home_shift = 32 - kDictBits;
  auto table = std::make_unique<DictSlot[]>(slots);
  DictSlot* const dict = table.get();
  uint32_t width = 0, next = 0;
  // The widen threshold 2^width - 1, and beyond every code once the width is 12.
  uint32_t threshold = 0;
  // The current generation, in place in a key; keys below it are free slots.
  uint32_t generation = 0;
  auto start = [&] {
    width = kStartWidth;
    next = kFirstCode;
    threshold = (1u << width) - 1;
    if (generation == kLastGeneration << kGenerationShift) {
      std::memset(dict, 0, sizeof(DictSlot) * slots);
      generation = 0;
    }
    generation += 1u << kGenerationShift;
  };
  start();

  const uint8_t* const buf = in.buf().get();
  uint32_t string = buf[in.pos_++];
  for (;;) {
    if (in.pos_ == in.len_ && !in.Refill()) break;
    const uint8_t* p = buf + in.pos_;
    const uint8_t* const end = buf + in.len_;
    while (p < end) {
      const uint32_t c = *p++;
      const uint32_t key = generation | string << 8 | c;
      uint32_t index = (c * 0x9E3779B1u) >> home_shift ^ string;
      uint32_t slot = dict[index].key;
      if (slot == key) [[likely]] {
        string = dict[index].code;
        continue;
      }
      if (slot >= generation) {
        const uint32_t step = c << 1 | 1;
        do {
          index = (index + step) & (slots - 1);
          slot = dict[index].key;
        } while (slot != key && slot >= generation);
        if (slot == key) {
          string = dict[index].code;
          continue;
        }
      }
      // A new pair: it takes the next code while codes remain, and `string` goes out.
      const bool full = next > kLastCode;
      if (!full) {
        dict[index].key = key;
        dict[index].code = next++;
      }
      while (string >= threshold) {
        out.Put(kWidenCode, width);
        ++width;
        threshold = width < kMaxWidth ? (1u << width) - 1 : ~0u;
      }
      out.Put(string, width);
      string = c;
      if (full) {
        out.Put(kResetCode, width);
        start();
      }
      if (!out.Drain()) return kLZWriteRefused;
    }
    in.pos_ = p - buf;
  }
  while (string >= threshold) {
    out.Put(kWidenCode, width);
    ++width;
    threshold = width < kMaxWidth ? (1u << width) - 1 : ~0u;
  }
  out.Put(string, width);
  out.Put(kEndCode, width);
  return out.Finish() ? kLZOk : kLZWriteRefused;
}

}  // namespace

int LZCompress(Stream& source, Stream& destination) {
  BlockReader in(source);
  if (!in.Refill()) return kLZOk;
  CodeWriter out(destination);
  return in.len_ < kBlock ? CompressWith<kSmallDictBits>(in, out)
                          : CompressWith<kLargeDictBits>(in, out);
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

#include "velk7/crypt.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace dinerva {

namespace {

constexpr int kLanes = 32;

// Jump-ahead constants: lane j holds the state after j + 1 steps, state * mul[j] + add[j].
struct Lanes {
  uint32_t mul[kLanes];
  uint32_t add[kLanes];
  constexpr Lanes() : mul(), add() {
    uint32_t m = 1, a = 0;
    for (int j = 0; j < kLanes; ++j) {
      m = m * kRandomMultiplier;
      a = a * kRandomMultiplier + 1;
      mul[j] = m;
      add[j] = a;
    }
  }
};
constexpr Lanes kJump;

// The key stream repeated so that any kLanes bytes from an index below the period are
// one contiguous run.
struct KeyRun {
  uint8_t bytes[256 + kLanes];
  explicit KeyRun(const PreparedKey& key) {
    const uint32_t p = key.period();
    for (uint32_t i = 0; i < sizeof bytes; ++i) bytes[i] = key.k[i % p];
  }
};

}  // namespace

PreparedKey PrepareKey(std::string_view key, bool fold) {
  PreparedKey pk;
  pk.length = static_cast<uint32_t>(std::min<size_t>(key.size(), 255));
  pk.k[0] = static_cast<uint8_t>(pk.length);
  std::memcpy(pk.k + 1, key.data(), pk.length);
  if (fold) {
    for (uint32_t j = 4; j <= pk.length; ++j) pk.k[j % 4] ^= pk.k[j];
  }
  pk.K = static_cast<uint32_t>(pk.k[0]) | static_cast<uint32_t>(pk.k[1]) << 8 |
         static_cast<uint32_t>(pk.k[2]) << 16 | static_cast<uint32_t>(pk.k[3]) << 24;
  return pk;
}

void ApplyXorStream(uint8_t* buffer, size_t n, const PreparedKey& key, uint32_t& state,
                    uint32_t& index) {
  const uint32_t p = key.period();
  const KeyRun run(key);
  uint32_t s = state, ki = index % p;
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    uint8_t r[kLanes];
    for (int j = 0; j < kLanes; ++j) {
      r[j] = static_cast<uint8_t>((s * kJump.mul[j] + kJump.add[j]) >> 24);
    }
    s = s * kJump.mul[kLanes - 1] + kJump.add[kLanes - 1];
    uint8_t* b = buffer + i;
    const uint8_t* k = run.bytes + ki;
    for (int j = 0; j < kLanes; ++j) b[j] ^= r[j] ^ k[j];
    ki += kLanes;
    if (ki >= p) ki %= p;
  }
  for (; i < n; ++i) {
    s = s * kRandomMultiplier + 1;
    buffer[i] ^= static_cast<uint8_t>(s >> 24) ^ key.k[ki];
    if (++ki == p) ki = 0;
  }
  state = s;
  index = ki;
}

void XorCipher(uint8_t* buffer, uint32_t count, std::string_view key, uint32_t seed) {
  if (key.empty()) return;
  const PreparedKey pk = PrepareKey(key);
  uint32_t state = count + pk.K + seed;
  uint32_t index = 0;
  ApplyXorStream(buffer, count, pk, state, index);
}

namespace {

// XORs the key stream k[i mod (L+1)] into the buffer, many bytes at a time.
void ApplyKey(uint8_t* buffer, uint32_t count, const PreparedKey& pk) {
  const uint32_t p = pk.period();
  const KeyRun run(pk);
  uint32_t ki = 0, i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    const uint8_t* k = run.bytes + ki;
    for (int j = 0; j < kLanes; ++j) buffer[i + j] ^= k[j];
    ki += kLanes;
    if (ki >= p) ki %= p;
  }
  for (; i < count; ++i) {
    buffer[i] ^= pk.k[ki];
    if (++ki == p) ki = 0;
  }
}

// The chained passes without the key stream, which the callers apply in a pass of its
// own (it commutes: each byte's key byte is fixed by its index). Encoding feeds the output
// into the state: s' = u ^ c with c = b ^ top(u), u = s * a + 1. Decoding feeds the input.
void EncodeForward(uint8_t* b, uint32_t count, uint32_t s) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t u = s * kRandomMultiplier + 1;
    const uint32_t x = b[i];
    b[i] = static_cast<uint8_t>(x ^ (u >> 24));
    s = (u ^ x) ^ (u >> 24);
  }
}

void EncodeBackward(uint8_t* b, uint32_t count, uint32_t s) {
  for (uint32_t i = count; i-- > 0;) {
    const uint32_t u = s * kRandomMultiplier + 1;
    const uint32_t x = b[i];
    b[i] = static_cast<uint8_t>(x ^ (u >> 24));
    s = (u ^ x) ^ (u >> 24);
  }
}

void DecodeForward(uint8_t* b, uint32_t count, uint32_t s) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t u = s * kRandomMultiplier + 1;
    const uint32_t x = b[i];
    b[i] = static_cast<uint8_t>(x ^ (u >> 24));
    s = u ^ x;
  }
}

void DecodeBackward(uint8_t* b, uint32_t count, uint32_t s) {
  for (uint32_t i = count; i-- > 0;) {
    const uint32_t u = s * kRandomMultiplier + 1;
    const uint32_t x = b[i];
    b[i] = static_cast<uint8_t>(x ^ (u >> 24));
    s = u ^ x;
  }
}

}  // namespace

// In the definitions each pass is c = b ^ rand() ^ key. The encoder's state takes in c, so
// the key must be in b before the pass; the decoder's takes in the enciphered input, so
// its key stream can follow the pass.
void ChainEncode(uint8_t* buffer, uint32_t count, std::string_view key, uint32_t seed) {
  if (key.empty()) return;
  const PreparedKey pk = PrepareKey(key, /*fold=*/true);
  ApplyKey(buffer, count, pk);
  EncodeForward(buffer, count, pk.K ^ count ^ seed);
  ApplyKey(buffer, count, pk);
  EncodeBackward(buffer, count, pk.K ^ seed);
}

void ChainDecode(uint8_t* buffer, uint32_t count, std::string_view key, uint32_t seed) {
  if (key.empty()) return;
  const PreparedKey pk = PrepareKey(key, /*fold=*/true);
  DecodeBackward(buffer, count, pk.K ^ seed);
  ApplyKey(buffer, count, pk);
  DecodeForward(buffer, count, pk.K ^ count ^ seed);
  ApplyKey(buffer, count, pk);
}

tDecodeStream::tDecodeStream(std::unique_ptr<Stream> source, uint32_t size, std::string_view key,
                             uint32_t seed)
    : key_(PrepareKey(key)), active_(!key.empty()), source_(std::move(source)) {
  source_->Seek(0, SeekOrigin::kBegin);
  state_ = size + key_.K + seed;
}

int64_t tDecodeStream::Read(void* buffer, int64_t count) {
  const int64_t n = source_->Read(buffer, count);
  if (n <= 0) return 0;
  if (active_) {
    uint32_t index = read_ % key_.period();
    ApplyXorStream(static_cast<uint8_t*>(buffer), static_cast<size_t>(n), key_, state_, index);
  }
  read_ += static_cast<uint32_t>(n);
  return n;
}

int64_t tDecodeStream::Write(const void*, int64_t) { throw StreamError("not implemented"); }

int64_t tDecodeStream::Seek(int64_t offset, SeekOrigin origin) {
  if ((origin == SeekOrigin::kCurrent && offset == 0) ||
      (origin == SeekOrigin::kBegin && offset == static_cast<int64_t>(read_))) {
    return read_;
  }
  throw StreamError("not implemented");
}

void tDecodeStream::SetSize(int64_t) { throw StreamError("not implemented"); }

}  // namespace dinerva

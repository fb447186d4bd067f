#include "velk7/crypt.h"

#include <algorithm>
#include <array>
#include <cstddef>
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

// The chained passes. Each pass walks the
// `count` bytes of `b` from the first (kStep = +1) or from the last (kStep = -1). With u = s * a +
// 1 and x the byte, a step outputs x ^ top(u); encoding then sets s = u ^ output, decoding s = u ^
// x.

// Encoding is serial by nature: the top byte of u goes into the low byte of the next
// state, and x is the byte with its key byte applied, which runs alongside. The top byte
// is taken from s * a, which differs from that of s * a + 1 only when the low 24 bits of
// s * a are all ones (checked aside), keeping the add off the chain.
template <int kStep>
void EncodePass(uint8_t* b, uint32_t count, uint32_t s, const PreparedKey& pk) {
  if (count == 0) return;
  const uint32_t p = pk.period();
  ptrdiff_t i = kStep > 0 ? 0 : static_cast<ptrdiff_t>(count) - 1;
  uint32_t ki = static_cast<uint32_t>(i) % p;
  for (uint32_t n = 0; n < count; ++n, i += kStep) {
    const uint32_t m = s * kRandomMultiplier;
    const uint32_t x = b[i] ^ pk.k[ki];
    if (kStep > 0) {
      ki = ki + 1 == p ? 0 : ki + 1;
    } else {
      ki = ki == 0 ? p - 1 : ki - 1;
    }
    if (__builtin_expect((m & 0xFFFFFFu) == 0xFFFFFFu, 0)) {
      const uint32_t c = x ^ ((m + 1) >> 24);
      b[i] = static_cast<uint8_t>(c);
      s = (m + 1) ^ c;
      continue;
    }
    const uint32_t c = x ^ (m >> 24);
    b[i] = static_cast<uint8_t>(c);
    s = (m + 1) ^ c;
  }
}

// Decoding feeds known bytes into the state, which splits each step in two. The low
// byte l of the state follows l' = (5 * l + 1) ^ x (a mod 256 is 5), a chain of one short
// add and an xor. The rest, w = s with its low byte cleared, follows the linear
// w' = a * w + h(l) with h(l) = (a * l + 1) & ~0xFF, because the byte xor never reaches
// above the low byte. Being linear in w, four steps fold into one:
// w4 = a^4 * w + a^3 h(l0) + a^2 h(l1) + a h(l2) + h(l3), so the multiply chain advances
// four bytes at a time while the low-byte chain runs ahead. top(u) is the top byte of w'.
struct HTables {
  uint32_t h[4][256];  // h[k][l] = a^k * h(l)
  constexpr HTables() : h() {
    for (uint32_t l = 0; l < 256; ++l) {
      uint32_t v = (l * kRandomMultiplier + 1) & ~0xFFu;
      for (int k = 0; k < 4; ++k, v *= kRandomMultiplier) h[k][l] = v;
    }
  }
};
constexpr HTables kH;

// The decoding pass also applies the key stream (k[i mod (L+1)] for byte i), so each pass
// reads and writes the buffer once.
template <int kStep>
void DecodePass(uint8_t* b, uint32_t count, uint32_t s, const PreparedKey& pk, const KeyRun& run) {
  constexpr uint32_t a = kRandomMultiplier, a4 = a * a * a * a;
  const int32_t p = static_cast<int32_t>(pk.period());
  uint32_t l = s;  // only the low byte counts
  uint32_t w = s & ~0xFFu;
  ptrdiff_t i = kStep > 0 ? 0 : static_cast<ptrdiff_t>(count) - 1;
  // The key index of the block's lowest byte: i going up, i - 3 going down.
  int32_t kb = count < 4 ? 0 : static_cast<int32_t>((kStep > 0 ? i : i - 3) % p);
  uint32_t n = 0;
  for (; n + 4 <= count; n += 4, i += 4 * kStep) {
    const uint32_t x0 = b[i], x1 = b[i + kStep], x2 = b[i + 2 * kStep], x3 = b[i + 3 * kStep];
    const uint8_t* k = run.bytes + kb;
    // Key bytes of x0..x3: k[0..3] going up, k[3..0] going down.
    const uint32_t k0 = kStep > 0 ? k[0] : k[3], k1 = kStep > 0 ? k[1] : k[2];
    const uint32_t k2 = kStep > 0 ? k[2] : k[1], k3 = kStep > 0 ? k[3] : k[0];
    const uint32_t l0 = l & 0xFF;
    const uint32_t m1 = (l * 5 + 1) ^ x0;
    const uint32_t m2 = (m1 * 5 + 1) ^ x1;
    const uint32_t m3 = (m2 * 5 + 1) ^ x2;
    l = (m3 * 5 + 1) ^ x3;
    const uint32_t l1 = m1 & 0xFF, l2 = m2 & 0xFF, l3 = m3 & 0xFF;
    const uint32_t w1 = a * w + kH.h[0][l0];
    const uint32_t w2 = a * w1 + kH.h[0][l1];
    const uint32_t w3 = a * w2 + kH.h[0][l2];
    w = a4 * w + (kH.h[3][l0] + kH.h[2][l1] + kH.h[1][l2] + kH.h[0][l3]);
    b[i] = static_cast<uint8_t>(x0 ^ k0 ^ (w1 >> 24));
    b[i + kStep] = static_cast<uint8_t>(x1 ^ k1 ^ (w2 >> 24));
    b[i + 2 * kStep] = static_cast<uint8_t>(x2 ^ k2 ^ (w3 >> 24));
    b[i + 3 * kStep] = static_cast<uint8_t>(x3 ^ k3 ^ (w >> 24));
    if (kStep > 0) {
      kb += 4;
      if (kb >= p) kb %= p;
    } else {
      kb -= 4;
      while (kb < 0) kb += p;
    }
  }
  uint32_t ki = static_cast<uint32_t>(i >= 0 ? i % p : 0);
  for (; n < count; ++n, i += kStep) {
    const uint32_t x = b[i];
    w = a * w + kH.h[0][l & 0xFF];
    l = (l * 5 + 1) ^ x;
    b[i] = static_cast<uint8_t>(x ^ pk.k[ki] ^ (w >> 24));
    if (kStep > 0) {
      ki = ki + 1 == static_cast<uint32_t>(p) ? 0 : ki + 1;
    } else {
      ki = ki == 0 ? static_cast<uint32_t>(p) - 1 : ki - 1;
    }
  }
}

}  // namespace

// In the definitions each pass is c = b ^ rand() ^ key. The encoder's state takes in c, the
// decoder's the enciphered input; both apply the key as they go.
void ChainEncode(uint8_t* buffer, uint32_t count, std::string_view key, uint32_t seed) {
  if (key.empty()) return;
  const PreparedKey pk = PrepareKey(key, /*fold=*/true);
  EncodePass<1>(buffer, count, pk.K ^ count ^ seed, pk);
  EncodePass<-1>(buffer, count, pk.K ^ seed, pk);
}

void ChainDecode(uint8_t* buffer, uint32_t count, std::string_view key, uint32_t seed) {
  if (key.empty()) return;
  const PreparedKey pk = PrepareKey(key, /*fold=*/true);
  const KeyRun run(pk);
  DecodePass<-1>(buffer, count, pk.K ^ seed, pk, run);
  DecodePass<1>(buffer, count, pk.K ^ count ^ seed, pk, run);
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

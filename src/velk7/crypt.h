// The ciphers of the central-server exchange and the stream that deciphers while it is
// read. Byte-exact: the server applies the same procedures.
//
// Key preparation: the key text becomes k[0..255] with k[0] = L (its length cut to 255)
// and k[1..L] its bytes; for L < 3 the bytes up to k[3] are zero. K is the little-endian
// value of k[0..3]. Byte i of the key stream is k[i mod (L+1)], so the length byte takes
// part. The generator is state := state * 0x08088405 + 1 (mod 2^32); with range 256 its
// value is the top byte of the new state.
//
// XorCipher:   state = count + K + seed; buf[i] ^= rand() ^ key[i].
// ChainEncode: k[0..3] folded with every later key byte (k[j%4] ^= k[j], j = 4..L), K from
//              the folded bytes; a forward pass from K ^ count ^ seed and a backward pass
//              from K ^ seed, each c = buf[i] ^ rand() ^ key[i], then state ^= c.
// ChainDecode: the same passes in reverse order, feeding the enciphered byte into the state.
//
// All procedures are reentrant: each keeps its generator state in a local variable, which
// serves the same purpose as a per-thread one. An empty key leaves the buffer unchanged.
#ifndef DINERVA_VELK7_CRYPT_H_
#define DINERVA_VELK7_CRYPT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "velk7/stream.h"

namespace dinerva {

constexpr uint32_t kRandomMultiplier = 134775813;  // 0x08088405

// Advances `state` one step and returns the upper 32 bits of range * state.
inline uint32_t NextRandom(uint32_t range, uint32_t& state) {
  state = state * kRandomMultiplier + 1;
  return static_cast<uint32_t>((static_cast<uint64_t>(range) * state) >> 32);
}

struct PreparedKey {
  uint8_t k[256] = {};
  uint32_t length = 0;  // L
  uint32_t K = 0;       // little-endian k[0..3]
  uint32_t period() const { return length + 1; }
};

// The key preparation above; `fold` applies ChainEncode's folding of k[0..3].
PreparedKey PrepareKey(std::string_view key, bool fold = false);

// The procedure signature of the exchange: transforms `buffer` in place.
using CipherProc = void (*)(uint8_t* buffer, uint32_t count, std::string_view key, uint32_t seed);

void XorCipher(uint8_t* buffer, uint32_t count, std::string_view key, uint32_t seed);
void ChainEncode(uint8_t* buffer, uint32_t count, std::string_view key, uint32_t seed);
void ChainDecode(uint8_t* buffer, uint32_t count, std::string_view key, uint32_t seed);

// XorCipher's key stream applied to `n` bytes, continuing from generator `state` at key
// stream index `index`; both are advanced. Several lanes run at once through the
// generator's jump-ahead, state * a^j + (a^j - 1) / (a - 1); the result equals the serial
// loop byte for byte.
void ApplyXorStream(uint8_t* buffer, size_t n, const PreparedKey& key, uint32_t& state,
                    uint32_t& index);

// A read-only stream over `source` (owned) that yields exactly what XorCipher applied to
// the whole source with count `size` and `seed` would give. Construction sets the
// source's position to 0. Seek is allowed only by 0 from the current position or to the
// number of bytes read from the beginning (both return that number); any other seek, a
// write or a size change throws StreamError "not implemented". An empty key passes the
// bytes through.
class tDecodeStream : public Stream {
 public:
  tDecodeStream(std::unique_ptr<Stream> source, uint32_t size, std::string_view key, uint32_t seed);

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetSize(int64_t size) override;
  int64_t Size() override { return source_->Size(); }
  const char* ClassName() const override { return "tDecodeStream"; }

 private:
  PreparedKey key_;
  bool active_;
  std::unique_ptr<Stream> source_;
  uint32_t state_;
  uint32_t read_ = 0;
};

}  // namespace dinerva

#endif  // DINERVA_VELK7_CRYPT_H_

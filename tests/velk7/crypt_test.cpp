/*
 * Checks the velk7 ciphers and the decoding stream against a reference in namespace ref that
 * prepares keys and draws random bytes on its own. The reference is first pinned to fixed known
 * answers, then used as the oracle for XorCipher, ChainEncode and ChainDecode over many keys,
 * lengths and seeds. XorCipher draws one generator byte per data byte from a start state made of
 * length, key and seed. The chain ciphers run a forward and a backward pass whose state also takes
 * in each cipher byte. tDecodeStream, read in pieces, must give what XorCipher gives over the
 * whole data.
 */
#include "velk7/crypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>

#include "velk7/stream.h"

namespace dinerva {
namespace {

// The same n and seed always give the same bytes, so a failing case repeats; each byte is the low
// 8 bits of one generator output.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// A writable view of the string's buffer for the in-place cipher calls; it stays valid only while
// s is not resized.
uint8_t* Bytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// Upper-case hex pairs joined by single spaces, the format of the known answers: the bytes 0x0A,
// 0xFF give "0A FF".
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A reference written from the definitions of the ciphers alone, sharing nothing with the
// code under test: its own key preparation and generator.
namespace ref {

// Key bytes as the ciphers use them: k[0] holds the cut length L and k[1..L] the key, so data
// index i uses k[i % (L + 1)]. For "ab": k = 2, 'a', 'b', the period is 3, and K = 0x00626102.
struct Key {
  uint8_t k[256] = {};
  uint32_t period = 1;  // L + 1
  uint32_t K = 0;
};

// k[0] = L (the length cut to 255), k[1..L] the key's bytes, zeros up to k[3]; with `fold`
// k[j mod 4] ^= k[j] for j = 4..L. K is k[0..3] read little-endian.
Key Prepare(std::string_view key, bool fold) {
  Key r;
  // Keys over 255 bytes keep only their first 255, which fill k[1..255].
  const size_t length = std::min<size_t>(key.size(), 255);
  r.k[0] = static_cast<uint8_t>(length);
  for (size_t i = 0; i < length; ++i) r.k[1 + i] = static_cast<uint8_t>(key[i]);
  if (fold) {
    // Folding writes only k[0..3]: for "abcde", j = 4 gives k[0] = 5 ^ 'd' and j = 5 gives k[1] =
    // 'a' ^ 'e'. k[4..L] stay as they were and still take part in the cycle.
    for (size_t j = 4; j <= length; ++j) r.k[j % 4] ^= r.k[j];
  }
  r.period = static_cast<uint32_t>(length) + 1;
  // K is read after folding, so a folded key changes the start state as well as the cycled bytes.
  r.K = r.k[0] + 256u * r.k[1] + 65536u * r.k[2] + 16777216u * r.k[3];
  return r;
}

// state := state * 134775813 + 1 mod 2^32; the value is (256 * state) / 2^32.
uint8_t Next(uint32_t& state) {
  // The product is taken in 64 bits, so the multiply cannot overflow before the reduction mod
  // 2^32.
  state = static_cast<uint32_t>((uint64_t{state} * 134775813u + 1u) % 4294967296u);
  // 256 * state / 2^32 is state >> 24, the top byte: from state 0 the next state is 1, giving 0,
  // then 0x08088406, giving 0x08.
  return static_cast<uint8_t>((uint64_t{256} * state) / 4294967296u);
}

std::string Xor(std::string data, std::string_view key, uint32_t seed) {
  // With no key the data comes back unchanged; the chain ciphers below do the same.
  if (key.empty()) return data;
  const Key k = Prepare(key, false);
  // The sum wraps mod 2^32. The state never takes in data, so running Xor twice with the same key
  // and seed restores the input.
  uint32_t state = static_cast<uint32_t>(data.size()) + k.K + seed;
  for (size_t i = 0; i < data.size(); ++i) {
    const uint8_t r = Next(state);
    data[i] = static_cast<char>(static_cast<uint8_t>(data[i]) ^ r ^ k.k[i % k.period]);
  }
  return data;
}

std::string ChainEncode(std::string data, std::string_view key, uint32_t seed) {
  if (key.empty()) return data;
  const Key k = Prepare(key, true);
  const uint32_t count = static_cast<uint32_t>(data.size());
  // The state takes in the cipher byte just written, so every later byte in the pass depends on
  // all earlier ones.
  auto step = [&](uint32_t& state, uint32_t i) {
    const uint8_t r = Next(state);
    const uint8_t c = static_cast<uint8_t>(static_cast<uint8_t>(data[i]) ^ r ^ k.k[i % k.period]);
    state ^= c;
    data[i] = static_cast<char>(c);
  };
  // The forward pass starts from K ^ count ^ seed; the backward pass then starts from K ^ seed and
  // runs over the forward output.
  uint32_t state = k.K ^ count ^ seed;
  for (uint32_t i = 0; i < count; ++i) step(state, i);
  state = k.K ^ seed;
  // i-- > 0 tests before it decrements, so count 0 runs no step and the last index reached is 0.
  for (uint32_t i = count; i-- > 0;) step(state, i);
  return data;
}

std::string ChainDecode(std::string data, std::string_view key, uint32_t seed) {
  if (key.empty()) return data;
  const Key k = Prepare(key, true);
  const uint32_t count = static_cast<uint32_t>(data.size());
  auto step = [&](uint32_t& state, uint32_t i) {
    const uint8_t r = Next(state);
    const uint8_t in = static_cast<uint8_t>(data[i]);
    // The state takes in the input byte before that byte is changed. It is the byte the encoder
    // took in, so both generators run the same sequence and the XOR undoes itself.
    state ^= in;
    data[i] = static_cast<char>(static_cast<uint8_t>(in ^ r ^ k.k[i % k.period]));
  };
  // Undoes the passes in reverse order: the backward pass first, from K ^ seed, then the forward
  // pass from K ^ count ^ seed.
  uint32_t state = k.K ^ seed;
  for (uint32_t i = count; i-- > 0;) step(state, i);
  state = k.K ^ count ^ seed;
  for (uint32_t i = 0; i < count; ++i) step(state, i);
  return data;
}

}  // namespace ref

// Named wrappers, so the tests below read as comparisons with a step-by-step definition.
std::string SerialXor(std::string data, std::string_view key, uint32_t seed) {
  return ref::Xor(std::move(data), key, seed);
}
std::string LiteralChainEncode(std::string data, std::string_view key, uint32_t seed) {
  return ref::ChainEncode(std::move(data), key, seed);
}
std::string LiteralChainDecode(std::string data, std::string_view key, uint32_t seed) {
  return ref::ChainDecode(std::move(data), key, seed);
}

// Known answers, worked out apart from this code base from the definitions: each cipher
// over a few inputs, keys (short and padded, folded over several rounds) and seeds.
TEST(Ciphers, GiveTheKnownAnswers) {
  struct Case {
    std::string plain, key;
    uint32_t seed;
    const char *xor_cipher, *chain_encode, *chain_decode;
  } cases[] = {
      {"Hello, POS!", "secret", 0x12345678, "62 94 CA A0 C8 44 FC A5 8E 36 72",
       "33 F8 14 F7 46 86 19 88 5D AB 46", "DA F6 B6 0B D1 28 13 26 60 5B F9"},
      {std::string(8, '\0'), "k", 0, "D6 AC 30 F3 F4 4B 36 EA", "A5 FC C2 6D 18 B1 03 ED",
       "05 3E 95 67 03 44 E0 36"},
      {"<Request/>", "ab", 0xFFFFFFFF, "22 E5 92 4A C0 48 A8 84 0B B6",
       "46 31 8F 3F 6F F4 A6 E4 67 83", "E8 B1 F3 F4 E8 55 DD 46 F0 C1"},
      {std::string(
           "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11\x12\x13", 20),
       "a longer transport key", 4242,
       "53 58 15 5A 47 52 A4 70 81 E3 97 FE 12 9E 93 C6 D2 31 80 56",
       "EB 7C AA 07 80 77 4E DB E8 D7 94 62 F2 4A 64 A8 AA AF A5 AE",
       "7C 9A 41 06 B7 C7 B7 F2 B2 E4 6B 59 7B FC 01 1D 7C 87 B8 BD"},
  };
  for (const Case& c : cases) {
    const uint32_t n = static_cast<uint32_t>(c.plain.size());
    std::string data = c.plain;
    XorCipher(Bytes(data), n, c.key, c.seed);
    EXPECT_EQ(Hex(data), c.xor_cipher) << c.key;
    data = c.plain;
    ChainEncode(Bytes(data), n, c.key, c.seed);
    EXPECT_EQ(Hex(data), c.chain_encode) << c.key;
    // Decoding the encoded bytes gives back the plain text.
    ChainDecode(Bytes(data), n, c.key, c.seed);
    EXPECT_EQ(data, c.plain) << c.key;
    // ChainDecode is also checked on plain data as a mapping of its own, not only as the inverse
    // of ChainEncode.
    data = c.plain;
    ChainDecode(Bytes(data), n, c.key, c.seed);
    EXPECT_EQ(Hex(data), c.chain_decode) << c.key;
    // The reference gives the same answers, so that the random comparisons below stand on
    // known ground.
    EXPECT_EQ(Hex(ref::Xor(c.plain, c.key, c.seed)), c.xor_cipher) << c.key;
    EXPECT_EQ(Hex(ref::ChainEncode(c.plain, c.key, c.seed)), c.chain_encode) << c.key;
    EXPECT_EQ(Hex(ref::ChainDecode(c.plain, c.key, c.seed)), c.chain_decode) << c.key;
  }
}

TEST(PrepareKey, PadsShortKeysAndCutsLongOnes) {
  PreparedKey pk = PrepareKey("ab");
  EXPECT_EQ(pk.length, 2u);
  EXPECT_EQ(pk.K, 0x00626102u);
  // An empty key gives k[0] = 0, and so K = 0.
  pk = PrepareKey("");
  EXPECT_EQ(pk.K, 0u);
  // 300 bytes are cut to 255, which reach the last slot, k[255].
  pk = PrepareKey(std::string(300, 'z'));
  EXPECT_EQ(pk.length, 255u);
  EXPECT_EQ(pk.k[0], 255);
  EXPECT_EQ(pk.k[255], 'z');
  // Folding: k[j % 4] ^= k[j] for j = 4..L.
  pk = PrepareKey("abcde", /*fold=*/true);
  EXPECT_EQ(pk.k[0], 5 ^ 'd');
  EXPECT_EQ(pk.k[1], 'a' ^ 'e');
  EXPECT_EQ(pk.K, static_cast<uint32_t>((5 ^ 'd') | ('a' ^ 'e') << 8 | 'b' << 16 | 'c' << 24));
  EXPECT_EQ(pk.K, 0x63620461u);
  // Folded over several rounds of four: k[0..3] = 6E 56 4D 2B, the rest unchanged.
  pk = PrepareKey("a longer transport key", /*fold=*/true);
  EXPECT_EQ(pk.length, 22u);
  EXPECT_EQ(pk.K, 0x2B4D566Eu);
  // Folding leaves k[4] onward alone: k[4] is still the key's fourth byte, 'o'.
  EXPECT_EQ(pk.k[4], 'o');
  // Without folding, K is the plain little-endian read of k[0..3], here 22, 'a', ' ', 'l'.
  EXPECT_EQ(PrepareKey("a longer transport key").K, 0x6C206116u);
}

TEST(NextRandom, IsTheTopPartOfTheNewState) {
  // The first states from 0, worked out apart from this code: 1, 0x08088406, 0xDC6DAC1F,
  // 0x33DC589C.
  const uint32_t states[] = {0x00000001u, 0x08088406u, 0xDC6DAC1Fu, 0x33DC589Cu};
  uint32_t state = 0;
  for (uint32_t want : states) {
    // Checks both the returned value, the top byte of the new state, and the state that NextRandom
    // updates in place.
    EXPECT_EQ(NextRandom(256, state), want >> 24);
    EXPECT_EQ(state, want);
  }
}

TEST(XorCipher, EqualsTheSerialLoopForEveryLengthAndKey) {
  const std::string keys[] = {
      "k", "ab", "abc", "secret", std::string(40, 'q'), RandomBytes(255, 3), RandomBytes(400, 4)};
  for (const std::string& key : keys) {
    // Lengths around 32, 64 and 256 and over 65535, with short keys, 255-byte keys and keys over
    // 255 bytes, each against the byte-at-a-time reference.
    for (size_t n : {0, 1, 2, 15, 31, 32, 33, 63, 64, 65, 100, 255, 256, 257, 1000, 70000}) {
      std::string data = RandomBytes(n, static_cast<uint32_t>(n));
      const std::string want = SerialXor(data, key, 0x12345678);
      XorCipher(Bytes(data), static_cast<uint32_t>(n), key, 0x12345678);
      ASSERT_EQ(data, want) << "key " << key.size() << " n " << n;
    }
  }
}

TEST(XorCipher, IsItsOwnInverseAndLeavesDataAloneWithoutKey) {
  const std::string plain = RandomBytes(5000, 9);
  std::string data = plain;
  XorCipher(Bytes(data), 5000, "pwd", 77);
  // The first pass must change the data, so that the restore below means something.
  EXPECT_NE(data, plain);
  XorCipher(Bytes(data), 5000, "pwd", 77);
  EXPECT_EQ(data, plain);
  // An empty key leaves the data as it is for all three calls.
  XorCipher(Bytes(data), 5000, "", 77);
  ChainEncode(Bytes(data), 5000, "", 77);
  ChainDecode(Bytes(data), 5000, "", 77);
  EXPECT_EQ(data, plain);
}

TEST(ChainDecode, InvertsChainEncode) {
  for (const std::string& key :
       {std::string("a"), std::string("abcd"), std::string("longer key!"), RandomBytes(300, 5)}) {
    for (size_t n : {0, 1, 2, 3, 17, 4096, 65536}) {
      const std::string plain = RandomBytes(n, 11);
      std::string data = plain;
      ChainEncode(Bytes(data), static_cast<uint32_t>(n), key, 0xCAFE);
      if (n > 2) {
        EXPECT_NE(data, plain);
      }
      ChainDecode(Bytes(data), static_cast<uint32_t>(n), key, 0xCAFE);
      ASSERT_EQ(data, plain) << key.size() << " " << n;
    }
  }
}

TEST(ChainEncode, EqualsItsStepByStepDefinition) {
  for (const std::string& key :
       {std::string("a"), std::string("abc"), std::string("longer key!"), RandomBytes(300, 6)}) {
    for (size_t n : {0, 1, 31, 33, 1000, 70001}) {
      std::string data = RandomBytes(n, 21);
      // The reference works on a copy, so data still holds the plain bytes when ChainEncode runs
      // on it.
      const std::string want = LiteralChainEncode(data, key, 99);
      ChainEncode(Bytes(data), static_cast<uint32_t>(n), key, 99);
      ASSERT_EQ(data, want) << key.size() << " " << n;
    }
  }
}

// Random keys, lengths and seeds against the step-by-step definitions. Some seeds are
// chosen so that a pass starts from a state whose product with the multiplier has its low
// 24 bits all ones, where adding 1 carries into the top byte the cipher uses.
TEST(ChainCipher, EqualsTheDefinitionsForRandomKeysLengthsAndSeeds) {
  std::mt19937 gen(2024);
  uint32_t inverse = kRandomMultiplier;  // the multiplier's inverse mod 2^32, by Newton
  // Each Newton step doubles the number of correct low bits. An odd multiplier is its own inverse
  // mod 8, so five steps give 3 × 32 = 96 ≥ 32 bits.
  for (int i = 0; i < 5; ++i) inverse *= 2 - kRandomMultiplier * inverse;
  ASSERT_EQ(inverse * kRandomMultiplier, 1u);
  for (int round = 0; round < 400; ++round) {
    // Every fourth round takes a key of up to 300 bytes, so cutting to 255 is covered; the other
    // rounds take 1 to 12 bytes.
    const size_t key_length = 1 + gen() % (round % 4 == 0 ? 300 : 12);
    const std::string key = RandomBytes(key_length, gen());
    // The first 300 rounds walk every length from 0 to 299; later rounds take random lengths under
    // 20000.
    const size_t n = round < 300 ? round : gen() % 20000;
    const std::string plain = RandomBytes(n, gen());
    const uint32_t count = static_cast<uint32_t>(n);
    // Rounds with round % 3 == 0 keep this random seed; the others replace it below.
    uint32_t seed = gen();
    // A random top byte over 24 one bits, times the inverse: this state times the multiplier gives
    // that value, so the + 1 of the next step carries into the top byte.
    const uint32_t carry_state = ((gen() << 24) | 0xFFFFFFu) * inverse;
    // The folded K from the reference, needed to choose a seed that puts a pass's start at
    // carry_state.
    const uint32_t K = ref::Prepare(key, /*fold=*/true).K;
    if (round % 3 == 1) seed = carry_state ^ K ^ count;  // the forward pass starts there
    if (round % 3 == 2) seed = carry_state ^ K;          // the backward pass starts there
    std::string data = plain;
    ChainEncode(Bytes(data), count, key, seed);
    ASSERT_EQ(data, LiteralChainEncode(plain, key, seed)) << "round " << round;
    std::string decoded = plain;
    ChainDecode(Bytes(decoded), count, key, seed);
    ASSERT_EQ(decoded, LiteralChainDecode(plain, key, seed)) << "round " << round;
    // Decoding the encoded data must give back the plain bytes.
    ChainDecode(Bytes(data), count, key, seed);
    ASSERT_EQ(data, plain) << "round " << round;
  }
}

TEST(ChainEncode, DependsOnCountSeedAndEveryEarlierByte) {
  const std::string plain = RandomBytes(64, 12);
  auto encode = [&](std::string data, uint32_t count, uint32_t seed) {
    ChainEncode(Bytes(data), count, "key", seed);
    return data;
  };
  const std::string base = encode(plain, 64, 1);
  // With count 63 only the first 63 bytes are touched, and since count goes into the forward start
  // state those bytes must differ.
  EXPECT_NE(encode(plain, 63, 1).substr(0, 63), base.substr(0, 63));
  EXPECT_NE(encode(plain, 64, 2), base);
  std::string changed = plain;
  // Flips one bit of the first byte only.
  changed[0] ^= 1;
  const std::string other = encode(changed, 64, 1);
  // The forward pass carries the change to the last byte, the backward pass back to the first.
  EXPECT_NE(other[63], base[63]);
  EXPECT_NE(other[1], base[1]);
}

TEST(tDecodeStream, ReadInOddPiecesEqualsXorOverTheWhole) {
  const std::string plain = RandomBytes(200000, 13);
  std::string whole = plain;
  XorCipher(Bytes(whole), static_cast<uint32_t>(whole.size()), "transport", 4242);
  // Piece sizes of 1, odd sizes and one over 65536 split the data at many offsets, so the stream
  // must keep its generator state between reads.
  for (size_t piece : {1, 7, 31, 32, 1000, 65537}) {
    auto source = std::make_unique<tHeapMemStream>();
    source->WriteAll(plain);
    // The stream is given the total length, key and seed, which its start state needs, and decodes
    // what it reads from source.
    tDecodeStream ds(std::move(source), static_cast<uint32_t>(plain.size()), "transport", 4242);
    // Seeking to the start before any read is allowed and reports position 0.
    EXPECT_EQ(ds.Seek(0, SeekOrigin::kBegin), 0);
    std::string got;
    std::string buf(piece, '\0');
    for (;;) {
      const int64_t n = ds.Read(buf.data(), static_cast<int64_t>(piece));
      // Read returns 0 once all the data has been read.
      if (n == 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
    }
    ASSERT_EQ(got, whole) << piece;
    EXPECT_EQ(ds.Seek(0, SeekOrigin::kCurrent), static_cast<int64_t>(plain.size()));
    // Once reading has moved past the start, seeking back throws StreamError; so does any Write.
    EXPECT_THROW(ds.Seek(0, SeekOrigin::kBegin), StreamError);
    EXPECT_THROW(ds.Write("x", 1), StreamError);
  }
}

}  // namespace
}  // namespace dinerva

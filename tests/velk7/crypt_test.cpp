#include "velk7/crypt.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "velk7/stream.h"

namespace dinerva {
namespace {

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

uint8_t* Bytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// The cipher written as one plain loop over the generator, as the reference.
std::string SerialXor(std::string data, std::string_view key, uint32_t seed) {
  if (key.empty()) return data;
  const PreparedKey pk = PrepareKey(key);
  uint32_t state = static_cast<uint32_t>(data.size()) + pk.K + seed;
  for (size_t i = 0; i < data.size(); ++i) {
    const uint32_t r = NextRandom(256, state);
    data[i] = static_cast<char>(static_cast<uint8_t>(data[i]) ^ r ^ pk.k[i % (pk.length + 1)]);
  }
  return data;
}

// ChainEncode written step by step from its definition, as the reference.
std::string LiteralChainEncode(std::string data, std::string_view key, uint32_t seed) {
  if (key.empty()) return data;
  const PreparedKey pk = PrepareKey(key, /*fold=*/true);
  const uint32_t count = static_cast<uint32_t>(data.size());
  const uint32_t p = pk.length + 1;
  uint32_t state = pk.K ^ count ^ seed;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t r = NextRandom(256, state);
    const uint8_t c = static_cast<uint8_t>(static_cast<uint8_t>(data[i]) ^ r ^ pk.k[i % p]);
    state ^= c;
    data[i] = static_cast<char>(c);
  }
  state = pk.K ^ seed;
  for (uint32_t i = count; i-- > 0;) {
    const uint32_t r = NextRandom(256, state);
    const uint8_t c = static_cast<uint8_t>(static_cast<uint8_t>(data[i]) ^ r ^ pk.k[i % p]);
    state ^= c;
    data[i] = static_cast<char>(c);
  }
  return data;
}

// ChainDecode written step by step from its definition, as the reference.
std::string LiteralChainDecode(std::string data, std::string_view key, uint32_t seed) {
  if (key.empty()) return data;
  const PreparedKey pk = PrepareKey(key, /*fold=*/true);
  const uint32_t count = static_cast<uint32_t>(data.size());
  const uint32_t p = pk.length + 1;
  auto step = [&](uint32_t& state, uint32_t i) {
    const uint32_t r = NextRandom(256, state);
    const uint8_t in = static_cast<uint8_t>(data[i]);
    state ^= in;
    data[i] = static_cast<char>(static_cast<uint8_t>(in ^ r ^ pk.k[i % p]));
  };
  uint32_t state = pk.K ^ seed;
  for (uint32_t i = count; i-- > 0;) step(state, i);
  state = pk.K ^ count ^ seed;
  for (uint32_t i = 0; i < count; ++i) step(state, i);
  return data;
}

TEST(PrepareKey, PadsShortKeysAndCutsLongOnes) {
  PreparedKey pk = PrepareKey("ab");
  EXPECT_EQ(pk.length, 2u);
  EXPECT_EQ(pk.K, 0x00626102u);
  pk = PrepareKey("");
  EXPECT_EQ(pk.K, 0u);
  pk = PrepareKey(std::string(300, 'z'));
  EXPECT_EQ(pk.length, 255u);
  EXPECT_EQ(pk.k[0], 255);
  EXPECT_EQ(pk.k[255], 'z');
  // Folding: k[j % 4] ^= k[j] for j = 4..L.
  pk = PrepareKey("abcde", /*fold=*/true);
  EXPECT_EQ(pk.k[0], 5 ^ 'd');
  EXPECT_EQ(pk.k[1], 'a' ^ 'e');
  EXPECT_EQ(pk.K, static_cast<uint32_t>((5 ^ 'd') | ('a' ^ 'e') << 8 | 'b' << 16 | 'c' << 24));
}

TEST(NextRandom, IsTheTopPartOfTheNewState) {
  uint32_t state = 0;
  EXPECT_EQ(NextRandom(256, state), 0u);
  EXPECT_EQ(state, 1u);
  EXPECT_EQ(NextRandom(256, state), (134775813u + 1u) >> 24);
  EXPECT_EQ(state, 134775814u);
}

TEST(XorCipher, EqualsTheSerialLoopForEveryLengthAndKey) {
  const std::string keys[] = {
      "k", "ab", "abc", "secret", std::string(40, 'q'), RandomBytes(255, 3), RandomBytes(400, 4)};
  for (const std::string& key : keys) {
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
  EXPECT_NE(data, plain);
  XorCipher(Bytes(data), 5000, "pwd", 77);
  EXPECT_EQ(data, plain);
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
  for (int i = 0; i < 5; ++i) inverse *= 2 - kRandomMultiplier * inverse;
  ASSERT_EQ(inverse * kRandomMultiplier, 1u);
  for (int round = 0; round < 400; ++round) {
    const size_t key_length = 1 + gen() % (round % 4 == 0 ? 300 : 12);
    const std::string key = RandomBytes(key_length, gen());
    const size_t n = round < 300 ? round : gen() % 20000;
    const std::string plain = RandomBytes(n, gen());
    const uint32_t count = static_cast<uint32_t>(n);
    uint32_t seed = gen();
    const uint32_t carry_state = ((gen() << 24) | 0xFFFFFFu) * inverse;
    const uint32_t K = PrepareKey(key, /*fold=*/true).K;
    if (round % 3 == 1) seed = carry_state ^ K ^ count;  // the forward pass starts there
    if (round % 3 == 2) seed = carry_state ^ K;          // the backward pass starts there
    std::string data = plain;
    ChainEncode(Bytes(data), count, key, seed);
    ASSERT_EQ(data, LiteralChainEncode(plain, key, seed)) << "round " << round;
    std::string decoded = plain;
    ChainDecode(Bytes(decoded), count, key, seed);
    ASSERT_EQ(decoded, LiteralChainDecode(plain, key, seed)) << "round " << round;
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
  EXPECT_NE(encode(plain, 63, 1).substr(0, 63), base.substr(0, 63));
  EXPECT_NE(encode(plain, 64, 2), base);
  std::string changed = plain;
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
  for (size_t piece : {1, 7, 31, 32, 1000, 65537}) {
    auto source = std::make_unique<tHeapMemStream>();
    source->WriteAll(plain);
    tDecodeStream ds(std::move(source), static_cast<uint32_t>(plain.size()), "transport", 4242);
    EXPECT_EQ(ds.Seek(0, SeekOrigin::kBegin), 0);
    std::string got;
    std::string buf(piece, '\0');
    for (;;) {
      const int64_t n = ds.Read(buf.data(), static_cast<int64_t>(piece));
      if (n == 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
    }
    ASSERT_EQ(got, whole) << piece;
    EXPECT_EQ(ds.Seek(0, SeekOrigin::kCurrent), static_cast<int64_t>(plain.size()));
    EXPECT_THROW(ds.Seek(0, SeekOrigin::kBegin), StreamError);
    EXPECT_THROW(ds.Write("x", 1), StreamError);
  }
}

}  // namespace
}  // namespace dinerva

#include "velk7/lz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "velk7/stream.h"

namespace dinerva {
namespace {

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

std::string Compress(std::string_view input) {
  tHeapMemStream in, out;
  in.WriteAll(input);
  in.Seek(0, SeekOrigin::kBegin);
  EXPECT_EQ(LZCompress(in, out), kLZOk);
  return std::string(out.view());
}

int Decompress(std::string_view input, std::string* output) {
  tHeapMemStream in, out;
  in.WriteAll(input);
  in.Seek(0, SeekOrigin::kBegin);
  const int r = LZDecompress(in, out);
  *output = std::string(out.view());
  return r;
}

// Reads the code sequence back, following the widen and reset codes.
std::vector<int> Codes(std::string_view packed) {
  std::vector<int> codes;
  uint64_t bits = 0;
  int nbits = 0, width = 9;
  size_t pos = 0;
  for (;;) {
    while (nbits < width && pos < packed.size()) {
      bits |= static_cast<uint64_t>(static_cast<unsigned char>(packed[pos++])) << nbits;
      nbits += 8;
    }
    if (nbits < width) return codes;
    const int code = static_cast<int>(bits & ((1u << width) - 1));
    bits >>= width;
    nbits -= width;
    codes.push_back(code);
    if (code == 256) return codes;
    if (code == 257) ++width;
    if (code == 258) width = 9;
  }
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Random bytes from the first `letters` letters of the alphabet: with few letters the
// strings grow long, with many the dictionary fills fast.
std::string RandomLetters(size_t n, int letters, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('a' + gen() % letters);
  return s;
}

// Text like a reply: XML items with repeating names and varying numbers.
std::string ReplyLike(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  const char* names[] = {"Steak", "Soup", "\xD0\xA1\xD0\xB0\xD0\xBB\xD0\xB0\xD1\x82", "Wine"};
  std::string s;
  for (int i = 0; s.size() < n; ++i) {
    s += "<Item Ident=\"" + std::to_string(1000 + i) + "\" Code=\"" +
         std::to_string(gen() % 100000) + "\" Name=\"" + names[gen() % 4] + "\"/>";
  }
  s.resize(n);
  return s;
}

// The compressor written as plainly as possible, as the oracle for the fast one: a map from
// (prefix code, byte) to code, and codes appended bit by bit.
std::string PlainCompress(std::string_view input) {
  std::string out;
  uint32_t bits = 0;
  int nbits = 0, width = 9;
  auto put = [&](int code) {
    for (int i = 0; i < width; ++i) {
      bits |= static_cast<uint32_t>((code >> i) & 1) << nbits;
      if (++nbits == 8) {
        out += static_cast<char>(bits);
        bits = 0;
        nbits = 0;
      }
    }
  };
  auto emit = [&](int code) {
    while (code >= (1 << width) - 1 && width < 12) {
      put(257);
      ++width;
    }
    put(code);
  };
  if (input.empty()) return out;
  std::unordered_map<uint32_t, int> dict;
  int next = 259;
  int string = static_cast<unsigned char>(input[0]);
  for (size_t i = 1; i < input.size(); ++i) {
    const int c = static_cast<unsigned char>(input[i]);
    const uint32_t key = static_cast<uint32_t>(string) << 8 | static_cast<uint32_t>(c);
    if (auto it = dict.find(key); it != dict.end()) {
      string = it->second;
      continue;
    }
    const bool full = next > 4095;
    if (!full) dict[key] = next++;
    emit(string);
    string = c;
    if (full) {
      put(258);
      width = 9;
      next = 259;
      dict.clear();
    }
  }
  emit(string);
  put(256);
  if (nbits > 0) out += static_cast<char>(bits);
  return out;
}

// Letters from a plain linear congruential generator, x := x * 1103515245 + 12345 mod 2^31,
// each 'a' + (x >> 16) mod `letters`, or any byte for 256 letters: inputs anyone can make again.
std::string CongruentialLetters(size_t n, uint32_t letters, uint32_t x) {
  std::string s(n, '\0');
  for (char& c : s) {
    x = (x * 1103515245u + 12345u) & 0x7FFFFFFFu;
    c = static_cast<char>((letters <= 26 ? 'a' : 0) + (x >> 16) % letters);
  }
  return s;
}

uint64_t Fnv1a(std::string_view bytes) {
  uint64_t h = 0xCBF29CE484222325u;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001B3u;
  return h;
}

// Known answers, worked out apart from this code base from the definition (hash table,
// probing and all): the byte examples of the definition, a short input in full, and the size
// and FNV-1a hash of longer ones: one that widens the codes, one that fills the dictionary
// several times.
TEST(LZCodec, GivesTheKnownAnswers) {
  const struct {
    std::string plain, packed;
  } small[] = {
      {"abc", "61 C4 8C 01 08"},
      {"abab", "61 C4 0C 04 08"},
      {CongruentialLetters(12, 2, 5), "62 C4 84 19 18 A6 E0 41 82 00 01"},
  };
  ASSERT_EQ(small[2].plain, "bbabbaabaaba");
  for (const auto& c : small) {
    EXPECT_EQ(Hex(Compress(c.plain)), c.packed) << c.plain;
    std::string packed;
    for (size_t i = 0; i < c.packed.size(); i += 3) {
      packed += static_cast<char>(std::stoi(c.packed.substr(i, 2), nullptr, 16));
    }
    std::string back;
    EXPECT_EQ(Decompress(packed, &back), kLZOk) << c.plain;
    EXPECT_EQ(back, c.plain);
  }
  const struct {
    size_t n;
    uint32_t letters, x;
    size_t packed_size;
    uint64_t packed_hash;
  } large[] = {
      {3000, 3, 1, 811, 0x657B96669C0D769Au},
      {20000, 256, 7, 26805, 0x74B8E751D2D33D7Bu},
  };
  for (const auto& c : large) {
    const std::string plain = CongruentialLetters(c.n, c.letters, c.x);
    const std::string packed = Compress(plain);
    EXPECT_EQ(packed.size(), c.packed_size) << c.n;
    EXPECT_EQ(Fnv1a(packed), c.packed_hash) << c.n;
    std::string back;
    EXPECT_EQ(Decompress(packed, &back), kLZOk) << c.n;
    EXPECT_TRUE(back == plain) << c.n;
  }
}

TEST(LZCompress, PacksCodesLowBitsFirst) {
  EXPECT_EQ(Hex(Compress("abc")), "61 C4 8C 01 08");
  EXPECT_EQ(Hex(Compress("abab")), "61 C4 0C 04 08");
  EXPECT_EQ(Codes(Compress("abab")), (std::vector<int>{97, 98, 259, 256}));
  EXPECT_EQ(Compress(""), "");
}

// A source that hands out its bytes in small, odd pieces.
class ChoppyStream : public tHeapMemStream {
 public:
  int64_t Read(void* b, int64_t n) override {
    return tHeapMemStream::Read(b, std::min<int64_t>(n, 4999));
  }
};

TEST(LZCompress, MatchesThePlainCompressorByteForByte) {
  std::vector<std::string> inputs;
  // Every length up to 300 of random, text-like and repetitive input.
  for (size_t n = 0; n <= 300; ++n) {
    inputs.push_back(RandomBytes(n, static_cast<uint32_t>(n)));
    inputs.push_back(ReplyLike(n, static_cast<uint32_t>(n)));
    inputs.push_back(std::string(n, 'x'));
    inputs.push_back(RandomLetters(n, 2, static_cast<uint32_t>(n)));
  }
  // Around the first reset of random input, which falls near 3900 bytes.
  for (size_t n = 3800; n <= 4000; ++n) inputs.push_back(RandomBytes(n, 10));
  // Long inputs: many resets, long strings, text, and a dictionary that fills slowly.
  inputs.push_back(RandomBytes(2 << 20, 11));
  inputs.push_back(ReplyLike(2 << 20, 12));
  inputs.push_back(std::string(2 << 20, '\0'));
  inputs.push_back(RandomLetters(1 << 20, 3, 13));
  inputs.push_back(RandomLetters(1 << 20, 40, 14));
  inputs.push_back(RandomBytes(65536 * 3 + 17, 15) + ReplyLike(300000, 16));
  for (const std::string& input : inputs) {
    const std::string expected = PlainCompress(input);
    ASSERT_EQ(Compress(input), expected) << "length " << input.size();
    if (input.size() > 300) {
      ChoppyStream in;
      tHeapMemStream out;
      in.WriteAll(input);
      in.Seek(0, SeekOrigin::kBegin);
      ASSERT_EQ(LZCompress(in, out), kLZOk);
      ASSERT_EQ(out.view(), expected) << "length " << input.size() << " read in pieces";
    }
  }
}

// The compressor marks the pairs of each dictionary with a generation number instead of
// clearing its table, and clears it when the numbers run out after 4095 dictionaries; random
// bytes fill a dictionary every ~3.9 KB, so 17 MB of them pass that point. Read whole and in
// pieces, the input meets both table sizes.
TEST(LZCompress, MatchesThePlainCompressorAfterThousandsOfDictionaries) {
  const std::string input = RandomBytes(17 << 20, 21);
  const std::string expected = PlainCompress(input);
  const std::vector<int> codes = Codes(expected);
  ASSERT_GT(std::count(codes.begin(), codes.end(), 258), 4095);
  EXPECT_TRUE(Compress(input) == expected);
  ChoppyStream in;
  tHeapMemStream out;
  in.WriteAll(input);
  in.Seek(0, SeekOrigin::kBegin);
  ASSERT_EQ(LZCompress(in, out), kLZOk);
  EXPECT_TRUE(out.view() == expected);
}

TEST(LZCompress, WidensBeforeLargeCodesAndResetsWhenTheDictionaryIsFull) {
  const std::string input = RandomBytes(200000, 7);
  const std::vector<int> codes = Codes(Compress(input));
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), 256);
  int width = 9, widens = 0, resets = 0;
  bool seen_large = false;
  for (size_t i = 0; i < codes.size(); ++i) {
    const int c = codes[i];
    if (c == 257) {
      ++width;
      ++widens;
      ASSERT_LE(width, 12);
      continue;
    }
    if (c == 258) {
      EXPECT_EQ(width, 12);
      width = 9;
      ++resets;
      seen_large = false;
      continue;
    }
    if (c == 256) break;
    // A code that does not fit below the widen threshold is always preceded by a widen.
    EXPECT_LT(c, (1 << width) - (width < 12 ? 1 : 0)) << "code " << i;
    if (c >= 511 && !seen_large) {
      EXPECT_EQ(codes[i - 1], 257) << "code " << i;
      seen_large = true;
    }
  }
  EXPECT_GT(resets, 0);
  EXPECT_GE(widens, 3 * resets);
  std::string back;
  ASSERT_EQ(Decompress(Compress(input), &back), kLZOk);
  EXPECT_EQ(back, input);
}

TEST(LZDecompress, RoundTripsVariedInputs) {
  std::string runs(100000, 'x');
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "dish " + std::to_string(i % 97) + " price;";
  // Strings coded at the start come back after 400 KB in the same dictionary: the
  // decompressor no longer holds their first output and rebuilds them.
  const std::string head = RandomBytes(400, 2);
  const std::string far = head + std::string(400000, 'y') + head + head;
  const std::string cases[] = {"a",
                               "aa",
                               "aaa",
                               "abababababab",
                               runs,
                               text,
                               RandomBytes(70000, 1),
                               far,
                               std::string(1, '\0') + "\xFF\x00"};
  for (const std::string& input : cases) {
    std::string back;
    ASSERT_EQ(Decompress(Compress(input), &back), kLZOk) << input.size();
    EXPECT_EQ(back, input) << input.size();
  }
}

TEST(LZDecompress, ReportsCorruptOrTruncatedInput) {
  std::string out;
  EXPECT_EQ(Decompress("", &out), kLZOk);
  EXPECT_EQ(out, "");
  const std::string packed = Compress("abcabcabcabc");
  for (size_t cut = 1; cut + 1 < packed.size(); ++cut) {
    EXPECT_EQ(Decompress(packed.substr(0, cut), &out), kLZCorrupt) << cut;
  }
  // A widen code repeated past any sensible width, and a code far past the dictionary.
  EXPECT_EQ(Decompress(std::string(64, '\xFF'), &out), kLZCorrupt);
}

// A destination that takes only a few bytes.
class ShortStream : public tHeapMemStream {
 public:
  int64_t Write(const void* b, int64_t n) override {
    return tHeapMemStream::Write(b, std::min<int64_t>(n, 3));
  }
};

TEST(LZCodec, ReportsARefusedWrite) {
  tHeapMemStream in;
  in.WriteAll("hello hello hello");
  in.Seek(0, SeekOrigin::kBegin);
  ShortStream out;
  EXPECT_EQ(LZCompress(in, out), kLZWriteRefused);
  tHeapMemStream packed;
  packed.WriteAll(Compress("hello hello hello"));
  packed.Seek(0, SeekOrigin::kBegin);
  ShortStream out2;
  EXPECT_EQ(LZDecompress(packed, out2), kLZWriteRefused);
}

}  // namespace
}  // namespace dinerva

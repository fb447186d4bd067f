/*
 * Parses an XML byte buffer into flat tables owned by TXmlDocument and serves read-only node
 * handles over them. LoadFile or LoadText fills a NUL-terminated buffer. Parse hands it to
 * XmlParser, which walks it once, decodes references in place and appends node, attribute and
 * child-index records whose offsets point back into that buffer. TXmlNode and TXmlNodeList are
 * only (document, index) pairs, so every accessor reads these tables and views into the buffer; a
 * new load or a parse error resets them all. Characters from references that windows-1251 cannot
 * hold are kept aside in wide_ so Utf8 can restore them.
 */
#include "common/xml_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "common/codepage.h"
#include "common/file_util.h"
#include "common/strings.h"

namespace dinerva {
namespace {

// The reader's error texts, written here in UTF-8 and handed out in windows-1251.
constexpr const char* kErrItemIndex = "Ошибка получения элемента списка: индекс выходит за пределы";
constexpr const char* kErrElementNameChar = "Некорретный символ в имени элемента";
constexpr const char* kErrElementUnfinished = "Не завершено определение элемента";
constexpr const char* kErrLtInAttr = "Символ \"<\" не может использоваться в значениях атрибутов";
constexpr const char* kErrAttrValueExpected = "Ожидается значение атрибута";
constexpr const char* kErrStringExpected = "Ожидается строковая константа";
constexpr const char* kErrNameStart = "Имя должно начинаться с буквы или \"_\"";
constexpr const char* kErrEntityName = "Некорректное имя управляющего символа";
constexpr const char* kErrEntityExpected = "Ожидается \"#\" или имя упрамляющего символа";
constexpr const char* kErrNumberExpected = "Ожидается число";
constexpr const char* kErrHexExpected = "Ожидается шестнадцатеричное число";
constexpr const char* kErrExpectedPrefix = "Ожидается \"";

// Converts the UTF-8 text to windows-1251 when the error is thrown; offset is the input byte where
// the problem was found, or 0 for access errors.
[[noreturn]] void Fail(const char* utf8_text, size_t offset) {
  throw XmlError(Utf8ToCp1251(utf8_text), offset);
}

// "Ожидается \"<what>\"": `what` is input text, already in the single-byte code page.
[[noreturn]] void FailExpected(std::string_view what, size_t offset) {
  throw XmlError(Utf8ToCp1251(kErrExpectedPrefix) + std::string(what) + "\"", offset);
}

// Every byte below 33 counts as a blank, so tabs, CR and LF are skipped or trimmed alike with
// spaces.
inline bool IsBlank(unsigned char c) { return c <= 32; }
inline bool IsLetter(unsigned char c) {
  // Every byte from 0x80 up counts as a letter, so multi-byte UTF-8 or windows-1251 letters pass
  // in names without being decoded.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}
inline bool IsNameStart(unsigned char c) { return c == '_' || IsLetter(c); }
inline bool IsNameChar(unsigned char c) {
  return IsLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
}

// Checks names given by callers (FindChild, NewXmlDocument); an empty name is rejected.
bool IsValidName(std::string_view name) {
  if (name.empty() || !IsNameStart(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!IsNameChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Unicode code point → windows-1251 byte, '?' when the code page has no such character.
class Cp1251Encoder {
 public:
  // Builds the reverse table by round-tripping each high byte through Cp1251ToUtf8 and decoding
  // the result. A byte that yields no two- or three-byte sequence, or comes back as "?", keeps its
  // zeroed entry.
  Cp1251Encoder() {
    for (int b = 0x80; b < 0x100; ++b) {
      const char byte = static_cast<char>(b);
      std::string utf8 = Cp1251ToUtf8(std::string_view(&byte, 1));
      uint32_t cp = DecodeUtf8(utf8);
      if (cp != 0 && cp != '?') high_[b - 0x80] = {cp, static_cast<unsigned char>(b)};
    }
  }
  // Code points below 0x80 map to themselves and return before the scan, so the zeroed entries
  // (code 0) can never match; others scan at most 128 entries.
  char Encode(uint64_t code) const {
    if (code < 0x80) return static_cast<char>(code);
    for (const auto& [cp, byte] : high_) {
      if (cp == code) return static_cast<char>(byte);
    }
    return '?';
  }

 private:
  // Only two- and three-byte forms are decoded; any other length gives 0, which the constructor
  // reads as "no character".
  static uint32_t DecodeUtf8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    if (s.size() == 2) return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    if (s.size() == 3) return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    return 0;
  }
  std::array<std::pair<uint32_t, unsigned char>, 128> high_{};
};

// A function-local static, so the table is built once on first use; C++ runs that initialization
// once even when first calls race.
const Cp1251Encoder& Encoder() {
  static const Cp1251Encoder encoder;
  return encoder;
}

// Appends the UTF-8 form of a Unicode code point (no surrogates, at most 0x10FFFF).
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// The parser of one buffer into a TXmlDocument's tables. Iterative: the open elements are
// an explicit stack, and the children of each open element are collected on a shared
// stack and moved into the document's child index when the element closes.
class XmlParser {
 public:
  // Binds to the document's own tables, so records go straight into them; the document must
  // already hold buf_ and buf_size_.
  explicit XmlParser(TXmlDocument& doc)
      : doc_(doc), p_(doc.buf_.get()), n_(doc.buf_size_), nodes_(doc.nodes_), attrs_(doc.attrs_) {}

  void Run() {
    // Every node but text starts with "<", and text nodes alternate with them; the
    // reservations are virtual memory, pages are touched only as the tables fill.
    size_t lt = 0, eq = 0;
    for (const char* q = p_; (q = static_cast<const char*>(memchr(q, '<', n_ - (q - p_)))); ++q) {
      ++lt;
    }
    for (const char* q = p_; (q = static_cast<const char*>(memchr(q, '=', n_ - (q - p_)))); ++q) {
      ++eq;
    }
    nodes_.reserve(lt + 2);
    attrs_.reserve(eq);
    doc_.children_.reserve(lt + 1);
    kids_.reserve(64);
    open_.reserve(32);

    // Node 0 is the document; it sits at the bottom of open_ with kids_start 0, so top-level nodes
    // are collected like any element's children.
    nodes_.push_back(TXmlDocument::NodeRec{});
    open_.push_back({0, 0});
    // Each pass reads the text before the next "<" and then one markup construct; the loop ends at
    // the end of input or at a "</" at document level.
    for (;;) {
      Text();
      if (pos_ >= n_) {
        // Reaching the end with an element still open reports a missing end tag at the end offset.
        if (open_.size() > 1) FailExpected("/", pos_);
        break;
      }
      ++pos_;  // "<"
      if (pos_ < n_ && p_[pos_] == '/') {
        if (open_.size() == 1) break;  // the rest of the input is ignored
        ++pos_;
        EndTag();
        continue;
      }
      if (pos_ < n_ && p_[pos_] == '?') {
        ++pos_;
        Pi();
      } else if (pos_ < n_ && p_[pos_] == '!') {
        ++pos_;
        Bang();
      } else {
        StartTag();
      }
    }
    // Closes the document node; an element still open would have thrown above, so open_ holds only
    // the document here.
    Close(open_.back());
  }

 private:
  // node is the index of an open element; kids_start is where its children begin in kids_.
  struct Open {
    uint32_t node;
    uint32_t kids_start;
  };

  // Registers the node as a child of the innermost open element by pushing it on kids_; its own
  // children are filled in later by Close.
  uint32_t AddNode(XmlNodeKind kind, size_t s_off, size_t s_len) {
    TXmlDocument::NodeRec rec;
    rec.kind = kind;
    rec.s_off = static_cast<uint32_t>(s_off);
    rec.s_len = static_cast<uint32_t>(s_len);
    uint32_t index = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(rec);
    kids_.push_back(index);
    return index;
  }

  // Example "<a><b/>x</a>": a is node 1, b node 2, text node 3; closing a moves [2, 3] from kids_
  // to children_ (c_first 0, c_count 2), then closing the document appends [1] (c_first 2, c_count
  // 1).
  void Close(const Open& o) {
    TXmlDocument::NodeRec& rec = nodes_[o.node];
    rec.c_first = static_cast<uint32_t>(doc_.children_.size());
    rec.c_count = static_cast<uint32_t>(kids_.size() - o.kids_start);
    doc_.children_.insert(doc_.children_.end(), kids_.begin() + o.kids_start, kids_.end());
    kids_.resize(o.kids_start);
  }

  void SkipBlanks() {
    while (pos_ < n_ && IsBlank(static_cast<unsigned char>(p_[pos_]))) ++pos_;
  }

  // On mismatch the expected character is quoted in the error.
  void Require(char c) {
    if (pos_ >= n_ || p_[pos_] != c) FailExpected(std::string_view(&c, 1), pos_);
    ++pos_;
  }

  // Compares raw bytes, so a keyword such as "DOCTYPE" or an end-tag name must match case and all.
  void Require(std::string_view s) {
    if (n_ - pos_ < s.size() || memcmp(p_ + pos_, s.data(), s.size()) != 0) FailExpected(s, pos_);
    pos_ += s.size();
  }

  // Reads a name at pos_; returns its length.
  size_t Name() {
    size_t start = pos_;
    // On return at least one name byte has been read; otherwise this throws at the current offset.
    if (pos_ >= n_ || !IsNameStart(static_cast<unsigned char>(p_[pos_]))) {
      Fail(kErrNameStart, pos_);
    }
    ++pos_;
    while (pos_ < n_ && IsNameChar(static_cast<unsigned char>(p_[pos_]))) ++pos_;
    return pos_ - start;
  }

  // The offset of `s` at or after pos_, or npos.
  size_t Find(std::string_view s) const {
    // Searches the raw remainder of the buffer, with no regard to markup.
    std::string_view rest(p_ + pos_, n_ - pos_);
    size_t at = rest.find(s);
    return at == std::string_view::npos ? at : pos_ + at;
  }

  // Decodes a reference at `r` (just after "&") within [r, end) of the input, writes its
  // character at `out` and returns the offset after the reference.
  size_t Reference(size_t r, size_t end, char* out) {
    // r >= n_ means the "&" was the last input byte.
    if (r >= n_) Fail(kErrEntityExpected, r);
    if (r < end && p_[r] == '#') {
      ++r;
      // Only a lowercase "x" marks hex; "&#X41;" reads no digits and fails as a missing number.
      bool hex = r < end && p_[r] == 'x';
      if (hex) ++r;
      uint64_t code = 0;
      size_t digits = 0;
      for (; r < end; ++r, ++digits) {
        unsigned char c = static_cast<unsigned char>(p_[r]);
        int v;
        if (c >= '0' && c <= '9') {
          v = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
          v = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
          v = c - 'A' + 10;
        } else {
          break;
        }
        code = code * (hex ? 16 : 10) + static_cast<unsigned>(v);
        // Example: "&#99999999;" passes 0x10FFFF after seven digits and is pinned at 0x110000 from
        // then on, so the uint64 never overflows and the result maps to "?".
        if (code > 0x10FFFF) code = 0x110000;  // keeps the value bounded; out of range
      }
      if (digits == 0) Fail(hex ? kErrHexExpected : kErrNumberExpected, r);
      if (r >= end || p_[r] != ';') FailExpected(";", r);
      *out = Encoder().Encode(code);
      // A character the code page lacks stands as "?" for code-page readers; UTF-8 readers
      // get it whole (TXmlNode::AttrUtf8). Surrogates and codes beyond Unicode stay "?".
      if (*out == '?' && code != '?' && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) {
        // Records the offset of the written "?" byte so Utf8 can swap it back; "&#x4E2D;" adds
        // (offset, 0x4E2D), while "&#63;" is a real "?" and adds nothing.
        doc_.wide_.push_back({static_cast<uint32_t>(out - p_), static_cast<uint32_t>(code)});
      }
      return r + 1;
    }
    size_t start = r;
    while (r < end && IsNameChar(static_cast<unsigned char>(p_[r]))) ++r;
    // An empty name, as in "&;" or "& ", falls through to the name error below.
    std::string_view name(p_ + start, r - start);
    char c;
    if (name == "amp") {
      c = '&';
    } else if (name == "quot") {
      c = '"';
    } else if (name == "lt") {
      c = '<';
    } else if (name == "gt") {
      c = '>';
    } else if (name == "apos") {
      c = '\'';
    } else {
      // Fail never returns, so c is always set past this chain.
      Fail(kErrEntityName, start);
    }
    if (r >= end || p_[r] != ';') FailExpected(";", r);
    *out = c;
    return r + 1;
  }

  // Decodes [begin, end) in place: references replaced, "<" an error when `in_attr`.
  // Returns the decoded length (never more than end - begin).
  size_t Decode(size_t begin, size_t end, bool in_attr) {
    // The writer w trails the reader r: each reference spans at least four bytes ("&lt;", "&#9;")
    // and writes one, so decoding in place never overwrites unread input.
    char* w = p_ + begin;
    size_t r = begin;
    while (r < end) {
      char c = p_[r];
      if (c == '&') {
        // Reference writes the decoded byte at w and returns the read offset just past ";".
        r = Reference(r + 1, end, w++);
      } else {
        if (c == '<' && in_attr) Fail(kErrLtInAttr, r);
        *w++ = c;
        ++r;
      }
    }
    return static_cast<size_t>(w - (p_ + begin));
  }

  // Content text up to the next "<" or the end of input.
  void Text() {
    size_t start = pos_;
    const char* lt = static_cast<const char*>(memchr(p_ + pos_, '<', n_ - pos_));
    size_t end = lt ? static_cast<size_t>(lt - p_) : n_;
    pos_ = end;
    // An empty stretch means two markup constructs stand back to back.
    if (end == start) return;
    size_t len = end - start;
    // Decoding runs only when an "&" is present; bytes beyond the decoded length keep their old
    // input but lie outside every node's range.
    if (memchr(p_ + start, '&', len) != nullptr) len = Decode(start, end, false);
    // Trimming follows decoding, so a blank produced by a reference such as "&#32;" at either edge
    // is trimmed too; text that is all blanks adds no node.
    size_t b = start, e = start + len;
    while (b < e && IsBlank(static_cast<unsigned char>(p_[b]))) ++b;
    while (e > b && IsBlank(static_cast<unsigned char>(p_[e - 1]))) --e;
    if (b < e) AddNode(XmlNodeKind::kText, b, e - b);
  }

  void StartTag() {
    size_t name_off = pos_;
    size_t name_len = Name();
    if (pos_ >= n_) Fail(kErrElementUnfinished, pos_);
    unsigned char c = static_cast<unsigned char>(p_[pos_]);
    // After the name only a blank, "/" or ">" may follow, so "<a!" fails here with the
    // name-character error.
    if (!IsBlank(c) && c != '/' && c != '>') Fail(kErrElementNameChar, pos_);
    // The element becomes a child of the current open element before its attributes are read.
    uint32_t node = AddNode(XmlNodeKind::kElement, name_off, name_len);
    Attributes(node);
    if (pos_ < n_ && p_[pos_] == '/') {
      ++pos_;
      Require('>');
      // Self-closing: c_count stays 0 and c_first is set to the current end of children_, so the
      // empty range still lies within that table.
      nodes_[node].c_first = static_cast<uint32_t>(doc_.children_.size());
      return;
    }
    Require('>');
    // Nodes added from here on are collected from this point of kids_ until the matching end tag.
    open_.push_back({node, static_cast<uint32_t>(kids_.size())});
  }

  void EndTag() {
    const TXmlDocument::NodeRec& rec = nodes_[open_.back().node];
    // The end tag must repeat the innermost open name byte for byte; a mismatch reports that name
    // as expected.
    Require(std::string_view(p_ + rec.s_off, rec.s_len));
    SkipBlanks();
    Require('>');
    Close(open_.back());
    open_.pop_back();
  }

  void Attributes(uint32_t node) {
    const uint32_t first = static_cast<uint32_t>(attrs_.size());
    // a_first is set even when no attributes follow, so every element and the xml declaration have
    // a well-defined range.
    nodes_[node].a_first = first;
    SkipBlanks();
    // Attributes are read while the next byte can start a name; whatever else comes next is left
    // to the caller's Require.
    while (pos_ < n_ && IsNameStart(static_cast<unsigned char>(p_[pos_]))) {
      size_t name_off = pos_;
      size_t name_len = Name();
      SkipBlanks();
      Require('=');
      SkipBlanks();
      if (pos_ >= n_) Fail(kErrAttrValueExpected, pos_);
      char quote = p_[pos_];
      if (quote != '"' && quote != '\'') Fail(kErrStringExpected, pos_);
      ++pos_;
      size_t start = pos_;
      // The value ends at the next matching quote; with none, end is n_ and Require(quote) below
      // fails at the end of input.
      const char* q = static_cast<const char*>(memchr(p_ + pos_, quote, n_ - pos_));
      size_t end = q ? static_cast<size_t>(q - p_) : n_;
      size_t len = end - start;
      // Values holding "<" also go through Decode, which rejects them; values with neither byte
      // stay raw views.
      if (memchr(p_ + start, '<', len) != nullptr || memchr(p_ + start, '&', len) != nullptr) {
        len = Decode(start, end, true);
      }
      pos_ = end;
      Require(quote);
      StoreAttr(node, first, name_off, name_len, start, len);
      SkipBlanks();
    }
  }

  // An attribute given twice keeps its first place and takes the later value. Elements
  // with many attributes get a hash index, so no input makes this quadratic.
  void StoreAttr(uint32_t node, uint32_t first, size_t name_off, size_t name_len, size_t val_off,
                 size_t val_len) {
    std::string_view name(p_ + name_off, name_len);
    // The element's records run from first to the end of attrs_, so this is how many it already
    // has.
    const uint32_t count = static_cast<uint32_t>(attrs_.size()) - first;
    TXmlDocument::AttrRec* found = nullptr;
    // Up to 16 attributes a linear scan is used; from the seventeenth on, lookups go through the
    // hash table.
    if (count < kLinearAttrs) {
      for (uint32_t i = first; i < first + count; ++i) {
        const TXmlDocument::AttrRec& a = attrs_[i];
        if (a.name_len == name_len && memcmp(p_ + a.name_off, name.data(), name_len) == 0) {
          found = &attrs_[i];
          break;
        }
      }
    } else {
      // The table serves one element at a time; when an element first passes kLinearAttrs it is
      // rebuilt with 64 slots from that element's records.
      if (index_owner_ != node) {
        index_owner_ = node;
        RebuildIndex(first, count, 64);
      }
      const uint32_t* slot = FindSlot(name);
      if (*slot != 0) found = &attrs_[*slot - 1];
    }
    // Duplicate: the earlier record takes the new value and a_count does not grow, so each name
    // has one record.
    if (found != nullptr) {
      found->val_off = static_cast<uint32_t>(val_off);
      found->val_len = static_cast<uint32_t>(val_len);
      return;
    }
    if (index_owner_ == node) {
      // At most half full, so probes stay short and always end at an empty slot.
      if (2 * (count + 1) > attr_slots_.size()) {
        RebuildIndex(first, count, 2 * static_cast<uint32_t>(attr_slots_.size()));
      }
      *FindSlot(name) = static_cast<uint32_t>(attrs_.size()) + 1;
    }
    attrs_.push_back({static_cast<uint32_t>(name_off), static_cast<uint32_t>(name_len),
                      static_cast<uint32_t>(val_off), static_cast<uint32_t>(val_len)});
    // Rewritten from count, which already counts every record between first and the end.
    nodes_[node].a_count = count + 1;
  }

  void Pi() {
    size_t name_off = pos_;
    size_t name_len = Name();
    uint32_t node = AddNode(XmlNodeKind::kProcessingInstruction, name_off, name_len);
    // The "xml" declaration is read as pseudo-attributes so AttrValue works on it; its c_count
    // stays 0, so Text gives empty.
    if (std::string_view(p_ + name_off, name_len) == "xml") {
      Attributes(node);
      Require("?>");
      return;
    }
    SkipBlanks();
    size_t start = pos_;
    size_t end = Find("?>");
    if (end == std::string_view::npos) {
      pos_ = n_;
      FailExpected("?>", n_);
    }
    // Other instructions reuse c_first and c_count as the offset and length of their data in buf_,
    // which is why Children refuses processing instructions.
    nodes_[node].c_first = static_cast<uint32_t>(start);
    nodes_[node].c_count = static_cast<uint32_t>(end - start);
    pos_ = end + 2;
  }

  void Bang() {
    // "<!-" must go on with "-", "<![" with "CDATA[", anything else with "DOCTYPE"; otherwise
    // Require reports the expected text.
    if (pos_ < n_ && p_[pos_] == '-') {
      Require("--");
      size_t start = pos_;
      size_t end = Find("-->");
      if (end == std::string_view::npos) FailExpected("-->", n_);
      // Comment and CDATA text are stored raw, with no reference decoding and no trimming.
      AddNode(XmlNodeKind::kComment, start, end - start);
      pos_ = end + 3;
    } else if (pos_ < n_ && p_[pos_] == '[') {
      Require("[CDATA[");
      size_t start = pos_;
      size_t end = Find("]]>");
      if (end == std::string_view::npos) FailExpected("]]>", n_);
      AddNode(XmlNodeKind::kCData, start, end - start);
      pos_ = end + 3;
    } else {
      Require("DOCTYPE");
      // The declaration is skipped to the first ">" after the keyword and stores nothing.
      const char* gt = static_cast<const char*>(memchr(p_ + pos_, '>', n_ - pos_));
      if (gt == nullptr) FailExpected(">", n_);
      pos_ = static_cast<size_t>(gt - p_) + 1;
    }
  }

  static constexpr uint32_t kLinearAttrs = 16;

  // The index of the attribute names of the element being read, once it has
  // kLinearAttrs of them: open addressing over a power-of-two table of attribute indices
  // plus one (0 is empty), linear probing. The hash takes the name eight bytes at a time.
  static uint64_t NameHash(const char* p, size_t n) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    // Seeded with the length, so names of different lengths start from different states.
    uint64_t h = (n + 1) * kMul;
    size_t i = 0;
    // Words are read with memcpy, so names at any alignment work; the final partial word is
    // zero-padded.
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      h = (h ^ w) * kMul;
      h ^= h >> 29;
    }
    if (i < n) {
      uint64_t w = 0;
      std::memcpy(&w, p + i, n - i);
      h = (h ^ w) * kMul;
      h ^= h >> 29;
    }
    // Folds high bits down, since FindSlot keeps only the low bits.
    return h ^ (h >> 32);
  }

  // The slot holding `name`, or the empty slot where it belongs.
  uint32_t* FindSlot(std::string_view name) {
    // The size is 64 or a doubling of it, always a power of two, so the mask selects the low bits
    // of the hash.
    const size_t mask = attr_slots_.size() - 1;
    size_t i = NameHash(name.data(), name.size()) & mask;
    // Terminates because the table is kept at most half full, so an empty slot always exists.
    for (;; i = (i + 1) & mask) {
      const uint32_t v = attr_slots_[i];
      if (v == 0) return &attr_slots_[i];
      const TXmlDocument::AttrRec& a = attrs_[v - 1];
      if (a.name_len == name.size() && memcmp(p_ + a.name_off, name.data(), name.size()) == 0) {
        return &attr_slots_[i];
      }
    }
  }

  void RebuildIndex(uint32_t first, uint32_t count, uint32_t slots) {
    // Slots hold record indices plus one, so the zero fill marks every slot empty.
    attr_slots_.assign(slots, 0);
    for (uint32_t i = first; i < first + count; ++i) {
      *FindSlot(std::string_view(p_ + attrs_[i].name_off, attrs_[i].name_len)) = i + 1;
    }
  }

  TXmlDocument& doc_;
  char* p_;
  size_t n_;
  // The current read offset in the buffer.
  size_t pos_ = 0;
  std::vector<TXmlDocument::NodeRec>& nodes_;
  std::vector<TXmlDocument::AttrRec>& attrs_;
  // Open elements, innermost last, with the document at the bottom.
  std::vector<Open> open_;
  // Child indices of every open element, stacked in nesting order; Close pops each element's tail.
  std::vector<uint32_t> kids_;
  std::vector<uint32_t> attr_slots_;
  // The element whose attributes attr_slots_ indexes; the maximum value means none yet.
  uint32_t index_owner_ = std::numeric_limits<uint32_t>::max();
};

// --- TXmlDocument ---

TXmlDocument::TXmlDocument() { Clear(); }

// Assigning fresh vectors rather than calling clear() gives their memory back; the one-byte buffer
// and one default NodeRec form an empty document whose node 0 has no children.
void TXmlDocument::Clear() {
  buf_ = std::make_unique<char[]>(1);
  buf_size_ = 0;
  nodes_ = std::vector<NodeRec>(1);
  attrs_ = std::vector<AttrRec>();
  children_ = std::vector<uint32_t>();
  wide_ = std::vector<std::pair<uint32_t, uint32_t>>();
}

std::string TXmlDocument::Utf8(std::string_view view) const {
  // Offsets are taken relative to buf_, so view must point into this document's buffer.
  const auto begin = static_cast<uint32_t>(view.data() - buf_.get());
  const auto end = static_cast<uint32_t>(begin + view.size());
  // Starts at the first recorded "?" at or after begin.
  auto it = std::lower_bound(wide_.begin(), wide_.end(), std::make_pair(begin, uint32_t{0}));
  std::string out;
  uint32_t at = begin;
  // Example: view "a?b" at offset 10 with wide_ holding (11, 0x4E2D) gives "a", then E4 B8 AD,
  // then "b"; the "?" byte itself is skipped.
  for (; it != wide_.end() && it->first < end; ++it) {
    out += Cp1251ToUtf8(View(at, it->first - at));
    AppendUtf8(out, it->second);
    at = it->first + 1;
  }
  out += Cp1251ToUtf8(View(at, end - at));
  return out;
}

void TXmlDocument::Parse(std::unique_ptr<char[]> bytes, size_t size) {
  // Offsets and lengths are stored as uint32_t, so inputs at or above that limit are refused
  // before parsing.
  if (size >= std::numeric_limits<uint32_t>::max()) {
    Clear();
    throw FileError("XML document of " + std::to_string(size) + " bytes is too large");
  }
  buf_ = std::move(bytes);
  buf_size_ = size;
  nodes_.clear();
  attrs_.clear();
  children_.clear();
  wide_.clear();
  try {
    XmlParser(*this).Run();
    // Decoding runs forward through the buffer, so this is sorted already but for odd
    // orders of attribute decoding; sorting a short list keeps the lookup honest.
    std::sort(wide_.begin(), wide_.end());
  } catch (...) {
    // Any failure leaves an empty document rather than a half-filled one.
    Clear();
    throw;
  }
}

namespace {

// A buffer of n + 1 bytes, not cleared, whose last byte is NUL.
std::unique_ptr<char[]> Buffer(size_t n) {
  // new char[] leaves the bytes uninitialized; only the terminator is set.
  std::unique_ptr<char[]> b(new char[n + 1]);
  b[n] = '\0';
  return b;
}

}  // namespace

void TXmlDocument::LoadText(std::string_view text) {
  std::unique_ptr<char[]> bytes = Buffer(text.size());
  // Copies into the document's own buffer, so text need not outlive this call.
  std::memcpy(bytes.get(), text.data(), text.size());
  Parse(std::move(bytes), text.size());
}

void TXmlDocument::LoadFile(const std::filesystem::path& file) {
  // Cleared first, so every throw below leaves the document empty.
  Clear();
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is then refused as not a
  // regular file. Reads of regular files ignore the flag.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    throw FileError("Cannot open file \"" + file.string() + "\". " + ErrnoText(errno));
  }
  std::unique_ptr<char[]> bytes;
  size_t got = 0;
  struct stat st;
  // Only regular files are read; directories, FIFOs and devices are refused.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  int err = ok ? 0 : (errno != 0 ? errno : EISDIR);
  // Checked before allocating, against the same 32-bit limit Parse applies.
  if (ok && static_cast<uint64_t>(st.st_size) >= std::numeric_limits<uint32_t>::max()) {
    ::close(fd);
    throw FileError("Cannot read file \"" + file.string() + "\". File too large");
  }
  if (ok) {
    size_t size = static_cast<size_t>(st.st_size);
    bytes = Buffer(size);
    char probe[4096];  // catches a file that grew since fstat
    for (;;) {
      // Once the buffer is full, a read into probe tells whether the file grew since fstat; zero
      // bytes there ends the loop.
      const bool full = got == size;
      ssize_t r =
          full ? ::read(fd, probe, sizeof probe) : ::read(fd, bytes.get() + got, size - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        ok = false;
        err = errno;
        break;
      }
      // A file that shrank ends here with got below size, and got is what gets parsed.
      if (r == 0) break;
      if (full) {
        if (size + static_cast<size_t>(r) >= std::numeric_limits<uint32_t>::max()) {
          ::close(fd);
          throw FileError("Cannot read file \"" + file.string() + "\". File too large");
        }
        // Example: a 1000-byte file that grew by 100 gives max(1100, 1500) = 1500, so continued
        // growth needs few reallocations.
        size = std::max(size + static_cast<size_t>(r), size + size / 2);
        std::unique_ptr<char[]> grown = Buffer(size);
        std::memcpy(grown.get(), bytes.get(), got);
        std::memcpy(grown.get() + got, probe, static_cast<size_t>(r));
        bytes = std::move(grown);
      }
      got += static_cast<size_t>(r);
    }
    // Buffer put its NUL at the allocated size; this moves it to the real end when fewer bytes
    // arrived.
    bytes[got] = '\0';
  }
  ::close(fd);
  if (!ok) throw FileError("Cannot read file \"" + file.string() + "\". " + ErrnoText(err));
  Parse(std::move(bytes), got);
}

TXmlNode TXmlDocument::RootElement() const {
  // Skips the declaration, comments and top-level text; none when no top-level element exists.
  const NodeRec& doc = nodes_[0];
  for (uint32_t i = 0; i < doc.c_count; ++i) {
    uint32_t index = children_[doc.c_first + i];
    if (nodes_[index].kind == XmlNodeKind::kElement) return TXmlNode(this, index);
  }
  return TXmlNode();
}

TXmlDocument NewXmlDocument(std::string_view root_name, std::string_view version) {
  // The name is checked before it is pasted into markup, so the text parses as a declaration and
  // one empty element.
  if (!IsValidName(root_name)) Fail(kErrNameStart, 0);
  TXmlDocument doc;
  std::string text = "<?xml version=\"";
  text += version;
  text += "\" encoding=\"windows-1251\"?><";
  text += root_name;
  text += "/>";
  doc.LoadText(text);
  return doc;
}

// --- TXmlNode ---

XmlNodeKind TXmlNode::Kind() const {
  // A none handle reports kDocument.
  return doc_ ? doc_->nodes_[index_].kind : XmlNodeKind::kDocument;
}

std::string_view TXmlNode::Name() const {
  if (doc_ == nullptr) return {};
  const TXmlDocument::NodeRec& rec = doc_->nodes_[index_];
  switch (rec.kind) {
    case XmlNodeKind::kElement:
    case XmlNodeKind::kProcessingInstruction:
      return doc_->View(rec.s_off, rec.s_len);
    case XmlNodeKind::kText:
      return "#text";
    case XmlNodeKind::kCData:
      return "#cdata-section";
    case XmlNodeKind::kComment:
      return "#comment";
    case XmlNodeKind::kDocument:
      return "#document";
  }
  return {};
}

std::string_view TXmlNode::Text() const {
  if (doc_ == nullptr) return {};
  const TXmlDocument::NodeRec& rec = doc_->nodes_[index_];
  switch (rec.kind) {
    case XmlNodeKind::kText:
    case XmlNodeKind::kCData:
    case XmlNodeKind::kComment:
      return doc_->View(rec.s_off, rec.s_len);
    case XmlNodeKind::kProcessingInstruction:
      // Empty for the xml declaration, whose data range is never set.
      if (rec.c_count == 0) return {};
      return doc_->View(rec.c_first, rec.c_count);
    default:
      return {};
  }
}

TXmlNodeList TXmlNode::Children() const {
  if (doc_ == nullptr) return TXmlNodeList();
  const TXmlDocument::NodeRec& rec = doc_->nodes_[index_];
  // Processing instructions are excluded because their c fields hold data, not children.
  if (rec.kind != XmlNodeKind::kElement && rec.kind != XmlNodeKind::kDocument) {
    return TXmlNodeList();
  }
  return TXmlNodeList(doc_, rec.c_first, rec.c_count);
}

TXmlNode TXmlNode::FindChild(std::string_view name) const {
  // Validation comes first, so an invalid name throws even on a none node.
  if (!IsValidName(name)) Fail(kErrNameStart, 0);
  if (doc_ == nullptr) return TXmlNode();
  const TXmlDocument::NodeRec& rec = doc_->nodes_[index_];
  if (rec.kind != XmlNodeKind::kElement && rec.kind != XmlNodeKind::kDocument) {
    return TXmlNode();
  }
  for (uint32_t i = 0; i < rec.c_count; ++i) {
    uint32_t index = doc_->children_[rec.c_first + i];
    const TXmlDocument::NodeRec& child = doc_->nodes_[index];
    if (child.kind == XmlNodeKind::kElement && doc_->View(child.s_off, child.s_len) == name) {
      return TXmlNode(doc_, index);
    }
  }
  return TXmlNode();
}

std::optional<std::string_view> TXmlNode::AttrValue(std::string_view name) const {
  if (doc_ == nullptr) return std::nullopt;
  const TXmlDocument::NodeRec& rec = doc_->nodes_[index_];
  // Scans only this node's contiguous records; duplicates were merged while parsing, so the first
  // match is the only one.
  for (uint32_t i = rec.a_first; i < rec.a_first + rec.a_count; ++i) {
    const TXmlDocument::AttrRec& a = doc_->attrs_[i];
    if (doc_->View(a.name_off, a.name_len) == name) return doc_->View(a.val_off, a.val_len);
  }
  return std::nullopt;
}

std::string TXmlNode::AttrText(std::string_view name, std::string_view def) const {
  std::optional<std::string_view> v = AttrValue(name);
  return std::string(v ? *v : def);
}

std::string TXmlNode::AttrUtf8(std::string_view name, std::string_view def) const {
  std::optional<std::string_view> v = AttrValue(name);
  // doc_ is non-null here, since AttrValue gives nullopt for a none node.
  return v ? doc_->Utf8(*v) : std::string(def);
}

int TXmlNode::AttrInt(std::string_view name, int def) const {
  std::optional<std::string_view> v = AttrValue(name);
  if (!v) return def;
  std::optional<int> n = ParseInt(*v);
  // Offset 0, as this is an access error; the message quotes the value as stored.
  if (!n) throw XmlError("\"" + std::string(*v) + "\" is not a valid integer value", 0);
  return *n;
}

int TXmlNode::AttrCount() const {
  return doc_ ? static_cast<int>(doc_->nodes_[index_].a_count) : 0;
}

std::pair<std::string_view, std::string_view> TXmlNode::Attr(int index) const {
  // AttrCount is 0 for none, so any index on a none node throws.
  if (index < 0 || index >= AttrCount()) Fail(kErrItemIndex, 0);
  const TXmlDocument::AttrRec& a =
      doc_->attrs_[doc_->nodes_[index_].a_first + static_cast<uint32_t>(index)];
  return {doc_->View(a.name_off, a.name_len), doc_->View(a.val_off, a.val_len)};
}

// --- TXmlNodeList ---

TXmlNode TXmlNodeList::Item(int index) const {
  // The same bounds rule; first_ indexes children_, which holds node indices.
  if (index < 0 || static_cast<uint32_t>(index) >= count_) Fail(kErrItemIndex, 0);
  return TXmlNode(doc_, doc_->children_[first_ + static_cast<uint32_t>(index)]);
}

XmlAttrIndex IndexChildrenByAttr(TXmlNode parent, std::string_view attr, std::string_view element) {
  XmlAttrIndex index;
  TXmlNodeList kids = parent.Children();
  // Reserves for every child, though only matching ones are inserted.
  index.reserve(static_cast<size_t>(kids.Count()));
  for (int i = 0; i < kids.Count(); ++i) {
    TXmlNode kid = kids.Item(i);
    // Text, comments and other non-elements are skipped; element is compared byte for byte.
    if (!kid.IsElement() || (!element.empty() && kid.Name() != element)) continue;
    std::optional<std::string_view> v = kid.AttrValue(attr);
    if (v) index.emplace(*v, kid);  // emplace keeps the first node for a value
  }
  return index;
}

}  // namespace dinerva

// The byte-preserving XML reader: the system's own document model for the stored
// reference files and the language files. It does not decode the declared encoding:
// every byte of the file is one character and comes back as the same byte, so UTF-8 text
// stored by the reference download reaches the tablets' files byte for byte. The one
// exception is a character reference ("&#1041;", "&#x411;"), which yields its character
// in windows-1251 (the host's single-byte code page), "?" when that code page lacks it;
// AttrUtf8 gives such characters whole.
//
// Parsing rules, in short: whitespace-only text is dropped and other text is trimmed of
// blanks (bytes 0..32); an attribute given twice keeps its first place and its last
// value; the five predefined entities and character references are replaced; CDATA
// sections, comments and processing instructions become nodes; a DOCTYPE is skipped up to
// the next ">"; at document level, "</" ends the parse and the rest of the input is
// ignored. Names start with "_" or a letter (ASCII letters and every byte from 0x80 up)
// and go on with letters, digits, "-", ".", ":" and "_"; they compare exactly.
//
// Errors are XmlError exceptions whose what() is the system's own text in windows-1251
// (the log's code page), ready to be logged after "<step>: Error: ". A file that cannot be
// opened is a FileError. Lookups never crash on a missing node: FindChild and RootElement
// give a none node, and every accessor of a none node gives the empty answer.
//
// The document is parsed from one buffer holding the file; names, texts and attribute
// values are views into that buffer (references are decoded in place, since the decoded
// form is never longer). Memory is the file plus a compact node, attribute and child
// index table, and the parse is iterative, so nesting depth costs no stack.
//
// Threads: a document and its nodes belong to one thread at a time; different documents
// may be used on different threads at once.
#ifndef DINERVA_COMMON_XML_DOCUMENT_H_
#define DINERVA_COMMON_XML_DOCUMENT_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dinerva {

// A parse or access error of the byte-preserving reader. what() is the system's text in
// windows-1251; offset() is the byte offset in the input where parsing failed (0 for
// access errors).
class XmlError : public std::runtime_error {
 public:
  XmlError(const std::string& message, size_t offset)
      : std::runtime_error(message), offset_(offset) {}
  size_t offset() const { return offset_; }

 private:
  size_t offset_;
};

enum class XmlNodeKind : uint8_t {
  kDocument,
  kElement,
  kText,
  kCData,
  kComment,
  kProcessingInstruction,
};

class TXmlDocument;
class TXmlNodeList;

// A node of a TXmlDocument: a small handle (document, index), valid while the document
// lives and until its next LoadFile. A default-constructed handle is "none".
class TXmlNode {
 public:
  TXmlNode() = default;

  explicit operator bool() const { return doc_ != nullptr; }
  bool IsNone() const { return doc_ == nullptr; }
  XmlNodeKind Kind() const;
  bool IsElement() const { return doc_ != nullptr && Kind() == XmlNodeKind::kElement; }

  // The element's name; a processing instruction's target; "#text", "#cdata-section",
  // "#comment" or "#document" for the other kinds; empty for none.
  std::string_view Name() const;

  // The text of a text, CDATA or comment node, the data of a processing instruction;
  // empty for elements, the document and none.
  std::string_view Text() const;

  // The ordered child list (empty for none and for nodes without children).
  TXmlNodeList Children() const;

  // The first child that is an element named exactly `name`, or none. Throws XmlError
  // when `name` is not a valid name.
  TXmlNode FindChild(std::string_view name) const;

  // The attribute's text, or `def` when the node has no such attribute (also for none).
  std::string AttrText(std::string_view name, std::string_view def) const;
  // The attribute's characters in UTF-8: each byte taken as a windows-1251 character, and a
  // character reference that windows-1251 lacks ("&#x4E2D;") as its own character, not "?".
  // `def` (returned as given) when the node has no such attribute.
  std::string AttrUtf8(std::string_view name, std::string_view def) const;
  // The attribute converted to a 32-bit signed integer (decimal, optional sign and
  // surrounding blanks), or `def` when it is missing. Throws XmlError when the text is
  // not such a number.
  int AttrInt(std::string_view name, int def) const;
  // The attribute's text, or nullopt when it is missing; an attribute written as name=""
  // gives an empty view. The view lives as long as the document's current content.
  std::optional<std::string_view> AttrValue(std::string_view name) const;

  // Number of attributes and the i-th one (name, value), in document order.
  int AttrCount() const;
  std::pair<std::string_view, std::string_view> Attr(int index) const;

  friend bool operator==(const TXmlNode& a, const TXmlNode& b) {
    return a.doc_ == b.doc_ && a.index_ == b.index_;
  }

 private:
  friend class TXmlDocument;
  friend class TXmlNodeList;
  TXmlNode(const TXmlDocument* doc, uint32_t index) : doc_(doc), index_(index) {}

  const TXmlDocument* doc_ = nullptr;
  uint32_t index_ = 0;
};

// An ordered list of child nodes.
class TXmlNodeList {
 public:
  TXmlNodeList() = default;

  int Count() const { return static_cast<int>(count_); }
  // The node at `index` (from 0). Throws XmlError "Ошибка получения элемента списка:
  // индекс выходит за пределы" when index is outside 0 … Count() - 1.
  TXmlNode Item(int index) const;

 private:
  friend class TXmlNode;
  TXmlNodeList(const TXmlDocument* doc, uint32_t first, uint32_t count)
      : doc_(doc), first_(first), count_(count) {}

  const TXmlDocument* doc_ = nullptr;
  uint32_t first_ = 0;
  uint32_t count_ = 0;
};

class TXmlDocument {
 public:
  // An empty document: no nodes below the document node.
  TXmlDocument();
  TXmlDocument(const TXmlDocument&) = delete;
  TXmlDocument& operator=(const TXmlDocument&) = delete;
  TXmlDocument(TXmlDocument&&) noexcept = default;
  TXmlDocument& operator=(TXmlDocument&&) noexcept = default;

  // Replaces the whole content by the parsed file. Throws FileError when the file cannot
  // be opened or read (or is 4 GB or larger) and XmlError when it is not well formed; on
  // either error the document is left empty.
  void LoadFile(const std::filesystem::path& file);
  // The same for bytes in memory.
  void LoadText(std::string_view text);

  // The document node, parent of the top-level nodes.
  TXmlNode Document() const { return TXmlNode(this, 0); }
  // The first top-level node that is an element, or none.
  TXmlNode RootElement() const;

 private:
  friend class TXmlNode;
  friend class TXmlNodeList;
  friend class XmlParser;

  // One node. For an element: s = name, c = children, a = attributes. For text, CDATA and
  // comments: s = text. For a processing instruction: s = target, c = data (offset and
  // length in buf_), a = pseudo-attributes. For the document: c = children.
  struct NodeRec {
    uint32_t s_off = 0, s_len = 0;
    uint32_t c_first = 0, c_count = 0;
    uint32_t a_first = 0, a_count = 0;
    XmlNodeKind kind = XmlNodeKind::kDocument;
  };
  struct AttrRec {
    uint32_t name_off, name_len;
    uint32_t val_off, val_len;
  };

  // Parses the first `size` bytes of `bytes` (which holds size + 1, the last a NUL).
  void Parse(std::unique_ptr<char[]> bytes, size_t size);
  void Clear();
  std::string_view View(uint32_t off, uint32_t len) const { return {buf_.get() + off, len}; }
  // `view` (a value inside buf_) in UTF-8, with the characters of wide_ in place of their "?".
  std::string Utf8(std::string_view view) const;

  // The input, NUL-terminated; decoded values overwrite their raw form. Allocated without
  // being cleared first, as the file's bytes fill it at once.
  std::unique_ptr<char[]> buf_;
  size_t buf_size_ = 0;
  std::vector<NodeRec> nodes_;      // [0] is the document
  std::vector<AttrRec> attrs_;      // each node's attributes are contiguous
  std::vector<uint32_t> children_;  // each node's children are contiguous node indices
  // Characters from references that windows-1251 lacks: (offset in buf_ of the "?" that
  // stands for each, code point), sorted by offset. Empty for almost every document.
  std::vector<std::pair<uint32_t, uint32_t>> wide_;
};

// A document holding an XML declaration (version `version`, encoding "windows-1251") and
// an empty root element named `root_name`. Throws XmlError when the name is not valid.
TXmlDocument NewXmlDocument(std::string_view root_name, std::string_view version = "1.0");

// The same lookups as the member functions, under the names the callers know.
inline TXmlNode RootElement(const TXmlDocument& doc) { return doc.RootElement(); }
inline TXmlNode FindChild(const TXmlDocument& doc, std::string_view name) {
  return doc.Document().FindChild(name);
}

// Maps attribute value → the first child element of `parent` (named `element`, or of any
// name when `element` is empty) that has attribute `attr` with that value. Keeps the
// first-match semantics of walking the child list in order, in one pass, so a caller that
// looks up many values does not walk the list once per lookup. The keys are views into
// the document and live as long as its current content.
using XmlAttrIndex = std::unordered_map<std::string_view, TXmlNode>;
XmlAttrIndex IndexChildrenByAttr(TXmlNode parent, std::string_view attr,
                                 std::string_view element = {});

}  // namespace dinerva

#endif  // DINERVA_COMMON_XML_DOCUMENT_H_

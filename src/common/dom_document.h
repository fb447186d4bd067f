// The decoding XML reader: parses the replies of the central server and of the card
// server, honours the declared encoding (UTF-8, windows-1251, anything iconv knows) and
// hands out every name and text in UTF-8. Built on libxml2.
//
// Safety: the parser never touches the network, never loads an external entity or DTD,
// and refuses documents that carry a DOCTYPE at all (the replies it reads never have one;
// refusing it rules out entity expansion bombs). Child lists hold no whitespace-only text
// nodes, so an indented reply has the same children as a compact one.
//
// Threads: a DomDocument and its nodes belong to one thread at a time; different
// documents may be used on different threads at once.
#ifndef DINERVA_COMMON_DOM_DOCUMENT_H_
#define DINERVA_COMMON_DOM_DOCUMENT_H_

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct _xmlDoc;
struct _xmlNode;

namespace dinerva {

// An access error on a loaded document (an index outside a child list).
class DomError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DomNodeList;

// A node of a DomDocument: a cheap handle, valid while its document lives and is not
// reloaded. A default-constructed handle is "none": every accessor on it gives the empty
// answer (no name, no children, absent attributes, empty text) instead of crashing.
class DomNode {
 public:
  DomNode() = default;
  explicit DomNode(_xmlNode* node) : node_(node) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool IsElement() const;

  // The element name (with its prefix, if any); "#text", "#cdata-section", "#comment"
  // for those kinds; a processing instruction's target. Empty for none.
  std::string Name() const;

  // The ordered child nodes, without whitespace-only text nodes.
  DomNodeList Children() const;

  // The attribute's value, or nullopt when the element has no such attribute (an
  // attribute written as name="" gives an empty string, not nullopt).
  std::optional<std::string> AttrValue(std::string_view name) const;

  // The concatenated text of every text and CDATA node below this one.
  std::string InnerText() const;

 private:
  _xmlNode* node_ = nullptr;
};

// An ordered list of nodes, as returned by Children.
class DomNodeList {
 public:
  DomNodeList() = default;
  explicit DomNodeList(std::vector<_xmlNode*> nodes) : nodes_(std::move(nodes)) {}

  int Count() const { return static_cast<int>(nodes_.size()); }
  // The node at `index` (from 0). Throws DomError when index is outside 0 … Count() - 1.
  DomNode Item(int index) const;

 private:
  std::vector<_xmlNode*> nodes_;
};

class DomDocument {
 public:
  DomDocument();
  ~DomDocument();
  DomDocument(const DomDocument&) = delete;
  DomDocument& operator=(const DomDocument&) = delete;
  DomDocument(DomDocument&&) noexcept;
  DomDocument& operator=(DomDocument&&) noexcept;

  // Parse a file or a text (the bytes of a reply), replacing any earlier content. True on
  // success; on failure the document is empty, LoadComplete() is false and error() says
  // what went wrong and where. Never throws for bad input.
  bool LoadFile(const std::filesystem::path& file);
  bool LoadText(std::string_view text);

  // True when the last load finished with a document.
  bool LoadComplete() const { return doc_ != nullptr; }
  // Why the last load failed; empty after a successful one.
  const std::string& error() const { return error_; }

  // The document element, or none when nothing is loaded.
  DomNode RootElement() const;

 private:
  bool Load(std::string_view text, const std::string& name);
  void Reset();

  _xmlDoc* doc_ = nullptr;  // owned
  std::string error_;
};

}  // namespace dinerva

#endif  // DINERVA_COMMON_DOM_DOCUMENT_H_

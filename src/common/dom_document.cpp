/*
 * Wraps libxml2 trees in light handles. DomDocument owns the parsed xmlDoc, while DomNode and
 * DomNodeList hold raw node pointers into it, so they dangle once the document is reset, reloaded
 * or destroyed. Each load frees the earlier tree first and parses with a fresh parser context; on
 * failure doc_ stays null and error_ is set. Children leaves out whitespace-only text nodes, and
 * InnerText and AttrValue gather text recursively through AppendText.
 */
#include "common/dom_document.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <mutex>

#include "common/file_util.h"

namespace dinerva {
namespace {

// libxml2 must be initialised once, before any thread parses; after that parsing with
// separate contexts on separate threads is safe.
void InitLibxml() {
  // call_once makes the first DomDocument on any thread run the initialisation; a constructor that
  // arrives meanwhile waits until it has finished.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

struct CtxtDeleter {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

const char* AsChar(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

// Only text nodes qualify, and a text node with empty content counts as blank. CDATA made of
// blanks is kept.
bool IsBlankText(const xmlNode* n) {
  if (n->type != XML_TEXT_NODE || n->content == nullptr) return false;
  for (const xmlChar* p = n->content; *p; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
  }
  return true;
}

// Walks the sibling chain from n, appending text and CDATA content and descending into elements;
// comments and other kinds add nothing. The recursion depth follows the element nesting.
void AppendText(const xmlNode* n, std::string& out) {
  for (; n != nullptr; n = n->next) {
    if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content) {
      out += AsChar(n->content);
    } else if (n->type == XML_ELEMENT_NODE) {
      AppendText(n->children, out);
    }
  }
}

}  // namespace

bool DomNode::IsElement() const { return node_ != nullptr && node_->type == XML_ELEMENT_NODE; }

std::string DomNode::Name() const {
  if (node_ == nullptr) return {};
  switch (node_->type) {
    // The namespace prefix comes first. Example: prefix s and name Body give s:Body; an element in
    // a default namespace has no prefix and keeps its bare name.
    case XML_ELEMENT_NODE: {
      std::string name;
      if (node_->ns != nullptr && node_->ns->prefix != nullptr) {
        name = AsChar(node_->ns->prefix);
        name += ':';
      }
      if (node_->name != nullptr) name += AsChar(node_->name);
      return name;
    }
    case XML_TEXT_NODE:
      return "#text";
    case XML_CDATA_SECTION_NODE:
      return "#cdata-section";
    case XML_COMMENT_NODE:
      return "#comment";
    case XML_DOCUMENT_NODE:
      return "#document";
    default:
      // Other kinds, such as processing instructions, give libxml2's name field, or an empty
      // string when it has none.
      return node_->name != nullptr ? AsChar(node_->name) : std::string();
  }
}

DomNodeList DomNode::Children() const {
  std::vector<xmlNode*> nodes;
  if (node_ != nullptr) {
    for (xmlNode* c = node_->children; c != nullptr; c = c->next) {
      if (!IsBlankText(c)) nodes.push_back(c);
    }
  }
  return DomNodeList(std::move(nodes));
}

// Names are compared with the prefix written on the attribute, so a prefixed attribute is found as
// x:id, not id. The first match wins. Its value is gathered from the attribute's child text nodes,
// so name="" yields an empty string.
std::optional<std::string> DomNode::AttrValue(std::string_view name) const {
  if (!IsElement()) return std::nullopt;
  for (xmlAttr* a = node_->properties; a != nullptr; a = a->next) {
    std::string full;
    if (a->ns != nullptr && a->ns->prefix != nullptr) {
      full = AsChar(a->ns->prefix);
      full += ':';
    }
    full += AsChar(a->name);
    if (full != name) continue;
    std::string value;
    AppendText(a->children, value);
    return value;
  }
  return std::nullopt;
}

std::string DomNode::InnerText() const {
  std::string text;
  if (node_ == nullptr) return text;
  // A text or CDATA node gives its own content. Any other kind gathers from its children, so an
  // element with no children gives an empty string.
  if (node_->type == XML_TEXT_NODE || node_->type == XML_CDATA_SECTION_NODE) {
    if (node_->content) text = AsChar(node_->content);
  } else {
    AppendText(node_->children, text);
  }
  return text;
}

DomNode DomNodeList::Item(int index) const {
  // On an empty list every index throws, and the message reads "out of range 0..-1".
  if (index < 0 || index >= Count()) {
    throw DomError("child list index " + std::to_string(index) + " out of range 0.." +
                   std::to_string(Count() - 1));
  }
  return DomNode(nodes_[static_cast<size_t>(index)]);
}

DomDocument::DomDocument() { InitLibxml(); }

DomDocument::~DomDocument() { Reset(); }

// The moved-from document keeps no tree, so its destructor frees nothing twice.
DomDocument::DomDocument(DomDocument&& other) noexcept
    : doc_(other.doc_), error_(std::move(other.error_)) {
  other.doc_ = nullptr;
}

DomDocument& DomDocument::operator=(DomDocument&& other) noexcept {
  // Self-assignment is skipped because Reset would free the very tree that is to be kept.
  if (this != &other) {
    Reset();
    doc_ = other.doc_;
    other.doc_ = nullptr;
    error_ = std::move(other.error_);
  }
  return *this;
}

void DomDocument::Reset() {
  if (doc_ != nullptr) xmlFreeDoc(doc_);
  doc_ = nullptr;
}

bool DomDocument::LoadFile(const std::filesystem::path& file) {
  // Reset runs before the read, so a failed read also leaves the document empty.
  Reset();
  std::optional<std::string> bytes = ReadWholeFile(file);
  if (!bytes) {
    error_ = "cannot read " + file.string();
    return false;
  }
  return Load(*bytes, file.string());
}

bool DomDocument::LoadText(std::string_view text) {
  Reset();
  // "reply" becomes the prefix of any error message for parsed text.
  return Load(text, "reply");
}

bool DomDocument::Load(std::string_view text, const std::string& name) {
  error_.clear();
  // xmlCtxtReadMemory takes an int length, so longer texts are refused before the cast.
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    error_ = name + ": document too large";
    return false;
  }
  // A new context per load carries no state from an earlier parse. The unique_ptr frees it on
  // every return path, while the parsed tree outlives it.
  std::unique_ptr<xmlParserCtxt, CtxtDeleter> ctxt(xmlNewParserCtxt());
  if (!ctxt) {
    error_ = name + ": out of memory";
    return false;
  }
  // No XML_PARSE_NOENT, XML_PARSE_DTDLOAD or XML_PARSE_DTDVALID: nothing outside the text
  // is ever read. NONET closes the network even if a later libxml2 default changes.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  xmlDoc* doc = xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr,
                                  nullptr, options);
  // A tree returned without wellFormed is freed, so only well-formed trees are ever kept. The
  // error text is the context's last message, with trailing newlines and blanks trimmed, plus its
  // line.
  if (doc == nullptr || !ctxt->wellFormed) {
    if (doc != nullptr) xmlFreeDoc(doc);
    const xmlError* err = xmlCtxtGetLastError(ctxt.get());
    error_ = name + ": ";
    if (err != nullptr && err->message != nullptr) {
      std::string msg = err->message;
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
      error_ += msg + " (line " + std::to_string(err->line) + ")";
    } else {
      error_ += "not a well-formed XML document";
    }
    return false;
  }
  // intSubset is set by any DOCTYPE in the text, so even a DOCTYPE with no internal subset is
  // refused after parsing.
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
    xmlFreeDoc(doc);
    error_ = name + ": a DOCTYPE is not accepted";
    return false;
  }
  doc_ = doc;
  return true;
}

DomNode DomDocument::RootElement() const {
  // With nothing loaded this gives the none handle, whose accessors return empty answers.
  return DomNode(doc_ != nullptr ? xmlDocGetRootElement(doc_) : nullptr);
}

}  // namespace dinerva

// Feeds arbitrary bytes to the byte-preserving XML reader, then walks the whole tree
// through every accessor. Any input must either parse or raise XmlError; nothing may
// crash, hang or read outside the input.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/xml_document.h"

namespace {

void Walk(dinerva::TXmlNode root) {
  std::vector<dinerva::TXmlNode> todo{root};
  while (!todo.empty()) {
    dinerva::TXmlNode node = todo.back();
    todo.pop_back();
    (void)node.Name();
    (void)node.Text();
    for (int i = 0; i < node.AttrCount(); ++i) {
      auto [name, value] = node.Attr(i);
      if (node.AttrValue(name) != value) __builtin_trap();
      try {
        (void)node.AttrInt(name, 0);
      } catch (const dinerva::XmlError&) {
      }
    }
    dinerva::TXmlNodeList kids = node.Children();
    for (int i = 0; i < kids.Count(); ++i) todo.push_back(kids.Item(i));
    if (node.IsElement()) (void)dinerva::IndexChildrenByAttr(node, "Ident");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dinerva::TXmlDocument doc;
  try {
    doc.LoadText(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const dinerva::XmlError&) {
    if (doc.RootElement() || doc.Document().Children().Count() != 0) __builtin_trap();
    return 0;
  }
  Walk(doc.Document());
  try {
    (void)doc.Document().FindChild("dinerva").FindChild("lang");
  } catch (const dinerva::XmlError&) {
    __builtin_trap();
  }
  return 0;
}

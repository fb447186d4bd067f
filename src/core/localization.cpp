/*
 * Loads the three tables that Localization serves. ReadLanguages lists the language descriptor
 * files; LoadTexts looks the chosen language up in that list and reads its items into a
 * key-to-text map; ReadErrors copies error texts from the settings. Each load builds its table in
 * a local and moves it in under the write lock, so readers see the old table or the new one, never
 * a half-filled one. LoadTexts relies on ReadLanguages having run first; before that the list is
 * empty and only the built-in defaults are served.
 */
#include "core/localization.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <system_error>

#include "common/codepage.h"
#include "common/file_util.h"
#include "common/strings.h"
#include "common/xml_document.h"

namespace dinerva {
namespace fs = std::filesystem;
namespace {

// True unless the file's XML declaration names an encoding other than UTF-8 (a file
// without a declaration is UTF-8, as XML has it).
bool DeclaresUtf8(const fs::path& file) {
  // Reads at most 256 bytes. A missing or unreadable file gives an empty head, which has no
  // "<?xml" and so counts as UTF-8.
  std::ifstream in(file, std::ios::binary);
  std::string head(256, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  // A leading UTF-8 byte order mark settles the question before any declaration is looked at.
  if (head.rfind("\xEF\xBB\xBF", 0) == 0) return true;
  if (head.rfind("<?xml", 0) != 0) return true;
  // Only the declaration up to "?>" is searched, so the word "encoding" in the body is ignored.
  // When "?>" is beyond the first 256 bytes, find gives npos and the whole head is searched.
  const std::string decl = head.substr(0, head.find("?>"));
  const size_t at = decl.find("encoding");
  if (at == std::string::npos) return true;
  const size_t open = decl.find_first_of("\"'", at);
  if (open == std::string::npos) return true;
  // With no closing quote, close is npos and the name runs to the end of the declaration.
  // encoding="windows-1251" gives false and encoding='UTF-8' gives true.
  const size_t close = decl.find(decl[open], open + 1);
  const std::string name = AsciiLower(decl.substr(open + 1, close - open - 1));
  return name == "utf-8" || name == "utf8";
}

}  // namespace

Localization::Localization(fs::path program_folder, Log& log)
    : program_folder_(std::move(program_folder)), log_(log) {}

fs::path Localization::Folder() const { return ResolveBelow(program_folder_, "Localization"); }

void Localization::ReadLanguages() {
  TLanguagesList found;
  std::vector<fs::path> files;
  try {
    std::error_code ec;
    // With an error_code, a missing folder yields no entries instead of throwing. An exception
    // while iterating is logged, and the files already collected are still read.
    for (const fs::directory_entry& e : fs::directory_iterator(Folder(), ec)) {
      std::string name = e.path().filename().string();
      std::error_code type_ec;
      // Folders are skipped, and so is anything else that is not a plain file (a FIFO
      // would block the start).
      if (name.empty() || name[0] == '.' || !e.is_regular_file(type_ec)) continue;
      files.push_back(e.path());
    }
  } catch (const std::exception& e) {
    log_.WriteLog(std::string("ReadLanguageParams: Error: ") + e.what());
  }
  // Sorting makes the file order, and so which duplicate short name comes first, independent of
  // directory order.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    try {
      TXmlDocument doc = NewXmlDocument("dinerva", "1.0");
      doc.LoadFile(file);
      TXmlNode top = FindChild(doc, "dinerva");
      if (!top) continue;
      TXmlNode descriptor = top.Children().Item(0);
      std::string shortname = descriptor.AttrText("shortname", "");
      std::string filename = descriptor.AttrText("filename", "");
      if (!shortname.empty() && !filename.empty()) {
        // Duplicate short names are all kept, and LoadTexts uses the first one in file-name order.
        found.push_back({std::move(shortname), std::move(filename)});
      }
    } catch (const std::exception& e) {
      log_.WriteLog(std::string("ReadLanguageParams: Error: ") + e.what());
    }
  }
  std::unique_lock lock(texts_mu_);
  languages_ = std::move(found);
}

void Localization::LoadTexts(std::string_view lang) {
  // Only the requested name is lowered, so a descriptor short name containing capitals never
  // matches.
  const std::string wanted = AsciiLower(lang);
  std::string filename;
  {
    // The file name is copied under the shared lock, and the lock is released before any file is
    // read.
    std::shared_lock lock(texts_mu_);
    for (const TLanguagesListItem& l : languages_) {
      if (l.shortname == wanted) {
        filename = l.filename;
        break;
      }
    }
  }
  std::unordered_map<std::string, std::string> texts;
  if (filename.empty()) {
    std::string found;
    // Languages() takes the shared lock itself, which is why the block above releases the lock
    // first.
    for (const TLanguagesListItem& l : Languages())
      found += (found.empty() ? "" : ", ") + l.shortname;
    log_.WriteLog("LocResList.LoadItems: no language file in " + Folder().string() + " (such as " +
                  wanted + ".xml) names the language '" + wanted + "' (found: " +
                  (found.empty() ? "none" : found) + "); tablets get the built-in texts");
  } else {
    try {
      TXmlDocument doc = NewXmlDocument("dinerva", "1.0");
      // The file name comes from a language file; it may not leave the folder.
      const std::filesystem::path file = ResolveBelow(Folder(), filename);
      doc.LoadFile(file);
      // Texts are held in the host's code page: a UTF-8 file's texts are converted once.
      const bool utf8 = DeclaresUtf8(file);
      auto held = [utf8](std::string text) { return utf8 ? Utf8ToCp1251(text) : text; };
      TXmlNode top = FindChild(doc, "dinerva");
      TXmlNode lang_node = top ? top.Children().Item(0) : TXmlNode();
      // When the first child is not "lang" in any case, no items are read, and texts_ ends up
      // empty.
      if (lang_node && AsciiLower(lang_node.Name()) == "lang") {
        TXmlNodeList sections = lang_node.Children();
        for (int s = 0; s < sections.Count(); ++s) {
          TXmlNode section = sections.Item(s);
          // Keys start with the section name: item name="ok" in section Main gives "main.ok". A
          // later non-comment child that is not an item replaces the prefix with its own name for
          // the items after it.
          std::string prefix = AsciiLower(section.Name());
          TXmlNodeList items = section.Children();
          for (int i = 0; i < items.Count(); ++i) {
            TXmlNode item = items.Item(i);
            if (item.IsElement() && AsciiLower(item.Name()) == "item") {
              // The first item of a key is the one a lookup finds.
              texts.emplace(prefix + "." + item.AttrText("name", ""),
                            held(item.AttrText("val", "")));
            } else if (item.Kind() != XmlNodeKind::kComment) {
              prefix = AsciiLower(item.Name());
            }
          }
        }
      }
    } catch (const std::exception& e) {
      // The items parsed before the failure are kept in `texts` and installed below.
      log_.WriteLog(std::string("LocResList.LoadItems: Error: ") + e.what());
    }
  }
  // The table is replaced even when empty, so a missing language or file clears any texts loaded
  // before.
  std::unique_lock lock(texts_mu_);
  texts_ = std::move(texts);
}

void Localization::ReadErrors(const SettingsReader& ini) {
  std::map<int, std::string> errors;
  // With ErrNum missing or 0, the loop does not run and the table ends up empty.
  const int count = ini.ReadInt("ERRORS", "ErrNum", 0);
  for (int n = 1; n <= count; ++n) {
    const std::string index = std::to_string(n);
    int number = ini.ReadInt("ERRORS", "ErrCode" + index, 0);
    if (number < 1) continue;
    std::string text = ini.ReadString("ERRORS", "ErrComm" + index, "");
    if (text.empty()) continue;
    errors.emplace(number, std::move(text));  // the first entry for a number wins
  }
  std::lock_guard lock(errors_mu_);
  errors_ = std::move(errors);
}

std::string Localization::GetLocRes(std::string_view key, std::string_view def) const {
  std::shared_lock lock(texts_mu_);
  auto it = texts_.find(std::string(key));
  // On a miss the default is converted again on every call.
  return it != texts_.end() ? it->second : Utf8ToCp1251(def);
}

std::string Localization::GetErrorText(int number) const {
  std::lock_guard lock(errors_mu_);
  auto it = errors_.find(number);
  return it != errors_.end() ? it->second : std::string();
}

TLanguagesList Localization::Languages() const {
  std::shared_lock lock(texts_mu_);
  return languages_;
}

}  // namespace dinerva

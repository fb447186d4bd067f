#include "core/localization.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "common/file_util.h"
#include "common/strings.h"
#include "common/xml_document.h"

namespace dinerva {
namespace fs = std::filesystem;

Localization::Localization(fs::path program_folder, Log& log)
    : program_folder_(std::move(program_folder)), log_(log) {}

fs::path Localization::Folder() const { return ResolveBelow(program_folder_, "Localization"); }

void Localization::ReadLanguages() {
  TLanguagesList found;
  std::vector<fs::path> files;
  try {
    std::error_code ec;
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
  const std::string wanted = AsciiLower(lang);
  std::string filename;
  {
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
    for (const TLanguagesListItem& l : Languages())
      found += (found.empty() ? "" : ", ") + l.shortname;
    log_.WriteLog("LocResList.LoadItems: no language file in " + Folder().string() + " (such as " +
                  wanted + ".xml) names the language '" + wanted + "' (found: " +
                  (found.empty() ? "none" : found) + "); tablets get the built-in texts");
  } else {
    try {
      TXmlDocument doc = NewXmlDocument("dinerva", "1.0");
      // The file name comes from a language file; it may not leave the folder.
      doc.LoadFile(ResolveBelow(Folder(), filename));
      TXmlNode top = FindChild(doc, "dinerva");
      TXmlNode lang_node = top ? top.Children().Item(0) : TXmlNode();
      if (lang_node && AsciiLower(lang_node.Name()) == "lang") {
        TXmlNodeList sections = lang_node.Children();
        for (int s = 0; s < sections.Count(); ++s) {
          TXmlNode section = sections.Item(s);
          std::string prefix = AsciiLower(section.Name());
          TXmlNodeList items = section.Children();
          for (int i = 0; i < items.Count(); ++i) {
            TXmlNode item = items.Item(i);
            if (item.IsElement() && AsciiLower(item.Name()) == "item") {
              // The first item of a key is the one a lookup finds.
              texts.emplace(prefix + "." + item.AttrText("name", ""), item.AttrText("val", ""));
            } else if (item.Kind() != XmlNodeKind::kComment) {
              prefix = AsciiLower(item.Name());
            }
          }
        }
      }
    } catch (const std::exception& e) {
      log_.WriteLog(std::string("LocResList.LoadItems: Error: ") + e.what());
    }
  }
  std::unique_lock lock(texts_mu_);
  texts_ = std::move(texts);
}

void Localization::ReadErrors(const SettingsReader& ini) {
  std::map<int, std::string> errors;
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
  return it != texts_.end() ? it->second : std::string(def);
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

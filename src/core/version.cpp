/*
 * Builds the version texts at compile time from the four DINERVA_VERSION_* macros, joined by dots.
 */
#include "core/version.h"

// Two levels, so a macro argument is expanded to its value before # makes it a string literal;
// adjacent literals then join into one.
#define DINERVA_STR2(x) #x
#define DINERVA_STR(x) DINERVA_STR2(x)

namespace dinerva {

std::string FileVersionText() {
  return DINERVA_STR(DINERVA_VERSION_MAJOR) "." DINERVA_STR(DINERVA_VERSION_MINOR) "." DINERVA_STR(
      DINERVA_VERSION_PATCH) "." DINERVA_STR(DINERVA_VERSION_TWEAK);
}

std::string VersionText(bool with_file_version) {
  std::string text = DINERVA_STR(DINERVA_VERSION_MAJOR) "." DINERVA_STR(
      DINERVA_VERSION_MINOR) "." DINERVA_STR(DINERVA_VERSION_PATCH) " 31.07.2012 (Velk 7.4.19.18+)";
  if (with_file_version) text += " File ver.: " + FileVersionText();
  return text;
}

}  // namespace dinerva

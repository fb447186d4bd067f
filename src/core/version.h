// The version texts of the executable, built from the project version at compile time.
#ifndef DINERVA_CORE_VERSION_H_
#define DINERVA_CORE_VERSION_H_

#include <string>

namespace dinerva {

// The short form, the four-part file version: "2.0.16.8".
std::string FileVersionText();

// The long form: product version (three parts), the fixed build tag and, when
// `with_file_version`, " File ver.: " and the file version:
// "2.0.16 31.07.2012 (Velk 7.4.19.18+) File ver.: 2.0.16.8".
std::string VersionText(bool with_file_version = true);

}  // namespace dinerva

#endif  // DINERVA_CORE_VERSION_H_

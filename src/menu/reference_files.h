// The smaller files for the tablets: "XMLs\modifiers.bin", "XMLs\modischemes.bin",
// "XMLs\hallplans.bin" and "XMLs\kurses.bin", each converted from the stored reference
// file of the same name (".xml"). Layouts in menu_records.h; what all conversions share in
// menu_conversion.h.
//
// Reading rules common to the first three:
//   - an integer field is AttrValue converted to int32, 0 when the attribute is missing;
//     text that is not a number is an error;
//   - Status filter: an entry with a Status other than "3" is skipped (none passes);
//   - identifier filter: an entry whose identifying attribute is missing or 0 is skipped;
//   - reference path: the root element must have exactly one child, which is taken, or
//     its first child when it is named "Velk7Reference"; the node reached must be "Items".
//     Otherwise the file is written empty.
// On an error the step logs "<step>: Error: <message>" and the file ends after the last
// whole record written before it; a stored file that cannot be loaded gives an empty file.
#ifndef DINERVA_MENU_REFERENCE_FILES_H_
#define DINERVA_MENU_REFERENCE_FILES_H_

#include <string_view>

#include "core/settings.h"
#include "menu/menu_conversion.h"

namespace dinerva {

// Modifier groups with their modifiers. `client_version` is the application version of the
// latest tablet announcement: "1" gets the older layout (names from "genname0419" alone,
// no LargeImagePath); any other the multi-language names and the path.
void ConvertModifiersXML(const ConversionContext& ctx, std::string_view client_version);

// Modifier schemes with their lines.
void ConvertModischemesXML(const ConversionContext& ctx);

// The hall plans whose Code is listed in `hall_codes` (comma-separated, parts taken
// unchanged), grouped by code in list order, each with its elements and their table
// details. An empty `hall_codes` gives an empty file and the log line
// "ConvertHallPlansXML: hall_codes is empty, no hall plan is written".
void ConvertHallPlansXML(const ConversionContext& ctx, std::string_view hall_codes);
// The same with hall_codes read from `settings` (section HALLPLAN) on use.
void ConvertHallPlansXML(const ConversionContext& ctx, const Settings& settings);

// The courses offered on the tablet (genforClient and Manually both "1"), or else the
// default course: the last one whose Code equals `course_code` (ServiceSettings::CourseCode
// read as a decimal integer). When Items is missing or empty the old file stays. When
// `course_code` is not a decimal integer, or no course qualifies and there is no default
// one, or the record does not fit its 512 bytes, the error is logged and the file is
// written empty.
void ConvertKursesXML(const ConversionContext& ctx, std::string_view course_code);
// The same with ServiceSettings::CourseCode.
void ConvertKursesXML(const ConversionContext& ctx, const ServiceSettings& service);

}  // namespace dinerva

#endif  // DINERVA_MENU_REFERENCE_FILES_H_

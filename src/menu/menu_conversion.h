// The conversions of the stored reference files ("XMLs\*.xml", as the reference download
// stored them) into the binary files the tablets fetch:
//
//   menu tree        menuselectorgroups.xml + menuitems.xml -> menuitems.bin  (menu_items.h)
//   modifier groups  modifiers.xml   -> modifiers.bin                          (reference_files.h)
//   modifier schemes modischemes.xml -> modischemes.bin
//   hall plans       hallplans.xml   -> hallplans.bin
//   courses          kurses.xml      -> kurses.bin
//
// The reference download calls each conversion right after it has stored the matching
// reply (menu items after the selector groups), with the language list it derived from the
// stored menu items:
//
//   ConvertMenuItemsXML2(ctx, settings)            menu_items.h
//   ConvertModifiersXML(ctx, state.client_version())
//   ConvertModischemesXML(ctx)
//   ConvertHallPlansXML(ctx, settings)
//   ConvertKursesXML(ctx, service_settings)        reference_files.h
//
// or ConvertStoredMenuFiles below when it works on the files already stored.
//
// Every conversion is a step of its own: it never throws, logs its failure as
// "<step>: Error: <message>" and leaves its file as its contract says. Each output file is
// written under a temporary name and renamed into place (TabletFile), so the tablets never
// see half a file. Conversions run one at a time, under the file-preparation flag of the
// caller; the functions themselves hold no state between calls.
#ifndef DINERVA_MENU_MENU_CONVERSION_H_
#define DINERVA_MENU_MENU_CONVERSION_H_

#include <string_view>

#include "core/log.h"
#include "core/settings.h"
#include "core/working_folders.h"
#include "menu/local_text.h"

namespace dinerva {

// What every conversion needs. Every path goes through folders.Resolve.
struct ConversionContext {
  const WorkingFolders& folders;
  Log& log;
  // The language list of the multi-language texts (see local_text.h).
  const LanguageList& languages;
};

// The conversions the reference download runs on the stored files when it does not fetch
// them ("VelkConnect" 123 with the current central-server generation): menu items,
// modifiers, modifier schemes and hall plans, in that order. Courses are not converted
// there (kurses.bin keeps its content). `client_version` is the application version of the
// latest tablet announcement (ServerState::client_version()). Never throws.
void ConvertStoredMenuFiles(const ConversionContext& ctx, const Settings& settings,
                            std::string_view client_version);

}  // namespace dinerva

#endif  // DINERVA_MENU_MENU_CONVERSION_H_

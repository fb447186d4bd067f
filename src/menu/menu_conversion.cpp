/*
 * Runs the conversions of the already stored reference files in a fixed order, menu items first.
 * Courses are not among them.
 */
#include "menu/menu_conversion.h"

#include "menu/menu_items.h"
#include "menu/reference_files.h"

namespace dinerva {

void ConvertStoredMenuFiles(const ConversionContext& ctx, const Settings& settings,
                            std::string_view client_version) {
  ConvertMenuItemsXML2(ctx, settings);
  ConvertModifiersXML(ctx, client_version);
  ConvertModischemesXML(ctx);
  ConvertHallPlansXML(ctx, settings);
}

}  // namespace dinerva

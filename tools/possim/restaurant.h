// The sample restaurant that the POS simulator serves: reference data, prices, open
// orders and the rest, loaded from the XML files of a data folder, and the answers to the
// central server's commands built from them. Orders created, saved or commented through
// the commands are kept in memory (the files are never written).
//
// Thread-safe: Answer may run on several connection threads at once; one lock guards the
// order state.
#ifndef DINERVA_TOOLS_POSSIM_RESTAURANT_H_
#define DINERVA_TOOLS_POSSIM_RESTAURANT_H_

#include <filesystem>
#include <memory>
#include <string>

namespace dinerva {

class Restaurant {
 public:
  // Loads the data folder; nullptr with the reason in *error when a file is missing or
  // malformed.
  static std::unique_ptr<Restaurant> Load(const std::filesystem::path& dir, std::string* error);
  virtual ~Restaurant() = default;

  // The reply document to one request document. An unknown command, or a request that is
  // not a Velk7Query, gets a Velk7QueryResult with an error status.
  virtual std::string Answer(const std::string& request) = 0;
};

}  // namespace dinerva

#endif  // DINERVA_TOOLS_POSSIM_RESTAURANT_H_

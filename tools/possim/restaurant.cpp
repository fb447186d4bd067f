#include "possim/restaurant.h"

namespace dinerva {

namespace {

class StubRestaurant : public Restaurant {
 public:
  std::string Answer(const std::string&) override {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7QueryResult Status=\"Ok\"/>";
  }
};

}  // namespace

std::unique_ptr<Restaurant> Restaurant::Load(const std::filesystem::path&, std::string*) {
  return std::make_unique<StubRestaurant>();
}

}  // namespace dinerva

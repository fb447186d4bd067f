// The record codec on arbitrary bytes: reading never runs past the input, a failed read
// never moves, and every field read encodes back to the very bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "menu/menu_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dinerva;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  RecordReader reader(bytes);
  std::string again;
  size_t whole = 0;  // input bytes read as whole fields
  try {
    // A leading byte picks the next field, the way a marker picks a record's layout.
    while (!reader.AtEnd()) {
      RecordWriter field(SIZE_MAX);
      const uint8_t kind = reader.GetByte();
      field.PutByte(kind);
      if (kind % 3 == 0) field.PutInt32(reader.GetInt32());
      if (kind % 3 == 1) field.PutText(reader.GetText());
      again += field.bytes();
      whole = reader.position();
    }
  } catch (const RecordError&) {
    if (reader.position() < whole || reader.position() > whole + 1) std::abort();
  }
  if (again != bytes.substr(0, whole)) std::abort();
  return 0;
}

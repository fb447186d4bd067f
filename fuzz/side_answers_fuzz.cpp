// The answers of the card server, the Dorn message server and the bill preview, read as
// the clients read them: arbitrary bytes must never crash a reader or make it read past
// its input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/bill_preview.h"
#include "services/card_protocol.h"
#include "velk6/dorn_message.h"
#include "velk6/velk6_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dinerva;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)DornLength(in);
  (void)DornCommand(in);
  (void)DornParam(in);
  const std::string payload = DornPayload(in);
  for (int line = 0; line <= 6; ++line) (void)AnswerLine(payload, line);
  (void)SplitSaveOrder(in);
  const CardDocument doc = ReadCardDocument(AnswerXml(in));
  (void)CardResultText(doc.texts);
  if (const auto bill = CutLayoutResult(in)) (void)BillFileText(*bill);
  return 0;
}

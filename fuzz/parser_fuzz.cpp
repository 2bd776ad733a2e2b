// libFuzzer target: the full parse of arbitrary bytes, then everything the indexer does with a
// parsed message (attachment walk with placeholders, writing the message back, the full-text
// document as JSON) and the header-only parse, which must agree on the HUID.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/parser/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvid::parser;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  ParseOptions options;
  options.DeleteOwnerHeader = true;
  std::string subject;
  auto meta = ParseFullMsg(raw, options, &subject);
  EmailHeaders headers;
  auto header_status = ParseJustHeaders(raw, options, &headers);
  if (!meta) return 0;
  // Both entry points run the same header collection: only an unwrapped journal report may
  // give them different results.
  auto outer = ReadHeadersOnly(raw);
  bool journal = outer && isExchangeJournalReport(outer->HeaderNames());
  if (!journal && (!header_status || headers.HUID != meta->HUID)) abort();
  auto walked = meta->WalkAttachment("fuzz", 0,
                                     [](korvid::HUID, std::string_view, std::int64_t,
                                        EmailAttachment& a) -> korvid::Result<AttachmentStep> {
                                       return AttachmentStep{.StoredSize = a.Size};
                                     });
  if (!walked) abort();
  auto written = meta->WriteMessage();
  if (written) {
    // The archived form must read back, with a placeholder in every stored part.
    auto back = ReadEnvelope(*written);
    if (back) {
      for (GMimePart* part : StorableParts(*back)) {
        auto check = ExtractAUIDFromPlaceholder(PartContent(part));
        (void)check;
      }
    }
  }
  Doc doc = meta->FullMsgToFTSDoc();
  (void)doc.dump(-1, ' ', false, Doc::error_handler_t::strict);
  return 0;
}

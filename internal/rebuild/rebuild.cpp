#include "internal/rebuild/rebuild.h"

#include <gmime/gmime.h>

#include <unordered_map>

#include "internal/encomp/encomp.h"
#include "internal/parser/mime.h"
#include "internal/parser/parser.h"

namespace korvid::rebuild {

Result<std::string> MessageRebuilder::Export(HUID huid, bool compressed,
                                             std::string_view secret_key) {
  auto path = metadata_.GetMessagePath(huid);
  if (!path) return Fail(path.error());
  auto blob = storage_.ReadArchivedEmail(*path);
  if (!blob) return Fail(blob.error());
  auto message = encomp::DecompressAndDecrypt(secret_key, compressed, *blob);
  if (!message) return Fail(message.error());
  return FillAttachmentPlaceholders(secret_key, *message);
}

Result<std::string> MessageRebuilder::FillAttachmentPlaceholders(std::string_view secret_key,
                                                                 std::string_view message) {
  auto envelope = parser::ReadEnvelope(message);
  if (!envelope) return Fail(envelope.error());

  // An attachment that appears in several parts is read and opened once.
  std::unordered_map<AUID, std::string> opened;
  for (GMimePart* part : parser::StorableParts(*envelope)) {
    auto check = parser::ExtractAUIDFromPlaceholder(parser::PartContent(part));
    if (!check) return Fail(check.error());
    if (!check->IsPlaceholder) continue;
    const AUID auid = check->AUID;
    auto it = opened.find(auid);
    if (it == opened.end()) {
      auto location = metadata_.GetAttachmentPath(auid);
      if (!location) return Fail(location.error());
      auto blob = storage_.ReadAttachment(location->path);
      if (!blob) return Fail(blob.error());
      auto content = encomp::DecompressAndDecrypt(secret_key, location->compressed, *blob);
      if (!content) {
        return Fail(content.error().Wrap(fmt::format("failed in opening attachment {}", auid)));
      }
      it = opened.emplace(auid, std::move(*content)).first;
    }
    envelope->SetPartContent(part, it->second);
    // The MIME writer turns line breaks of text carried as 7bit, 8bit or quoted-printable into
    // its own newline form; base64 carries every byte exactly, so content holding a CR goes out
    // as base64 and the attachment comes back byte for byte.
    GMimeContentEncoding encoding = g_mime_part_get_content_encoding(part);
    if (encoding != GMIME_CONTENT_ENCODING_BASE64 && it->second.find('\r') != std::string::npos) {
      g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    }
  }
  return envelope->Write();
}

}  // namespace korvid::rebuild

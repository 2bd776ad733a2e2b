/*
 * Opens sealed blobs and puts archived messages back together. Export() goes from id to path to
 * blob to opened text, then hands the text to the placeholder filler, which takes the same steps
 * for the attachments it is asked for; an error at one step ends the call. KeyedArchiveReader
 * offers this with the key it holds, and can also read one attachment without going through a
 * message.
 */
#include "internal/rebuild/rebuild.h"

#include <unordered_map>

#include "internal/encomp/encomp.h"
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
  // An attachment that appears in several parts is read and opened once.
  std::unordered_map<AUID, std::string> opened;
  return parser::FillArchivedPlaceholders(message, [&](AUID auid) -> Result<std::string_view> {
    auto it = opened.find(auid);
    if (it != opened.end()) return it->second;
    auto location = metadata_.GetAttachmentPath(auid);
    if (!location) return Fail(location.error());
    auto blob = storage_.ReadAttachment(location->path);
    if (!blob) return Fail(blob.error());
    // Whether an attachment is compressed comes from its own location record, not from the flag
    // given for the message.
    auto content = encomp::DecompressAndDecrypt(secret_key, location->compressed, *blob);
    if (!content) {
      return Fail(content.error().Wrap(fmt::format("failed in opening attachment {}", auid)));
    }
    // The returned view points into the map. Its elements stay in place when it grows, so earlier
    // views remain valid until this method returns.
    return opened.emplace(auid, std::move(*content)).first->second;
  });
}

Result<std::string> KeyedArchiveReader::Message(HUID huid) {
  return MessageRebuilder(metadata_, storage_).Export(huid, true, key_);
}

// Errors are wrapped with the step that failed, whereas a message rebuild passes lookup and read
// errors on as they are.
Result<std::string> KeyedArchiveReader::Attachment(AUID auid) {
  auto location = metadata_.GetAttachmentPath(auid);
  if (!location) return Fail(location.error().Wrap("failed in locating archived attachment"));
  auto blob = storage_.ReadAttachment(location->path);
  if (!blob) return Fail(blob.error().Wrap("failed in reading archived attachment"));
  auto content = encomp::DecompressAndDecrypt(key_, location->compressed, *blob);
  if (!content) {
    return Fail(content.error().Wrap("failed in decompressing or decrypting archived attachment"));
  }
  return std::move(*content);
}

}  // namespace korvid::rebuild

// Rebuilding archived messages as they were received.
//
// An archived message is kept without its attachments: each stored attachment's part carries
// only the placeholder "X-Korvid-AUID:<AUID>", and the message and every attachment are separate
// sealed blobs found through the metadata store. The rebuilder reads the message blob, opens it,
// and puts each attachment's stored content back into its part. The exporter, the restorer and
// message downloads use it.
//
// A MessageRebuilder only borrows the metadata store and the blob storage, which must outlive
// it; both are thread-safe, so one rebuilder may serve many threads at once.
#pragma once

#include <string>
#include <string_view>

#include "corekit/error.h"
#include "internal/backends/metadata.h"
#include "internal/storage/storage.h"
#include "internal/types/ids.h"

namespace korvid::rebuild {

class MessageRebuilder {
 public:
  MessageRebuilder(backends::MetadataBackend& metadata, storage::Storage& storage)
      : metadata_(metadata), storage_(storage) {}

  // The archived message `huid` with every attachment filled back in. `compressed` tells
  // whether the message blob is gzip-compressed (message blobs always are). Any failure ends the
  // rebuild and is returned; nothing is returned partly rebuilt.
  Result<std::string> Export(HUID huid, bool compressed, std::string_view secret_key);

  // Replaces every placeholder archiving wrote into `message` (parser::ArchivedPlaceholders)
  // by the stored attachment. Every other part stays as it is, even one whose text reads like a
  // placeholder; a message without placeholders comes back byte for byte.
  Result<std::string> FillAttachmentPlaceholders(std::string_view secret_key,
                                                 std::string_view message);

 private:
  backends::MetadataBackend& metadata_;
  storage::Storage& storage_;
};

// What readers of the archive (downloads, the reading view) need: a message rebuilt whole, and
// one attachment's content, each opened with the daemon's key. Implementations are thread-safe.
class ArchiveReader {
 public:
  virtual ~ArchiveReader() = default;
  // The message as it was received (attachments filled back in).
  virtual Result<std::string> Message(HUID huid) = 0;
  // The stored content of one attachment.
  virtual Result<std::string> Attachment(AUID auid) = 0;
};

// An ArchiveReader over the metadata store and the blob storage, holding the key it opens
// blobs with. Both stores are borrowed and must outlive it.
class KeyedArchiveReader final : public ArchiveReader {
 public:
  KeyedArchiveReader(backends::MetadataBackend& metadata, storage::Storage& storage,
                     std::string secret_key)
      : metadata_(metadata), storage_(storage), key_(std::move(secret_key)) {}

  Result<std::string> Message(HUID huid) override;
  Result<std::string> Attachment(AUID auid) override;

 private:
  backends::MetadataBackend& metadata_;
  storage::Storage& storage_;
  std::string key_;
};

}  // namespace korvid::rebuild

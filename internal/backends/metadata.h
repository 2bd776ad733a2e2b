// The metadata store: what the archive holds, in messages.db (one row per archived message,
// by HUID) and attachments.db (one row per stored attachment, by AUID).
//
// Each row leads from an identity to its blob and carries sizes, the message date and a
// last-seen date for retention. The unique index on each identity is what separates indexer
// workers racing to store the same attachment: exactly one insert succeeds, the others learn
// "existed" and treat their copy as a duplicate.
//
// Thread-safety: the daemon opens one store at start-up and shares it between indexer workers,
// SMTP sessions and web handlers; every method may be called from any thread. Each operation is
// one SQL statement (or one transaction) on the file's single connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"
#include "internal/db/tables/metadata_tables.h"
#include "internal/types/ids.h"

namespace korvid::backends {

using tables::Attachment;
using tables::Message;

struct AttachmentLocation {
  std::string path{};
  bool compressed = false;  // the blob is gzip-compressed (its name ends in ".gz.enc")
};

class MetadataBackend {
 public:
  virtual ~MetadataBackend() = default;

  // Whether the message is archived. A failed query is an error, never "false", so that SMTP
  // intake can ask the sender to retry instead of archiving a copy twice or losing it.
  virtual Result<bool> HasMessage(HUID huid) = 0;
  // Inserts the row (all columns but ID); true when the HUID was already recorded, in which
  // case the existing row is unchanged.
  virtual Result<bool> NewMessage(const Message& row) = 0;
  // The blob path; "invalid message: <HUID>" when there is no row or the query failed.
  virtual Result<std::string> GetMessagePath(HUID huid) = 0;
  // Points the existing row of `row.HUIDStr` at a blob written in place of one that can no
  // longer be read: sets its path and archived size. A readable blob is never replaced this way.
  // "invalid message: <HUID>" when there is no row.
  virtual Status UpdateMessageBlob(const Message& row) = 0;
  // Moves the last-seen date forward to `last_seen`; never backwards, since retention reads it.
  virtual Status UpdateMessageLastSeen(HUID huid, std::int64_t last_seen) = 0;
  // The given HUID texts that have a row. Empty input makes no query.
  virtual Result<std::vector<std::string>> FilterExistHUIDS(std::span<const std::string> huids) = 0;
  // Up to `limit` rows last seen at or before `t`; none when `t` is 0.
  virtual Result<std::vector<Message>> GetExpiredMessages(std::int64_t t, std::int64_t limit) = 0;
  // Deletes the rows (not the blobs) with these ids.
  virtual Status DeleteMessages(std::span<const std::int64_t> ids) = 0;

  virtual Result<bool> HasAttachment(AUID auid) = 0;
  // Inserts the row (all columns but ID, SHA256 included); true when the AUID was already
  // recorded, in which case the existing row is unchanged.
  virtual Result<bool> NewAttachment(const Attachment& row) = 0;
  // The row of the AUID, or nullopt when there is none. A failed query is an error.
  virtual Result<std::optional<Attachment>> GetAttachment(AUID auid) = 0;
  // Records the content digest of a row stored without one. A row that already has a digest
  // keeps it (the first reader of the blob wins); false when no row was changed.
  virtual Result<bool> SetAttachmentSHA256(AUID auid, std::string_view sha256) = 0;
  // Up to `limit` rows without a digest whose id is above `after_id`, in id order.
  virtual Result<std::vector<Attachment>> GetAttachmentsWithoutSHA256(std::int64_t after_id,
                                                                      std::int64_t limit) = 0;
  // "invalid attachment: <AUID>" when there is no row or the query failed.
  virtual Result<AttachmentLocation> GetAttachmentPath(AUID auid) = 0;
  // Moves the last-seen date forward to `last_seen`; never backwards (an old message that
  // brings a known attachment again must not make it look older to retention).
  virtual Status UpdateAttachmentLastSeen(AUID auid, std::int64_t last_seen) = 0;
  virtual Result<std::vector<Attachment>> GetExpiredAttachments(std::int64_t t,
                                                                std::int64_t limit) = 0;
  virtual Status DeleteAttachments(std::span<const std::int64_t> ids) = 0;
};

}  // namespace korvid::backends

// Row records of the metadata databases (messages.db, attachments.db). Plain values.
#pragma once

#include <cstdint>
#include <string>

namespace korvid::tables {

// A row of `messages`.
struct Message {
  std::int64_t ID = 0;  // assigned by the database; ignored on insert
  std::string HUIDStr{};
  std::string Path{};             // path or object key of the message blob
  std::int64_t Date = 0;          // the message's Date header, Unix seconds
  std::int64_t Size = 0;          // raw message size
  std::int64_t ArchivedSize = 0;  // its blob plus the attachment blobs it newly stored
  std::int64_t LastSeen = 0;      // starts as Date; moved when a copy arrives again
};

// A row of `attachments`.
struct Attachment {
  std::int64_t ID = 0;
  std::string AUIDStr{};
  std::string Path{};
  std::int64_t Date = 0;          // Date of the message that first brought it
  std::int64_t Size = 0;          // decoded size
  std::int64_t ArchivedSize = 0;  // blob size
  std::int64_t LastSeen = 0;      // Date of the latest message processed that carried it
  // SHA-256 of the decoded content in lower-case hex. The AUID is a 64-bit hash that can be
  // forged; this tells a stored content from another one with the same AUID. Empty for rows
  // stored before it was recorded, until the digest is filled in from the blob.
  std::string SHA256{};
};

}  // namespace korvid::tables

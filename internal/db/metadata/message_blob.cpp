/*
 * Points one message row, found by huid, at a new path and archived size in a single UPDATE, and
 * treats zero changed rows as an unknown message.
 */
#include "internal/db/metadata/message_blob.h"

#include "internal/db/db.h"

namespace korvid::db {

Status UpdateMessageBlob(sqlutils::Database& messages, const tables::Message& row) {
  auto conn = messages.Acquire();
  auto n = conn.Run("UPDATE messages SET path = ?, archived_size = ? WHERE huid = ?", row.Path,
                    row.ArchivedSize, row.HUIDStr);
  if (!n) {
    return SQLInternalError("Failed in updating message path: {}, {}", row.HUIDStr, n.error());
  }
  if (*n == 0) return Fail("invalid message: {}", row.HUIDStr);
  return Ok();
}

}  // namespace korvid::db

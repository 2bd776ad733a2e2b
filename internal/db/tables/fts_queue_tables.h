// Row records of the full-text document queue (fts_doc_queue.db). Plain values.
#pragma once

#include <cstdint>
#include <string>

namespace korvid::tables {

// A document waiting to be written into the full-text index.
struct QueuedFTSDoc {
  std::int64_t ID = 0;  // queue order; assigned by the database
  std::string HUIDStr{};
  std::string Doc{};  // the document as JSON text
};

// A document the index refused even on its own, taken out of the queue (failed_fts_docs).
struct FailedFTSDoc {
  std::string HUIDStr{};
  std::string Doc{};          // the document as it was queued
  std::string Error{};        // the index's error
  std::int64_t FailedAt = 0;  // Unix seconds
};

}  // namespace korvid::tables

// Every store of the daemon, as one record of its interfaces.
//
// The daemon opens each store once at start-up (core, statistics, full-text document queue,
// SMTP queue, restore queue, metadata, events, in that order) and fills one Stores record that
// it hands to the services it starts. A service keeps the pointers it needs and never looks a
// store up on its own; tests fill only the fields the code under test uses.
//
// The record owns nothing: the daemon keeps the stores open until every service that holds a
// pointer has stopped. Copying the record is cheap and shares the same stores.
#pragma once

#include "internal/backends/archiving_stats.h"
#include "internal/backends/core.h"
#include "internal/backends/event.h"
#include "internal/backends/fts_queue.h"
#include "internal/backends/metadata.h"
#include "internal/backends/restore_queue.h"
#include "internal/backends/smtp_queue.h"
#include "internal/backends/stats.h"

namespace korvid::backends {

struct Stores {
  CoreBackend* core = nullptr;                       // settings.db
  StatsBackend* stats = nullptr;                     // stats.db: event counters
  ArchivingStatsBackend* archiving_stats = nullptr;  // stats.db: archiving figures
  FTSDocQueueBackend* fts_queue = nullptr;           // fts_doc_queue.db
  SMTPQueueBackend* smtp_queue = nullptr;            // smtp_queue.db
  RestoreQueueBackend* restore_queue = nullptr;      // restore.db
  MetadataBackend* metadata = nullptr;               // messages.db and attachments.db
  EventBackend* events = nullptr;                    // events.db
};

}  // namespace korvid::backends

// The indexer: turns queued messages into archived ones and feeds the full-text index.
//
// Two loops run while the indexer is started:
//   - the SMTP-queue loop takes pending rows of the SMTP queue in id order, a batch of at most
//     one row per pool thread at a time, and hands each to a fixed pool (a hand-off waits for a
//     free thread). The pool has `in_flight_per_worker` threads per worker, of which at most
//     `num_workers` use the CPU at once; the others wait for the disk meanwhile. A thread
//     archives one message: it parses it, stores every attachment
//     not yet stored (named by its AUID) and the message with placeholders in their place, both
//     compressed and encrypted, records them in the metadata store, queues the full-text
//     document, removes the queue row, and updates the statistics and the known mailboxes. A
//     message that fails stays in the queue marked with its error.
//   - the indexing loop takes the full-text document queue in batches of up to 300 and writes
//     each batch into the index with one BatchUpdate.
// Both loops sleep when there is nothing to do; Notify*() wakes them at once, so a message
// queued in this process is archived and handed to the index within moments of its SMTP reply.
// The fixed sleeps remain the fallback for rows that no one announced (imports, re-queues from
// other processes, rows left from before a restart).
//
// An archived copy is evidence and is never replaced by a later copy under its HUID (a journal
// report unwraps to the HUID of the message it carries, so its own new HUID says nothing). Before
// storing, the worker reads and opens the blob of an existing row and compares it with the
// message it is about to store: other content is a duplicate (counted as one, no blob written,
// no document queued, so the index keeps the archived copy's); the same content is a duplicate
// too, but its document, which is the archived copy's, is queued again; a blob that the storage
// cannot read or that does not open is replaced: the new blob is written and the row pointed
// at it, logged as a warning. When another worker records the HUID between the look-up and the
// insert, the copy is judged against the winner's and its blob removed unless it repairs one.
//
// Crash safety. Every blob is written durably (temporary file, fsync, rename, directory fsync)
// before the row that names it is inserted or pointed at it, so a metadata row never names a
// missing blob, and a readable blob is never written over. The document is queued before the
// queue row is removed, and the row is removed only after every blob of the message is durable;
// a kill at any moment leaves the queue row in place, and the message is archived again after
// the restart: attachments already recorded are found as duplicates, a message row already
// inserted is found with the same content, so its document is queued (a document still queued
// is kept once), and a removed blob of a loser may stay behind as an unnamed file. Statistics
// are added after the queue row is gone, so a message is never counted twice (a kill in between
// loses its figures instead; the run after the restart counts a duplicate).
//
// Usage by the daemon (after the stores, the index and the blob storage are open):
//
//   auto indexer = indexer::Indexer::New(options, deps);  // deps from the daemon's stores
//   if (!indexer) return 255;
//   (*indexer)->Start();
//   ...  // SMTP sessions call (*indexer)->NotifySMTPQueue() after each enqueue
//   (*indexer)->Stop();  // returns once both loops and every worker are done
//
// Thread-safety: Start, Stop, ResetSMTPLastQueueID and Notify* may be called from any thread;
// Start and Stop are serialised with each other. Archiving threads hold a CPU permit (never
// across a disk wait) and no lock: the stores keep their own consistency (concurrent commits to
// one file are batched by the stores), and the unique AUID index decides between two threads
// storing the same attachment.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>

#include "corekit/error.h"
#include "internal/db/tables/metadata_tables.h"
#include "internal/parser/parser.h"
#include "internal/types/ids.h"

namespace korvid::backends {
class CoreBackend;
class SMTPQueueBackend;
class MetadataBackend;
class FTSDocQueueBackend;
class StatsBackend;
class ArchivingStatsBackend;
}  // namespace korvid::backends
namespace korvid::storage {
class Storage;
}
namespace korvid::fts {
class FTS;
}

namespace korvid::workers {
class WorkerPool;
}  // namespace korvid::workers

namespace korvid::indexer {

// Nice increment of the archiving workers and the indexing loop. Both drain durable queues
// and may fall behind for a while; SMTP clients wait on every reply. So when they compete for
// the CPU, the listener gets it, and the background work catches up once the burst is over.
inline constexpr int kWorkerNice = 10;

// The error of an attempt whose failure may pass (see Options::archive_attempts).
inline constexpr std::string_view kRetryLater = "RETRY_LATER";

using workers::WorkerPool;
class CpuSlot;

// What the indexer works with, taken from the daemon's stores. Every pointer must stay valid
// until Stop() has returned.
struct Deps {
  backends::SMTPQueueBackend* queue = nullptr;
  backends::MetadataBackend* metadata = nullptr;
  backends::FTSDocQueueBackend* fts_queue = nullptr;
  backends::StatsBackend* stats = nullptr;
  backends::ArchivingStatsBackend* archiving_stats = nullptr;
  backends::CoreBackend* core = nullptr;
  storage::Storage* storage = nullptr;
  // The full-text index; null runs no indexing loop (documents wait in the queue).
  fts::FTS* index = nullptr;
  bool debug_fts = false;  // log every full-text document
};

struct Options {
  std::string secret_key{};
  int num_workers = 0;  // 0: one per processor core
  // Messages in flight per worker. A message spends most of its time waiting for the disk
  // (blob and directory syncs, commits); the pool runs this many archiving threads per worker
  // while at most `num_workers` of them parse, seal or build documents at a time, so the CPU
  // stays busy and the waits of concurrent messages share disk flushes and commits.
  int in_flight_per_worker = 4;
  // Sleeps of the loops when there is nothing to do, or after a failure.
  std::chrono::milliseconds smtp_idle_wait = std::chrono::seconds(10);
  std::chrono::milliseconds fts_idle_wait = std::chrono::seconds(30);
  // After a batch of fewer than 300 documents.
  std::chrono::milliseconds fts_partial_wait = std::chrono::seconds(10);
  // While documents keep arriving, at most one batch of fewer than 300 starts per window: the
  // documents of a steady flow ride together in one index commit, whose cost hardly depends
  // on the batch's size, instead of costing a commit each. A document that arrives after a
  // quiet window is indexed at once, so a single message is searchable within the window.
  std::chrono::milliseconds fts_gather_window = std::chrono::seconds(1);
  // A message whose archiving fails in a step that reads or writes (queue, blobs, rows,
  // document queue) is tried this many times in all, after pauses that start at
  // `retry_pause` and double, before it is marked failed: a full disk, a descriptor shortage or
  // a read error may pass. A message that cannot be parsed is marked failed at once.
  int archive_attempts = 3;
  std::chrono::milliseconds retry_pause = std::chrono::seconds(1);
  // Messages of at least this many bytes are archived one at a time: parsing, decoding and
  // sealing hold a few times a message's size, which for many large ones at once would be
  // more memory than the machine has. Smaller ones are not held back by them.
  std::uint64_t large_message_bytes = 8u << 20;
  // Past these, a message is kept whole instead of being split into attachments (0: no limit).
  std::size_t max_mime_parts = 10'000;
  std::size_t max_mime_depth = 100;
  // The time stamp of full-text documents ("CreatedAt"); the clock when unset.
  std::function<std::chrono::sys_seconds()> now{};
};

// The figures of one archived message, for its log line and the statistics.
struct ArchiveResult {
  HUID huid{};  // from the full parse (a journal report gives the journaled message's)
  std::string path{};
  std::int64_t msg_size = 0;
  std::int64_t msg_archived_size = 0;
  int attachments = 0;
  int duplicated = 0;
  // The HUID was archived already and its readable copy kept: `path` names that copy, and this
  // one was counted as a duplicate message.
  bool duplicate = false;
};

class Indexer {
 public:
  // "secret key is empty" for an empty key; "no <store>" when a required pointer is null.
  static Result<std::unique_ptr<Indexer>> New(Options options, Deps deps);
  ~Indexer();  // Stop()
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  // Logs "[Indexer] Starting with N workers.", creates the pool and starts both loops. Does
  // nothing when running. After Stop, resumes from the queue positions already reached.
  void Start();
  // Ends both loops (a sleeping loop at once), lets every worker finish the message it holds,
  // and returns when all of them are done. Does nothing when not running.
  void Stop();
  bool IsRunning() const;

  // The next scan of the SMTP queue starts from its beginning: for rows made pending again
  // behind the current position (re-queued by an administrator). Without it, such rows are
  // seen after the first scan that finds the queue empty while no row is being archived.
  void ResetSMTPLastQueueID();

  // Wake the sleeping SMTP-queue loop or indexing loop now: something was queued.
  void NotifySMTPQueue();
  void NotifyFTSQueue();

  int NumWorkers() const { return num_workers_; }
  // Archiving threads of the pool: NumWorkers() * in_flight_per_worker.
  int PoolSize() const { return pool_size_; }

  // Archives the queue row `id` (HUID text, owner): every step, log line and failure record,
  // with the retries of Options::archive_attempts. Returns the error that was recorded on the
  // row, if any; a message given up because the indexer is stopping stays pending. Used by the
  // workers; public so that tests can drive one message without the loops.
  // `size` and `arrived` (Unix seconds) are the queue row's; 0 when unknown. A message without
  // a Date that can be read is dated by its arrival.
  Result<ArchiveResult> ParseMail(std::int64_t id, std::string_view huid_text,
                                  std::string_view owner, std::uint64_t size = 0,
                                  std::int64_t arrived = 0);

  // One scan of the SMTP queue (rows handed to `pool`) or of the document queue; returns how
  // long the loop sleeps before the next scan (0: scan again at once). The loops call them;
  // public so that tests can drive single scans.
  std::chrono::milliseconds ScanSMTPQueue(std::stop_token stop, WorkerPool& pool);
  std::chrono::milliseconds ScanFTSQueue();

  // Attachment rows stored before content digests were kept get theirs from their blobs, in
  // the background: a loop started with the others works through them in id order, once per
  // start, and ends when none is left. One pass records the digests of up to `limit` rows with
  // an id above `*after` and moves `*after` past them; it returns how many rows it looked at (0:
  // none left). A blob that cannot be read or opened is logged and its row left without a
  // digest: archiving judges such a row as other content. Public so that tests can drive it.
  Result<int> FillDigests(std::stop_token stop, std::int64_t* after, int limit);

 private:
  Indexer(Options options, Deps deps, int num_workers, int pool_size);

  void SMTPLoop(std::stop_token stop, WorkerPool& pool);
  void FTSLoop(std::stop_token stop);
  void DigestLoop(std::stop_token stop);
  // Sleeps up to `d`; returns early when `stop` is requested or `*wake` is set (and clears it).
  void Sleep(std::stop_token stop, std::chrono::milliseconds d, bool* wake);
  // Sleeps until `t` or until `stop` is requested; wake-ups do not end it.
  void SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point t);

  // One attempt of ParseMail. With `last` false, a failure of a reading or writing step is
  // returned as kRetryLater and not recorded on the row.
  // `size_hint` is the queue row's size, reserved for the body before it is read.
  Result<ArchiveResult> ArchiveOnce(std::int64_t id, std::string_view huid_text,
                                    std::string_view owner, std::uint64_t size_hint,
                                    std::int64_t arrived, bool last);

  // Runs with `slot` held and returns with it held; lets it go while waiting for the disk.
  Result<parser::AttachmentStep> WalkAttachment(HUID huid, std::string_view dir, std::int64_t date,
                                                parser::EmailAttachment& attachment, CpuSlot& slot);
  void SetParseError(std::int64_t id, std::string_view subject, const Error& error);
  // The content digest of a stored attachment. A row stored before digests were kept gets one
  // from its blob, recorded for the next reader; a blob that cannot be read or opened gives ""
  // (matching no content). A failed recording is only logged.
  std::string StoredDigest(std::string_view who, const tables::Attachment& row, CpuSlot& slot);

  // What the archive holds under a HUID, judged against the message about to be stored.
  enum class Prior {
    kNone,        // no row
    kSame,        // a row whose blob opens to the same content
    kOther,       // a row whose blob opens to other content
    kUnreadable,  // a row whose blob the storage cannot read, or that does not open
  };
  struct PriorCopy {
    Prior kind = Prior::kNone;
    std::string path{};   // the row's blob
    std::string error{};  // why it is unreadable
  };
  // A failed look-up of the row is an error; a failed read of its blob is kUnreadable.
  Result<PriorCopy> FindPrior(HUID huid, std::string_view content);
  // Deletes the message blob `path` that lost to the row naming `kept`, unless they are one.
  void DropBlob(HUID huid, const std::string& path, const std::string& kept);

  const Options options_;
  const Deps deps_;
  const int num_workers_;
  const int pool_size_;
  // One permit per worker: held by an archiving thread while it uses the CPU (parse, seal,
  // document), given back while it waits for the disk.
  std::counting_semaphore<> cpu_slots_;
  std::binary_semaphore large_message_slot_{1};  // see Options::large_message_bytes

  std::mutex lifecycle_mu_;  // serialises Start and Stop; guards pool_ and the loop threads
  std::shared_ptr<WorkerPool> pool_;
  std::jthread smtp_loop_, fts_loop_, digest_loop_;
  bool running_ = false;  // written under lifecycle_mu_ and wake_mu_

  std::mutex mu_;  // guards smtp_last_queue_id_ and reset_last_queue_id_
  std::int64_t smtp_last_queue_id_ = 0;
  bool reset_last_queue_id_ = false;
  std::atomic<int> smtp_in_flight_{0};  // rows handed to the pool and not finished

  // Read and written only by the indexing loop.
  std::int64_t fts_last_queue_id_ = 0;
  bool fts_partial_batch_ = false;  // the last scan indexed fewer than a full batch
  int fts_failed_batches_ = 0;      // failures in a row of the batch after fts_last_queue_id_

  std::atomic<bool> stopping_{false};  // set by Stop: workers waiting to retry give up
  mutable std::mutex wake_mu_;         // guards the two wake flags and running_ for readers
  std::condition_variable_any wake_cv_;
  bool smtp_wake_ = false;
  bool fts_wake_ = false;
  bool digest_wake_ = false;  // never set: the digest loop's sleeps end only by time or stop
};

// Binary units: "512 B", "1.5 KiB", "20 KiB", "3.0 MiB"; negative figures print as their
// unsigned 64-bit value.
std::string FormatSize(std::int64_t bytes);

// The UTC offset written in a Date header value ("+0200", "-0700", "GMT", "EST", ...), in
// seconds; 0 when there is none or it is not understood.
std::int32_t DateHeaderOffset(std::string_view date);

}  // namespace korvid::indexer
